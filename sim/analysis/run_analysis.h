// Coverage and the cycle profile of one run on the emulated core, as vboard --coverage and
// --profile ask for them: attached to the core before the run, written out after it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "analysis/call_profile.h"
#include "analysis/coverage.h"
#include "analysis/debug_info.h"
#include "analysis/tracefile.h"

namespace vboard {
class EmulatedCore;
}

namespace vboard::analysis {

class RunAnalysis {
public:
  // Attaches what is asked for to `core` (its image loaded). Coverage needs the image's debug
  // information: DebugInfo::NoDebugInfo when it has none.
  RunAnalysis(EmulatedCore &core, bool coverage, bool profile);
  ~RunAnalysis();
  RunAnalysis(const RunAnalysis &) = delete;
  RunAnalysis &operator=(const RunAnalysis &) = delete;

  // The coverage so far, named `test_name` (empty when coverage was not asked for).
  std::optional<Tracefile> coverage(const std::string &test_name) const;
  // Charges the cycles up to now and writes the folded stacks to `path`; returns the summary table.
  // Throws std::runtime_error when the file cannot be written.
  std::string write_profile(const std::string &path);

private:
  EmulatedCore &core_;
  std::optional<DebugInfo> info_;
  std::unique_ptr<CoverageRecorder> coverage_;
  std::unique_ptr<CallProfile> profile_;
};

} // namespace vboard::analysis
