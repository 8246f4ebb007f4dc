// The scenario runner as a command calls it: files in, a report out, an exit status back.
//
// Each file runs on each of its cores that the options select, on a board of its own. With the
// native core it runs in a child process, since the firmware's host build is the process's own
// image (there is one native core per process, and a file must start from the image as loaded);
// with the emulated core, in this process.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "machine/cores.h"
#include "machine/rig.h"
#include "machine/rig_holder.h"
#include "scenario/result.h"
#include "scenario/scenario.h"

namespace vboard::scenario {

struct ScenarioOptions {
  // The cores to run on; a file runs on those of them that it names.
  std::vector<std::string> cores = every_core();
  // What each run asks of its core besides the name: the image the emulated core runs (empty: the
  // shipped one), the host build the native core runs.
  CoreRequest core;
  // A JUnit XML file of the run; empty: none.
  std::string junit_path;
  // Failures also drawn as coloured blocks (24-bit ANSI): for output to a terminal.
  bool color = false;
  // Called with each run's rig holder before the file runs in this process (not in a child); the
  // function it returns is called when the file has run, before the holder goes. A tool that watches
  // the runs (coverage) hooks in here, and follows the rigs a restore step puts in place.
  using Watch = std::function<std::function<void()>(RigHolder &, const Scenario &)>;
  Watch watch;
};

// Reads every file, then (when all are good) runs each on each of its cores in opts.cores, with a
// report of each run on `out` as it ends and a closing summary line. A file that does not name a
// core of opts.cores is reported as skipped there. Returns 0 when every file that ran passed, 1 when one
// failed, 2 when a file is bad (a YAML error, an unknown step, key, button, colour, duration or line:
// reported with file:line:column; then nothing runs), the image cannot be loaded, or the JUnit file cannot be
// written.
int run_scenarios(const std::vector<std::string> &files, const ScenarioOptions &opts, std::ostream &out);

} // namespace vboard::scenario
