#include "analysis/run_analysis.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "machine/emulated/emulated_core.h"

namespace vboard::analysis {

RunAnalysis::RunAnalysis(EmulatedCore &core, bool coverage, bool profile) : core_(core) {
  HalfwordReader halfword = [&core](uint32_t addr) { return uint16_t(core.peek(addr, 2)); };
  if (coverage) {
    info_ = DebugInfo::load(core.image().path());
    coverage_ = std::make_unique<CoverageRecorder>(halfword);
    core.add_observer(coverage_.get());
  }
  if (profile) {
    profile_ = std::make_unique<CallProfile>(core.image(), halfword, core.cycles());
    core.add_observer(profile_.get());
  }
}

RunAnalysis::~RunAnalysis() {
  if (coverage_) {
    core_.remove_observer(coverage_.get());
  }
  if (profile_) {
    core_.remove_observer(profile_.get());
  }
}

std::optional<Tracefile> RunAnalysis::coverage(const std::string &test_name) const {
  if (!coverage_) {
    return std::nullopt;
  }
  return coverage_->tracefile(*info_, test_name);
}

std::string RunAnalysis::write_profile(const std::string &path) {
  if (!profile_) {
    return {};
  }
  profile_->finish(core_.cycles());
  std::ostringstream folded;
  profile_->write_folded(folded);
  std::ofstream out(path, std::ios::trunc);
  out << folded.str();
  out.flush();
  if (!out) {
    throw std::runtime_error(path + ": cannot write the profile: " + std::strerror(errno));
  }
  return profile_->summary();
}

} // namespace vboard::analysis
