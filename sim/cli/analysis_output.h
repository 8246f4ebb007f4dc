// vboard --coverage FILE and --profile FILE for a run of the command: what the emulated core is to
// watch is attached before the run, and the files are written beside their targets when it ends
// (a place that cannot be written is found before the run).
#pragma once

#include <memory>
#include <string>

#include "analysis/run_analysis.h"
#include "cli/output_file.h"

namespace vboard {
class Rig;
}

namespace vboard::cli {

class AnalysisOutput {
public:
  // Nothing to do when both paths are empty. False with a one-line `error` when the run cannot
  // give what is asked (the native core, an image without debug information, a place that cannot
  // be written).
  bool start(Rig &rig, const std::string &coverage_path, const std::string &profile_path, std::string &error);
  // Writes the files and prints the profile's table on stderr; false with `error` when a file
  // cannot be written.
  bool finish(std::string &error);

private:
  std::unique_ptr<analysis::RunAnalysis> run_;
  std::string test_name_;
  OutputFile coverage_, profile_;
};

} // namespace vboard::cli
