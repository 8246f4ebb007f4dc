/*
 * Ties a run to its coverage and profile files. start() refuses what cannot be done, attaches the
 * analysis and creates the outputs before the run; finish() writes to temporary paths and then
 * commits them. CoverageOfRuns spreads this over several runs: the function from watch() merges
 * one run into total_, so it has to be called before finish() writes the total.
 */
#include "cli/analysis_output.h"

#include <cstdio>

#include "machine/emulated/emulated_core.h"
#include "machine/rig.h"
#include "machine/rig_holder.h"

namespace vboard::cli {

bool AnalysisOutput::start(RigHolder &holder, const std::string &coverage_path, const std::string &profile_path,
                           std::string &error) {
  Rig &rig = holder.rig();
  if (coverage_path.empty() && profile_path.empty()) {
    return true;
  }
  const char *option = coverage_path.empty() ? "--profile" : "--coverage";
  if (rig.emulated() == nullptr) {
    error = std::string(option) +
            ": the native core runs host code; coverage and the cycle profile come from the emulated core "
            "(--core emulated)";
    return false;
  }
  if (!coverage_path.empty() && same_file(coverage_path, profile_path)) {
    error = "--coverage and --profile name the same file: " + profile_path;
    return false;
  }
  try {
    run_ = std::make_unique<analysis::RigsAnalysis>(holder, !coverage_path.empty(), !profile_path.empty());
  } catch (const std::exception &e) {
    error = std::string("--coverage: ") + e.what();
    return false;
  }
  const std::string &image = rig.emulated()->image().path();
  // "build/bin/firmware.elf" gives "firmware.elf". Without a slash rfind() returns npos, npos + 1
  // wraps to 0, and the whole path is kept.
  test_name_ = image.substr(image.rfind('/') + 1);
  return (coverage_path.empty() || coverage_.create(coverage_path, error)) &&
         (profile_path.empty() || profile_.create(profile_path, error));
}

bool AnalysisOutput::finish(std::string &error) {
  // run_ is still null when start() was given two empty paths.
  if (!run_) {
    return true;
  }
  try {
    analysis::RunAnalysis &run = run_->current();
    if (auto t = run.coverage(test_name_); t && !t->write_file(coverage_.temp_path(), error)) {
      return false;
    }
    if (!profile_.temp_path().empty()) {
      std::fputs(run.write_profile(profile_.temp_path()).c_str(), stderr);
    }
  } catch (const std::exception &e) {
    error = e.what();
    return false;
  }
  // Commits wait until both files are written, so a failed write of either leaves both
  // uncommitted.
  return (coverage_.temp_path().empty() || coverage_.commit(error)) &&
         (profile_.temp_path().empty() || profile_.commit(error));
}

bool CoverageOfRuns::start(const std::string &path, const std::vector<std::string> &cores, const std::string &image,
                           std::string &error) {
  for (const std::string &core : cores) {
    if (core != EmulatedCore::kName) {
      error = "--coverage: coverage comes from the emulated core; with --scenario add --core emulated";
      return false;
    }
  }
  try {
    // The result is dropped: loading here only makes an unusable image fail before the output file
    // is created.
    analysis::DebugInfo::load(image.empty() ? shipped_image() : image);
  } catch (const std::exception &e) {
    error = std::string("--coverage: ") + e.what();
    return false;
  }
  return file_.create(path, error);
}

std::function<void()> CoverageOfRuns::watch(RigHolder &holder, const std::string &name) {
  if (holder.rig().emulated() == nullptr) {
    // An empty std::function throws when called, so the caller has to test for it.
    return {};
  }
  // Shared because std::function needs a copyable callable; the analysis lives as long as the
  // returned function, which also holds this object's address and must not outlive it.
  auto run = std::make_shared<analysis::RigsAnalysis>(holder, true, false);
  return [this, run, name] { total_.merge(*run->current().coverage(name)); };
}

bool CoverageOfRuns::finish(std::string &error) {
  total_.test_name = "scenarios";
  return total_.write_file(file_.temp_path(), error) && file_.commit(error);
}

} // namespace vboard::cli
