/*
 * Holds the current rig and exchanges it in two steps: replace() parks the new rig and stops the
 * run, then settle() makes the swap and tells the followers. restore_in_place() builds a fresh
 * rig, restores the snapshot into it and hands it to replace().
 */
#include "machine/rig_holder.h"

#include <algorithm>

#include "machine/snapshot.h"

namespace vboard {

size_t RigHolder::follow(Follower f) {
  followers_.emplace_back(next_id_, std::move(f));
  return next_id_++;
}

void RigHolder::unfollow(size_t id) {
  std::erase_if(followers_, [id](const auto &f) { return f.first == id; });
}

std::unique_ptr<Rig> RigHolder::fresh() {
  auto rig = std::make_unique<Rig>(rig_->request());
  rig->board().strip.set_part(rig_->board().strip.part());
  for (auto &[id, f] : followers_) {
    if (f.prepare) {
      f.prepare(*rig);
    }
  }
  return rig;
}

void RigHolder::replace(std::unique_ptr<Rig> next) {
  next_ = std::move(next);
  rig_->core().stop();
}

bool RigHolder::settle() {
  if (!next_) {
    return false;
  }
  // The old rig stays alive in this local until the followers have been told, so they can still
  // detach from it.
  std::unique_ptr<Rig> old = std::move(rig_);
  rig_ = std::move(next_);
  rig_->set_mode(old->mode());
  ++replacements_;
  // A follower may follow or unfollow while told: told from a copy.
  auto followers = followers_;
  for (auto &[id, f] : followers) {
    if (f.replaced) {
      f.replaced(*rig_, *old);
    }
  }
  return true;
}

bool restore_in_place(RigHolder &holder, const Snapshot &snapshot, std::string &error) {
  Rig &now = holder.rig();
  if (now.emulated() == nullptr) {
    error = kSnapshotNeedsEmulated;
    return false;
  }
  if (!holder.restore_refusal().empty()) {
    error = holder.restore_refusal();
    return false;
  }
  std::unique_ptr<Rig> fresh = holder.fresh();
  // The prefix made again says nothing: what it would say, the run said the first time.
  bool quiet = now.board().diag.quiet();
  fresh->board().diag.set_quiet(true);
  // A failed restore costs only the fresh rig, as replace() has not been called yet.
  if (!restore_snapshot(*fresh, snapshot, error)) {
    return false;
  }
  fresh->board().diag.set_quiet(quiet);
  holder.replace(std::move(fresh));
  return true;
}

} // namespace vboard
