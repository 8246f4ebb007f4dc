#include "base/scheduler.h"

#include <algorithm>
#include <cstring>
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

uint32_t Scheduler::enqueue(Picos when) {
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
  slots_[slot].scheduled = now_;
  heap_.emplace_back();
  sift_up(heap_.size() - 1, {when, seq_++, slot});
  set_next_due(heap_.front().when);
  return slot;
}

EventId Scheduler::at(Picos when, std::function<void()> fn) {
  const uint32_t slot = enqueue(when);
  Slot &s = slots_[slot];
  s.fn = std::move(fn);
  return make_id(slot, s.generation);
}

bool Scheduler::pending(EventId id) const {
  if (id == 0) {
    return false;
  }
  uint64_t slot = (id & 0xFFFFFFFFu) - 1;
  return slot < slots_.size() && slots_[slot].pos != kNotQueued && slots_[slot].generation == uint32_t(id >> 32);
}

void Scheduler::cancel(EventId id) {
  if (!pending(id)) {
    return;
  }
  const uint32_t slot = uint32_t((id & 0xFFFFFFFFu) - 1);
  remove_at(slots_[slot].pos);
  if (slots_[slot].call != nullptr) {
    slots_[slot].call = nullptr;
  } else {
    slots_[slot].fn = nullptr;
  }
  release(slot);
}

bool Scheduler::retime(EventId id, Picos when) {
  if (!pending(id)) {
    return false;
  }
  if (when < now_) {
    when = now_;
  }
  Slot &s = slots_[(id & 0xFFFFFFFFu) - 1];
  const size_t i = s.pos;
  const Entry was = heap_[i];
  const Entry e{when, seq_++, was.slot};
  s.scheduled = now_;
  if (before(e, was)) {
    sift_up(i, e);
  } else {
    sift_down(i, e);
  }
  set_next_due(heap_.front().when);
  return true;
}

// The slot is free again: an id that named it no longer does.
void Scheduler::release(uint32_t slot) {
  Slot &s = slots_[slot];
  s.pos = kNotQueued;
  ++s.generation;
  free_.push_back(slot);
}

void Scheduler::sift_up(size_t i, Entry e) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!before(e, heap_[parent])) {
      break;
    }
    place(i, heap_[parent]);
    i = parent;
  }
  place(i, e);
}

void Scheduler::sift_down(size_t i, Entry e) {
  const size_t n = heap_.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) {
      break;
    }
    if (child + 1 < n && before(heap_[child + 1], heap_[child])) {
      ++child;
    }
    if (!before(heap_[child], e)) {
      break;
    }
    place(i, heap_[child]);
    i = child;
  }
  place(i, e);
}

void Scheduler::remove_at(size_t i) {
  Entry last = heap_.back();
  heap_.pop_back();
  if (i < heap_.size()) {
    if (i > 0 && before(last, heap_[(i - 1) / 2])) {
      sift_up(i, last);
    } else {
      sift_down(i, last);
    }
  }
  set_next_due(heap_.empty() ? kNever : heap_.front().when);
}

void Scheduler::run_due(Picos t) {
  // An event that fell due while the clock was moved on by advance_to runs at its own time, so
  // the clock may stand behind for a moment; the run still ends no earlier than it began.
  Picos end = t > now_ ? t : now_;
  for (;;) {
    const Picos next = next_due_;
    // Deferred steps before the next event come first, and those at its time unless the event was
    // scheduled before them. They may schedule events of their own: look at the heap again.
    if (deferred_due_ <= t && deferred_due_ < next) {
      settle(next <= t ? next - 1 : t);
      continue;
    }
    if (deferred_due_ <= t && deferred_due_ == next && !heap_.empty() && !event_before_step(heap_.front())) {
      settle(next);
      continue;
    }
    if (next > t || heap_.empty()) {
      break;
    }
    const uint32_t slot = heap_.front().slot;
    now_ = next;
    remove_at(0);
    // The callback leaves the slot before it runs: it may schedule into the same slot.
    Slot &s = slots_[slot];
    ++events_run_;
    if (s.call != nullptr) {
      void (*call)(void *) = s.call;
      alignas(void *) unsigned char fn[kInlineBytes];
      std::memcpy(fn, s.inline_fn, kInlineBytes);
      s.call = nullptr;
      release(slot);
      call(fn);
    } else {
      std::function<void()> fn = std::move(s.fn);
      s.fn = nullptr;
      release(slot);
      fn();
    }
  }
  now_ = end;
}

bool Scheduler::event_before_step(const Entry &e) const {
  const Picos scheduled = slots_[e.slot].scheduled;
  for (const auto *list : {&deferred_, &followers_}) {
    for (const DeferredEntry &d : *list) {
      if (d.due == deferred_due_ && !(scheduled < d.client->scheduled(d.due))) {
        return false;
      }
    }
  }
  return true;
}

void Scheduler::put_step(std::vector<DeferredEntry> &list, Deferred &d, Picos due) {
  auto it = std::find_if(list.begin(), list.end(), [&d](const DeferredEntry &e) { return e.client == &d; });
  if (it != list.end()) {
    if (due == kNever) {
      list.erase(it);
    } else {
      it->due = due;
    }
  } else if (due != kNever) {
    list.push_back({&d, due});
  }
}

void Scheduler::defer(Deferred &d, Picos due) {
  if (first_ == &d && !tie_ && due < second_due_) {
    deferred_[first_pos_].due = due; // still the only earliest: the others are as they were
    lead_due_ = due;
    set_deferred_due(std::min(due, follower_due_));
    return;
  }
  put_step(deferred_, d, due);
  // The earliest step, whose client it is, and the first step of the others after it.
  Picos earliest = kNever, second = kNever;
  Deferred *first = nullptr;
  size_t first_pos = 0;
  bool tie = false;
  for (size_t i = 0; i < deferred_.size(); ++i) {
    const DeferredEntry &e = deferred_[i];
    if (e.due < earliest) {
      second = earliest;
      earliest = e.due;
      first = e.client;
      first_pos = i;
      tie = false;
    } else if (e.due == earliest) {
      second = earliest;
      tie = true;
    } else {
      second = std::min(second, e.due);
    }
  }
  lead_due_ = earliest;
  set_deferred_due(std::min(earliest, follower_due_));
  first_ = first;
  first_pos_ = first_pos;
  second_due_ = second;
  tie_ = tie;
}

Deferred *Scheduler::next_client(Picos t, Picos &limit) const {
  if (!tie_) {
    limit = std::min(t, second_due_ - 1); // second_due_ lies after lead_due_
    return first_;
  }
  // Several clients have a step at the earliest time: the one whose step's event would have been
  // scheduled first carries out its steps up to that time.
  Deferred *d = nullptr;
  Picos d_scheduled = 0;
  for (const DeferredEntry &e : deferred_) {
    if (e.due != lead_due_) {
      continue;
    }
    Picos sch = e.client->scheduled(e.due);
    if (d == nullptr || sch < d_scheduled) {
      d = e.client;
      d_scheduled = sch;
    }
  }
  limit = std::min(t, lead_due_);
  return d;
}

void Scheduler::settle(Picos t) {
  if (settling_) {
    return; // an access from inside a step finds the state as the steps so far left it
  }
  settling_ = true;
  const Picos saved = now_;
  while (deferred_due_ <= t && deferred_due_ != kNever) {
    // The client with the earliest step carries out its steps up to the next client's first one,
    // so that the steps of several clients come in time order; the followers after them all.
    Picos limit = t;
    Deferred *d = nullptr;
    const std::vector<DeferredEntry> *list = &deferred_;
    if (lead_due_ <= t) {
      d = next_client(t, limit);
    } else {
      list = &followers_;
      for (const DeferredEntry &e : followers_) {
        if (e.due <= t) {
          d = e.client;
          break;
        }
      }
    }
    if (d == nullptr) {
      break; // cannot happen: deferred_due_ is the earliest step of the two lists
    }
    d->settle(limit);
    now_ = saved;
    for (const DeferredEntry &e : *list) {
      if (e.client == d && e.due <= limit) {
        settling_ = false;
        throw std::logic_error("deferred work left a step due that it did not carry out");
      }
    }
  }
  settling_ = false;
}

void Scheduler::defer_after(Deferred &d, Picos due) {
  put_step(followers_, d, due);
  follower_due_ = kNever;
  for (const DeferredEntry &e : followers_) {
    follower_due_ = std::min(follower_due_, e.due);
  }
  set_deferred_due(std::min(lead_due_, follower_due_));
}

} // namespace vboard
