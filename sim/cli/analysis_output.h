// vboard --coverage FILE and --profile FILE for a run of the command: what the emulated core is to
// watch is attached before the run, and the files are written beside their targets when it ends
// (a place that cannot be written is found before the run).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analysis/run_analysis.h"
#include "cli/output_file.h"

namespace vboard {
class Rig;
class RigHolder;
} // namespace vboard

namespace vboard::cli {

class AnalysisOutput {
public:
  // Nothing to do when both paths are empty. False with a one-line `error` when the run cannot
  // give what is asked (the native core, an image without debug information, a place that cannot
  // be written).
  // Every rig put in the holder's place is followed, its counts added to those before it.
  bool start(RigHolder &holder, const std::string &coverage_path, const std::string &profile_path,
             std::string &error);
  // Writes the files and prints the profile's table on stderr; false with `error` when a file
  // cannot be written.
  bool finish(std::string &error);

private:
  std::unique_ptr<analysis::RigsAnalysis> run_;
  std::string test_name_;
  OutputFile coverage_, profile_;
};

// vboard --scenario FILE... --coverage FILE: every file's run on the emulated core added into one
// tracefile.
class CoverageOfRuns {
public:
  // False with a one-line `error` when the runs cannot give coverage (a core other than the
  // emulated one, an image without debug information, a place that cannot be written).
  bool start(const std::string &path, const std::vector<std::string> &cores, const std::string &image,
             std::string &error);
  // Watches the run on the holder's rig and every rig put in its place; the function returned
  // adds what they ran to the tracefile.
  std::function<void()> watch(RigHolder &holder, const std::string &name);
  bool finish(std::string &error);

private:
  analysis::Tracefile total_;
  OutputFile file_;
};

} // namespace vboard::cli
