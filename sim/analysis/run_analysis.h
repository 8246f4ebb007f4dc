// Coverage and the cycle profile of one run on the emulated core, as vboard --coverage and
// --profile ask for them: attached to the core before the run, written out after it.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include "analysis/call_profile.h"
#include "analysis/coverage.h"
#include "analysis/debug_info.h"
#include "analysis/tracefile.h"

namespace vboard {
class EmulatedCore;
class Rig;
class RigHolder;
} // namespace vboard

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
  // Goes on from `old` (the analysis of the run this one's core takes the place of, at the point where
  // it does): what this core counted up to here goes (the run made again to the point), and
  // `old`'s counts come in its place. `old` is finished.
  void take_over(RunAnalysis &old);
  // Charges the cycles up to now and writes the folded stacks to `path`; returns the summary table.
  // Throws std::runtime_error when the file cannot be written.
  std::string write_profile(const std::string &path);

private:
  EmulatedCore &core_;
  std::optional<DebugInfo> info_;
  std::unique_ptr<CoverageRecorder> coverage_;
  std::unique_ptr<CallProfile> profile_;
};

// Coverage and the profile of the run on a holder's rigs, whichever stands in place: each rig the
// holder makes is watched from power-on, and once one takes another's place its counts are the
// other's and its own from there on (the prefix it ran again to get there is not counted twice).
// Each analysis lives as long as its rig; this goes before the holder.
class RigsAnalysis {
public:
  // Throws as RunAnalysis does; the holder's rig is on the emulated core.
  RigsAnalysis(RigHolder &holder, bool coverage, bool profile);
  ~RigsAnalysis();
  RigsAnalysis(const RigsAnalysis &) = delete;
  RigsAnalysis &operator=(const RigsAnalysis &) = delete;

  // The analysis of the rig in place, with the counts of those before it.
  RunAnalysis &current();

private:
  std::shared_ptr<RunAnalysis> watch(Rig &rig);

  RigHolder &holder_;
  size_t follower_ = 0;
  bool coverage_, profile_;
  std::weak_ptr<RunAnalysis> run_;
  std::vector<std::pair<const Rig *, std::weak_ptr<RunAnalysis>>> fresh_; // made, not yet in place
};

} // namespace vboard::analysis
