#include "base/scheduler.h"

#include <algorithm>
#include <stdexcept>

namespace vboard {

Scheduler::Scheduler() = default;

void Scheduler::set_cpu_hz(uint32_t hz) {
  if (hz == 0) {
    throw std::invalid_argument("processor clock of 0 Hz");
  }
  if (hz == clock_.hz()) {
    return;
  }
  clock_ = ClockRate(hz);
  for (auto &l : clock_listeners_) {
    l();
  }
}

EventId Scheduler::at(Picos when, std::function<void()> fn) {
  if (when < now_) {
    when = now_;
  }
  uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = uint32_t(slots_.size());
    slots_.emplace_back();
  }
  Slot &s = slots_[slot];
  s.fn = std::move(fn);
  s.live = true;
  ++live_;
  heap_.push_back({when, now_, seq_++, slot, s.generation});
  std::push_heap(heap_.begin(), heap_.end(), later);
  return make_id(slot, s.generation);
}

bool Scheduler::pending(EventId id) const {
  if (id == 0) {
    return false;
  }
  uint64_t slot = (id & 0xFFFFFFFFu) - 1;
  return slot < slots_.size() && slots_[slot].live && slots_[slot].generation == uint32_t(id >> 32);
}

void Scheduler::cancel(EventId id) {
  if (!pending(id)) {
    return;
  }
  Slot &s = slots_[(id & 0xFFFFFFFFu) - 1];
  s.live = false;
  s.fn = nullptr;
  ++s.generation;
  --live_;
  free_.push_back(uint32_t((id & 0xFFFFFFFFu) - 1));
}

void Scheduler::pop_dead() const {
  std::pop_heap(heap_.begin(), heap_.end(), later);
  heap_.pop_back();
}

std::optional<Picos> Scheduler::next_time() const {
  drop_dead();
  if (heap_.empty()) {
    return std::nullopt;
  }
  return heap_.front().when;
}

void Scheduler::run_due(Picos t) {
  // An event that fell due while the clock was moved on by advance_to runs at its own time, so
  // the clock may stand behind for a moment; the run still ends no earlier than it began.
  Picos end = t > now_ ? t : now_;
  for (;;) {
    drop_dead();
    Picos next = heap_.empty() ? kNever : heap_.front().when;
    // Deferred steps before the next event come first, and those at its time unless the event was
    // scheduled before them. They may schedule events of their own: look at the heap again.
    if (deferred_due_ <= t && deferred_due_ < next) {
      settle(next <= t ? next - 1 : t);
      continue;
    }
    if (deferred_due_ <= t && deferred_due_ == next && !event_before_step(heap_.front())) {
      settle(next);
      continue;
    }
    if (next > t) {
      break;
    }
    Entry e = heap_.front();
    std::pop_heap(heap_.begin(), heap_.end(), later);
    heap_.pop_back();
    Slot &s = slots_[e.slot];
    now_ = e.when;
    std::function<void()> fn = std::move(s.fn);
    s.fn = nullptr;
    s.live = false;
    ++s.generation;
    --live_;
    ++events_run_;
    free_.push_back(e.slot);
    fn();
  }
  now_ = end;
}

bool Scheduler::event_before_step(const Entry &e) const {
  for (const DeferredEntry &d : deferred_) {
    if (d.due == deferred_due_ && !(e.scheduled < d.client->scheduled(d.due))) {
      return false;
    }
  }
  return true;
}

void Scheduler::defer(Deferred &d, Picos due) {
  Picos earliest = kNever;
  bool found = false;
  for (auto it = deferred_.begin(); it != deferred_.end();) {
    if (it->client == &d) {
      found = true;
      if (due == kNever) {
        it = deferred_.erase(it);
        continue;
      }
      it->due = due;
    }
    earliest = std::min(earliest, it->due);
    ++it;
  }
  if (!found && due != kNever) {
    deferred_.push_back({&d, due});
    earliest = std::min(earliest, due);
  }
  deferred_due_ = earliest;
}

void Scheduler::settle(Picos t) {
  if (settling_) {
    return; // an access from inside a step finds the state as the steps so far left it
  }
  settling_ = true;
  const Picos saved = now_;
  while (deferred_due_ <= t) {
    // The client with the earliest step (at a tie, the one whose step's event would have been
    // scheduled first) carries out its steps up to the next client's first one, so that the steps
    // of several clients come in time order.
    Deferred *d = nullptr;
    Picos d_scheduled = 0, other = kNever;
    for (const DeferredEntry &e : deferred_) {
      if (e.due != deferred_due_) {
        other = std::min(other, e.due);
        continue;
      }
      Picos sch = e.client->scheduled(e.due);
      if (d == nullptr || sch < d_scheduled) {
        if (d != nullptr) {
          other = std::min(other, deferred_due_);
        }
        d = e.client;
        d_scheduled = sch;
      } else {
        other = std::min(other, e.due);
      }
    }
    const Picos limit = std::min(t, other > deferred_due_ ? other - 1 : deferred_due_);
    d->settle(limit);
    now_ = saved;
    for (const DeferredEntry &e : deferred_) {
      if (e.client == d && e.due <= limit) {
        settling_ = false;
        throw std::logic_error("deferred work left a step due that it did not carry out");
      }
    }
  }
  settling_ = false;
}

void Scheduler::advance_to(Picos t) {
  if (t > now_) {
    now_ = t;
  }
}

} // namespace vboard
