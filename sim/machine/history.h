// The run's history, for a debugger that goes back: by exact re-execution. The emulated core and
// the board are deterministic, so a fresh rig made from the run's request, given the run's inputs
// again at their times, passes through the same points (EmulatedCore::Point) in the same states.
// Nothing of the run is kept but its input log: a point in the past is reached by a replay from
// power-on, and "the last point before here where a breakpoint or a watchpoint would have
// stopped" by one replay that notes every such stop, then a second replay to the last of them.
//
// History begins at power-on. It costs the run nothing while it goes forward (the input log is
// kept anyway, for snapshots); its memory is the input log, at most kInputLog (Rig). A replay
// takes what a run of that length takes: about 2.5 ms per virtual second in an optimised build.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machine/emulated/emulated_core.h"
#include "machine/rig.h"

namespace vboard {

using RunPoint = EmulatedCore::Point;

// The debugger's points that a replay stops at on its way.
struct ReplayStops {
  struct Watch {
    uint32_t addr;
    uint32_t len;
    emulated::Access access;
  };
  std::vector<uint32_t> breakpoints;
  std::vector<Watch> watches;
};

// A stop a replay came to: a breakpoint reached (the processor about to execute it), or a
// watchpoint's access (the point right after the accessing instruction).
struct ReplayHit {
  enum class Kind { kBreakpoint, kWatchpoint };
  Kind kind = Kind::kBreakpoint;
  RunPoint point;
  uint32_t addr = 0; // the breakpoint's address, or the watched data address the access touched
  emulated::Access access = emulated::Access::kWrite;
};

// Gives `rig` the input `in` at its place: runs it on to where the input came (for one that came
// during a run, to where the core's hook was called; else to where a run that was asked to end
// at its time ended), then applies it. `stopped` is called for every debugger stop on the way.
void replay_input(Rig &rig, const RigInput &in, const std::function<void()> &stopped = {});
// Runs `rig` on to time `t` as a run asked to end there ends (`mid_run`: to where the core's hook
// is called first at or after it).
void replay_to_time(Rig &rig, Picos t, bool mid_run, const std::function<void()> &stopped = {});

class History {
public:
  // The history of `live` (which must outlive it): its request, settings and input log, read at
  // every use, so that inputs that come later are part of it.
  explicit History(Rig &live) : live_(live) {}

  // Whether the run can be made again; else why not, as one line. (The native core; an input log
  // that outgrew its bound.)
  bool available(std::string &error) const;
  // Where the live run stands: its point, and its time (a point asleep in WFI lasts a while).
  RunPoint present() const;

  // A fresh rig at the first point at or after `p` (p at most the present), with the inputs up to
  // there given; null with a one-line `error` when the replay did not get there.
  std::unique_ptr<Rig> replay(const RunPoint &p, std::string &error) const;
  // The same into `fresh`, a rig made as the live one was and not run yet (RigHolder::fresh(), for
  // the rig to put in the live one's place). False with `error`: the rig is to be thrown away.
  bool replay_into(Rig &fresh, const RunPoint &p, std::string &error) const;
  // Whether a replay to the present comes to the live run's state (state_digest): it does unless
  // something reached the board outside the rig.
  bool check(std::string &error) const;

  // The last stop of `stops` at a point before `p`; nullopt when there is none since power-on.
  // Sets `error` (and returns nullopt) when the replay went wrong.
  std::optional<ReplayHit> last_hit_before(const RunPoint &p, const ReplayStops &stops,
                                           std::string &error) const;
  // The point right after the instruction that made a watchpoint's access `w` (the core tells
  // the block it came from): a replay to the block's start, then point by point through it with
  // the watchpoints of `stops`. nullopt with `error` when the replay does not find it.
  std::optional<RunPoint> access_point(const EmulatedCore::WatchPoint &w, const ReplayStops &stops,
                                       std::string &error) const;
  // The last point before `p` (the point one instruction back, or before an exception entry);
  // nullopt at power-on.
  std::optional<RunPoint> previous(const RunPoint &p, std::string &error) const;

private:
  std::unique_ptr<Rig> fresh(std::string &error) const;
  // Runs a fresh rig on to `p` with the inputs of the log that came at or before it.
  bool run_to(Rig &rig, const RunPoint &p, const std::function<void()> &stopped, std::string &error) const;

  Rig &live_;
};

} // namespace vboard
