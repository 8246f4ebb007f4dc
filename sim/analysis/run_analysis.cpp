/*
 * Attaches the recorders to an emulated core and carries their counts along when a holder puts
 * another rig in place. RunAnalysis owns the recorders while the core has plain pointers to them,
 * so the destructor detaches them first. RigsAnalysis keeps weak pointers: a fresh rig's analysis
 * waits in fresh_ until its rig takes over, then absorbs the current one's counts and becomes
 * current.
 */
#include "analysis/run_analysis.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "machine/emulated/emulated_core.h"
#include "machine/rig_holder.h"

namespace vboard::analysis {

RunAnalysis::RunAnalysis(EmulatedCore &core, bool coverage, bool profile) : core_(core) {
  HalfwordReader halfword = [&core](uint32_t addr) { return uint16_t(core.peek(addr, 2)); };
  if (coverage) {
    // Loading may throw, so it comes before anything is attached: the destructor does not run for
    // a half-built object and could not detach it.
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

void RunAnalysis::take_over(RunAnalysis &old) {
  if (coverage_ && old.coverage_) {
    coverage_->restart_counts();
    coverage_->absorb(*old.coverage_);
  }
  if (profile_ && old.profile_) {
    // Finishing comes first, so that the old run's last cycles are absorbed too. If both cores
    // stand at 5000 cycles, the new profile drops its own 5000 and takes the old 5000, not 10000.
    old.profile_->finish(old.core_.cycles());
    profile_->restart_counts(core_.cycles());
    profile_->absorb(*old.profile_);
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
  // Writes are buffered, so the stream is tested only after the flush; a failed open shows up in
  // the same test.
  out.flush();
  if (!out) {
    throw std::runtime_error(path + ": cannot write the profile: " + std::strerror(errno));
  }
  return profile_->summary();
}

std::shared_ptr<RunAnalysis> RigsAnalysis::watch(Rig &rig) {
  auto a = std::make_shared<RunAnalysis>(*rig.emulated(), coverage_, profile_);
  rig.keep(a);
  return a;
}

RigsAnalysis::RigsAnalysis(RigHolder &holder, bool coverage, bool profile)
    : holder_(holder), coverage_(coverage), profile_(profile) {
  run_ = watch(holder.rig());
  follower_ = holder_.follow({[this](Rig &fresh) {
                                // Dead entries go first, since a new rig may get the address of a
                                // destroyed one.
                                std::erase_if(fresh_, [](const auto &f) { return f.second.expired(); });
                                fresh_.emplace_back(&fresh, watch(fresh));
                              },
                              [this](Rig &now, Rig &) {
                                std::shared_ptr<RunAnalysis> next;
                                for (auto &[rig, a] : fresh_) {
                                  if (rig == &now && !a.expired()) {
                                    next = a.lock();
                                  }
                                }
                                if (!next) {
                                  next = watch(now); // a rig the holder did not make: counted from here
                                }
                                // This must precede the change of run_, which current() reads, and
                                // needs the old rig still alive.
                                next->take_over(current());
                                run_ = next;
                                std::erase_if(fresh_, [&](const auto &f) { return f.first == &now; });
                              }});
}

// The callbacks capture this object, so they must be gone before its members are.
RigsAnalysis::~RigsAnalysis() { holder_.unfollow(follower_); }

RunAnalysis &RigsAnalysis::current() { return *run_.lock(); }

} // namespace vboard::analysis
