// The rig a session goes on with, and the one way to put another rig in its place: a rig restored
// from a snapshot (the debug port's monitor load, the web view's restore) or one made again to an
// exact point (reverse execution). Every front end reaches the rig through the holder, and each
// that keeps anything of the rig (references to its board or core, its listeners on the strip, the
// console or a line) follows it: told before a fresh rig runs, to attach what must see its whole
// run (the trace), and told once the fresh rig stands in place, to let go of the old run and take
// up the new one.
//
// A rig is never swapped under a running core: replace() only asks, and stops the current run at
// its next clean stop; the front end that drives the run (the session's run loop, the scenario
// runner) calls settle() where no code of the old rig is on the stack, and the swap happens there.
// Everything here is on the run's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machine/rig.h"

namespace vboard {

struct Snapshot;

class RigHolder {
public:
  explicit RigHolder(std::unique_ptr<Rig> rig) : rig_(std::move(rig)) {}
  RigHolder(const RigHolder &) = delete;
  RigHolder &operator=(const RigHolder &) = delete;

  // The rig in place now (until settle() swaps in a replacement).
  Rig &rig() { return *rig_; }
  const Rig &rig() const { return *rig_; }

  // What a front end that keeps anything of the rig is told. Both are optional.
  struct Follower {
    // A fresh rig, made by fresh(), before it runs: attach what must see its run from power-on.
    std::function<void(Rig &fresh)> prepare;
    // `now` stands in place of `old` (which is destroyed right after the last follower): drop what
    // is remembered of the old run after now's time, re-subscribe to now's board and core.
    std::function<void(Rig &now, Rig &old)> replaced;
  };
  // Followers are told in the order they were added. The id removes one again.
  size_t follow(Follower f);
  void unfollow(size_t id);

  // A rig made as the current one was (the same request, the same LED part), at power-on, with the
  // followers' prepare() done: the one to restore a snapshot into or to replay inputs into. Throws
  // CoreRefused as Rig's constructor does; the native core refuses a second rig, so check
  // rig().emulated() first.
  std::unique_ptr<Rig> fresh();

  // Asks to go on with `next` in place of the current rig, from `next`'s time (earlier or later
  // than now). Only asks: the current run is stopped at its next clean stop (a no-op between
  // runs) and the swap happens at the driver's settle(). A second ask before settle() replaces
  // the first.
  void replace(std::unique_ptr<Rig> next);
  // Whether a replacement waits for settle(): a front end that loops on the run (the debugger's
  // halt, the web view's pause) returns to its driver when it does.
  bool pending() const { return next_ != nullptr; }
  // The driver, where no code of the current rig is running: puts the waiting rig in place, tells
  // the followers, destroys the old rig. The new rig keeps the old one's pace (paused, real time
  // or fast). Returns whether it swapped.
  bool settle();
  // How many times a rig was put in place of another.
  uint64_t replacements() const { return replacements_; }
  // Why no snapshot may be restored into this run (what the run was started with that a snapshot
  // does not hold), as one line; empty: restores are taken.
  void refuse_restores(std::string why) { refusal_ = std::move(why); }
  const std::string &restore_refusal() const { return refusal_; }

private:
  std::unique_ptr<Rig> rig_;
  std::unique_ptr<Rig> next_;
  std::vector<std::pair<size_t, Follower>> followers_;
  size_t next_id_ = 0;
  uint64_t replacements_ = 0;
  std::string refusal_;
};

// A snapshot brought into a fresh rig of `holder` and asked for in place of the current one
// (replace()). False with a one-line `error` and the current rig untouched when the snapshot is
// refused (the native core, a run that refuses restores, another image, a state its inputs do
// not reach).
bool restore_in_place(RigHolder &holder, const Snapshot &snapshot, std::string &error);

} // namespace vboard
