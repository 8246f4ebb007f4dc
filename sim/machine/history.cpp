#include "machine/history.h"

#include "machine/snapshot.h"

namespace vboard {

namespace {

using Kind = EmulatedCore::DebugStop::Kind;

bool debug_stopped(Rig &rig) {
  return rig.emulated() != nullptr && rig.emulated()->debug_stop().kind != Kind::kNone;
}

// Whether the input came after the point (where the core stood then, by name and cycle count).
bool after(const RigInput &in, const RunPoint &p) {
  if (in.instructions != p.instructions) {
    return in.instructions > p.instructions;
  }
  if (in.entries != p.entries) {
    return in.entries > p.entries;
  }
  return in.cycles > p.cycles;
}

} // namespace

void replay_to_time(Rig &rig, Picos t, bool mid_run, const std::function<void()> &stopped) {
  Board &b = rig.board();
  while (t > b.sched.now()) {
    if (mid_run) {
      // On to the first point at or after `t` where an input may come from outside: where the
      // core's hook is called, after an event.
      rig.core().run_until([&b, t] { return b.sched.now() >= t; }, t - b.sched.now() + kSecond);
    } else {
      rig.core().run(t - b.sched.now());
    }
    if (!stopped || !debug_stopped(rig)) {
      return;
    }
    stopped();
  }
}

void replay_input(Rig &rig, const RigInput &in, const std::function<void()> &stopped) {
  replay_to_time(rig, in.at, in.mid_run, stopped);
  rig.apply(in);
}

bool History::available(std::string &error) const {
  if (live_.emulated() == nullptr) {
    error = kSnapshotNeedsEmulated;
    return false;
  }
  if (!live_.inputs_complete()) {
    error = kLogFull;
    return false;
  }
  return true;
}

RunPoint History::present() const { return live_.emulated()->point(); }

std::unique_ptr<Rig> History::fresh(std::string &error) const {
  if (!available(error)) {
    return nullptr;
  }
  auto rig = std::make_unique<Rig>(live_.request());
  rig->board().strip.set_part(live_.board().strip.part());
  return rig;
}

bool History::run_to(Rig &rig, const RunPoint &p, const std::function<void()> &stopped,
                     std::string &error) const {
  const std::vector<RigInput> &log = live_.inputs();
  for (size_t i = rig.inputs().size(); i < log.size() && !after(log[i], p); i = rig.inputs().size()) {
    replay_input(rig, log[i], stopped);
    if (rig.inputs().size() != i + 1) {
      error = "the replay could not give the run's inputs again";
      return false;
    }
  }
  EmulatedCore &core = *rig.emulated();
  Picos limit = live_.board().sched.now() - rig.board().sched.now() + kSecond;
  while (!core.run_to_point(p, limit)) {
    if (!stopped || core.debug_stop().kind == Kind::kNone) {
      error = "the replay did not come to the point it was sent to (" + std::to_string(p.instructions) +
              " instructions): the run cannot be made again";
      return false;
    }
    stopped();
  }
  return true;
}

std::unique_ptr<Rig> History::replay(const RunPoint &p, std::string &error) const {
  auto rig = fresh(error);
  if (rig && !replay_into(*rig, p, error)) {
    rig.reset();
  }
  return rig;
}

bool History::replay_into(Rig &rig, const RunPoint &p, std::string &error) const {
  if (!available(error) || rig.emulated() == nullptr || !run_to(rig, p, {}, error)) {
    return false;
  }
  if (live_.emulated()->point() == p && rig.board().sched.now() < live_.board().sched.now()) {
    // The present asleep (in WFI): on to its time.
    rig.core().run(live_.board().sched.now() - rig.board().sched.now());
  }
  return true;
}

bool History::check(std::string &error) const {
  auto rig = replay(present(), error);
  if (!rig) {
    return false;
  }
  if (state_digest(*rig) != state_digest(live_)) {
    error = "a replay from power-on does not come to the run's state: something reached the board "
            "outside its inputs (a debugger's write, another console wiring), so there is no history";
    return false;
  }
  return true;
}

namespace {

void add_stops(EmulatedCore &core, const ReplayStops &stops, bool breakpoints) {
  for (uint32_t a : stops.breakpoints) {
    if (breakpoints) {
      core.add_breakpoint(a);
    }
  }
  for (const auto &w : stops.watches) {
    core.add_watchpoint(w.addr, w.len, w.access);
  }
}

// Watchpoint hits noted of a replay: the last few, of which the last before a point is wanted
// (an access in the block that ends at the point may lie at it or after it).
constexpr size_t kHitsKept = 4;

} // namespace

std::optional<ReplayHit> History::last_hit_before(const RunPoint &p, const ReplayStops &stops,
                                                  std::string &error) const {
  auto rig = fresh(error);
  if (!rig) {
    return std::nullopt;
  }
  EmulatedCore &core = *rig->emulated();
  add_stops(core, stops, true);
  std::optional<ReplayHit> last_break;
  std::vector<EmulatedCore::WatchPoint> watched;
  auto note_watch = [&] {
    if (auto w = core.take_watch_point(); w && w->block < p) {
      if (watched.size() == kHitsKept) {
        watched.erase(watched.begin());
      }
      watched.push_back(*w);
    }
  };
  auto stopped = [&] {
    const auto &d = core.debug_stop();
    if (d.kind == Kind::kWatchpoint) {
      note_watch();
    } else if (d.kind == Kind::kBreakpoint && core.point() < p) {
      last_break = ReplayHit{ReplayHit::Kind::kBreakpoint, core.point(), d.addr, emulated::Access::kWrite};
    }
  };
  if (!run_to(*rig, p, stopped, error)) {
    return std::nullopt;
  }
  note_watch(); // an access just before the point, whose stop the replay did not come to
  rig.reset();
  // The accesses' own points, from the last: the first before `p` is the last hit.
  for (auto w = watched.rbegin(); w != watched.rend(); ++w) {
    if (last_break && w->block < last_break->point) {
      break;
    }
    auto at = access_point(*w, stops, error);
    if (!at) {
      return std::nullopt;
    }
    if (*at < p) {
      if (!last_break || last_break->point < *at) {
        return ReplayHit{ReplayHit::Kind::kWatchpoint, *at, w->hit.addr, w->hit.access};
      }
      break;
    }
  }
  error.clear();
  return last_break;
}

std::optional<RunPoint> History::access_point(const EmulatedCore::WatchPoint &w, const ReplayStops &stops,
                                              std::string &error) const {
  auto rig = fresh(error);
  if (!rig) {
    return std::nullopt;
  }
  EmulatedCore &core = *rig->emulated();
  add_stops(core, stops, false);
  auto go_on = [] {}; // a watchpoint's stop on the way: the replay goes on
  if (!run_to(*rig, w.block, go_on, error)) {
    return std::nullopt;
  }
  core.take_watch_point();
  // A translated block holds fewer instructions than this.
  for (int k = 0; k < 1024; ++k) {
    RunPoint at = core.point();
    if (!run_to(*rig, RunPoint{at.instructions, at.entries + 1, at.cycles}, go_on, error)) {
      return std::nullopt;
    }
    if (auto hit = core.take_watch_point()) {
        return hit->after;
    }
  }
  error = "the replay did not come to the watched access again";
  return std::nullopt;
}

std::optional<RunPoint> History::previous(const RunPoint &p, std::string &error) const {
  error.clear();
  if (p.instructions == 0 && p.entries == 0) {
    return std::nullopt;
  }
  auto rig = fresh(error);
  if (!rig) {
    return std::nullopt;
  }
  // From the first point one instruction back, point by point up to `p`.
  RunPoint from{p.instructions == 0 ? 0 : p.instructions - 1, 0, 0};
  if (!run_to(*rig, from, {}, error)) {
    return std::nullopt;
  }
  std::optional<RunPoint> last;
  EmulatedCore &core = *rig->emulated();
  for (RunPoint at = core.point(); at < p; at = core.point()) {
    last = at;
    if (!run_to(*rig, RunPoint{at.instructions, at.entries + 1, at.cycles}, {}, error)) {
      return std::nullopt;
    }
  }
  return last;
}

} // namespace vboard
