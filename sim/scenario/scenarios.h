// The scenario runner as a command calls it: files in, a report out, an exit status back.
//
// A process runs the files of one core: with the native core, each file runs in a child process
// of its own, since the firmware's host build keeps its statics from one run to the next (the
// process's image is the firmware's memory) and a file must start from a fresh image, as after
// power-on; with the emulated core, in this process on a board and core of its own.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "scenario/result.h"
#include "scenario/scenario.h"

namespace vboard::scenario {

struct ScenarioOptions {
  CoreKind core = CoreKind::kEmulated;
  // The image the emulated core runs; empty: firmware.elf next to the executable, else the
  // build's.
  std::string image;
  // A JUnit XML file of the run; empty: none.
  std::string junit_path;
  // Failures also drawn as coloured blocks (24-bit ANSI): for output to a terminal.
  bool color = false;
};

// Reads every file, then (when all are good) runs each that names opts.core, with a report of each
// on `out` as it ends and a closing summary line. A file whose cores leave out opts.core is
// reported as skipped. Returns 0 when every file that ran passed, 1 when one failed, 2 when a file
// is bad (a YAML error, an unknown step, key, button, colour, duration or line: reported with
// file:line:column; then nothing runs), the image cannot be loaded, or the JUnit file cannot be
// written.
int run_scenarios(const std::vector<std::string> &files, const ScenarioOptions &opts, std::ostream &out);

// The default image of the emulated core (see ScenarioOptions::image).
std::string default_image();

} // namespace vboard::scenario
