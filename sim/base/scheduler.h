// Virtual time: one clock in picoseconds and the timed events of the board, run in time order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace vboard {

// Handle of a scheduled event; 0 is "none".
using EventId = uint64_t;

// A time after every other.
inline constexpr Picos kNever = ~Picos(0);

// Work a model keeps back until something could see it: steps that would each be an event (a byte
// leaving a shifter) but change nothing that software or another part sees until a register access
// or another event looks. The model tells the scheduler when its first such step is due
// (Scheduler::defer); the scheduler has it carry out its steps up to a time, in time order, before
// any event at or after them runs and before the clock moves past them (run_until), so that every
// event and every access finds the state the steps would have left as events.
class Deferred {
public:
  // Carries out the steps due at or before `t`. For what it hands to others (lines, interrupts,
  // events it schedules) it sets the clock to each step's time with Scheduler::step_to; the
  // scheduler puts the clock back afterwards.
  virtual void settle(Picos t) = 0;
  // When the step due at `due` would have been scheduled as an event. An event due at the same time
  // that was scheduled earlier runs before the step, as it would have run before that event (events
  // at the same time run in the order they were scheduled); by default steps come first.
  virtual Picos scheduled(Picos due) const {
    (void)due;
    return 0;
  }

protected:
  ~Deferred() = default;
};

class Scheduler {
public:
  Scheduler();

  Picos now() const { return now_; }

  // Processor clock. Changing it notifies the listeners, so that cycle-counting models (SysTick,
  // timers, serial shifters) can re-time what they have scheduled.
  uint32_t cpu_hz() const { return clock_.hz(); }
  const ClockRate &cpu_clock() const { return clock_; }
  void set_cpu_hz(uint32_t hz);
  void on_clock_change(std::function<void()> listener) { clock_listeners_.push_back(std::move(listener)); }
  // Length of `n` processor cycles at the current clock.
  Picos cycles(uint64_t n) const { return clock_.time(n); }

  // Runs `fn` at time `when` (never before now). Events at the same time run in the order they were
  // scheduled.
  EventId at(Picos when, std::function<void()> fn);
  // The same for any other callable. One that is small and trivially copyable (a lambda holding a
  // pointer or two, as the models' events do) is kept in the event's slot itself, with no
  // std::function to build, move and destroy; anything else goes into a std::function.
  template <class F, class D = std::decay_t<F>,
            std::enable_if_t<!std::is_same_v<D, std::function<void()>>, int> = 0>
  EventId at(Picos when, F &&fn) {
    if constexpr (kKeptInline<D>) {
      const uint32_t slot = enqueue(when);
      Slot &s = slots_[slot];
      ::new (static_cast<void *>(s.inline_fn)) D(std::forward<F>(fn));
      s.call = [](void *p) { (*static_cast<D *>(p))(); };
      return make_id(slot, s.generation);
    } else {
      return at(when, std::function<void()>(std::forward<F>(fn)));
    }
  }
  template <class F>
  EventId after(Picos delay, F &&fn) {
    return at(now_ + delay, std::forward<F>(fn));
  }
  void cancel(EventId id);
  bool pending(EventId id) const;
  // Moves event `id` to `when` as cancel() and at() with its callback would (it runs after the
  // events already scheduled at that time) and returns it; when it is not pending, schedules `fn`
  // at `when` instead and returns the new event.
  template <class F>
  EventId reschedule(EventId id, Picos when, F &&fn) {
    if (retime(id, when)) {
      return id;
    }
    return at(when, std::forward<F>(fn));
  }

  // The next event's time. Deferred steps are not events: the cores need not stop at them; a run
  // that waits for something a follower's step does (a frame latched) stops at those too.
  std::optional<Picos> next_time() const {
    const Picos next = follower_stops_ ? std::min(next_due_, follower_due_) : next_due_;
    if (next == kNever) {
      return std::nullopt;
    }
    return next;
  }
  // While on, next_time() includes the followers' steps (defer_after): a run with a condition to
  // check after every event checks it there too, as when they were events. Gives the old setting.
  bool set_follower_stops(bool on) { return std::exchange(follower_stops_, on); }
  // Runs every event due at or before `t` in time order, each with the clock at its own time, then
  // sets the clock to `t` (or leaves it where it was, if that is later: it never goes back).
  void run_until(Picos t) {
    if (due_ > t) { // nothing due: only the clock moves
      if (t > now_) {
        now_ = t;
      }
      return;
    }
    run_due(t);
  }
  // Whether run_until(t) would run anything: an event or a deferred step due at or before `t`.
  bool due_by(Picos t) const { return due_ <= t; }
  // Moves the clock forward without running anything that falls due (the caller runs them; each
  // still runs at its own time).
  void advance_to(Picos t) {
    if (t > now_) {
      now_ = t;
    }
  }

  // Deferred work: `d`'s first step is due at `due` (kNever: it has none). A step is carried out
  // before events after its time (at the same time, in the order its own event would have had:
  // Deferred::scheduled) and whenever the clock is run past it.
  void defer(Deferred &d, Picos due);
  // Deferred work that only looks at what the other deferred clients hand over (the far end of a
  // line that one of them drives): its step is carried out once they have carried out theirs up to
  // the time being settled, which may lie past its own (so it never cuts their steps short; it
  // must only look back), and like theirs before any event after its time. The cores need not
  // stop at it either (set_follower_stops).
  void defer_after(Deferred &d, Picos due);
  // Carries out every deferred step due at or before `t` now.
  void settle(Picos t);
  // The earliest deferred step: what lies before it has happened (a trace can write it out).
  Picos deferred_from() const { return deferred_due_; }
  // Within Deferred::settle: the clock at a step's time (never earlier than where it stood).
  void step_to(Picos t) {
    if (t > now_) {
      now_ = t;
    }
  }

  // Events run since the scheduler was made (deferred steps not counted).
  uint64_t events_run() const { return events_run_; }

private:
  // A binary heap of (time, sequence, slot) over a pool of slots that keep the callbacks, so that
  // scheduling and running an event allocate nothing once the pool has grown. Each slot knows where
  // its entry stands in the heap, so that a cancelled event leaves the heap at once: the heap holds
  // the live events only, and its top is the next event.
  struct Entry {
    Picos when;
    uint64_t seq;
    uint32_t slot;
  };
  static constexpr uint32_t kNotQueued = ~uint32_t(0);
  static constexpr size_t kInlineBytes = 16;
  template <class D>
  static constexpr bool kKeptInline = sizeof(D) <= kInlineBytes && alignof(D) <= alignof(void *) &&
                                      std::is_trivially_copyable_v<D> &&
                                      std::is_trivially_destructible_v<D> && std::is_invocable_v<D &>;
  struct Slot {
    // The callback: in inline_fn, called through `call`, when that is set; else in fn.
    void (*call)(void *) = nullptr;
    alignas(void *) unsigned char inline_fn[kInlineBytes] = {};
    std::function<void()> fn;
    Picos scheduled = 0; // the clock when it was scheduled
    uint32_t generation = 0;
    uint32_t pos = kNotQueued; // its entry's index in the heap; kNotQueued: not pending
  };
  // Whether `a` runs before `b`: the earlier time, at one time the one scheduled first.
  static bool before(const Entry &a, const Entry &b) {
    return a.when != b.when ? a.when < b.when : a.seq < b.seq;
  }
  void place(size_t i, const Entry &e) {
    heap_[i] = e;
    slots_[e.slot].pos = uint32_t(i);
  }
  void sift_up(size_t i, Entry e);
  void sift_down(size_t i, Entry e);
  // Takes the entry at heap index `i` out of the heap.
  void remove_at(size_t i);
  bool retime(EventId id, Picos when);
  // Takes a free slot and queues it at `when` (never before now); the caller puts the callback in.
  uint32_t enqueue(Picos when);
  void release(uint32_t slot);
  void run_due(Picos t);
  static EventId make_id(uint32_t slot, uint32_t generation) {
    return (uint64_t(generation) << 32) | (uint64_t(slot) + 1);
  }

  Picos now_ = 0;
  ClockRate clock_{kResetClockHz};
  uint64_t seq_ = 0;
  std::vector<Entry> heap_;
  // The top event's time (kNever: none), kept beside the heap for run_until's check.
  Picos next_due_ = kNever;
  // The earlier of next_due_ and deferred_due_: whether anything at all is due by a time, in one
  // comparison (the cores ask at every preemption point).
  Picos due_ = kNever;
  void set_next_due(Picos t) {
    next_due_ = t;
    due_ = std::min(t, deferred_due_);
  }
  void set_deferred_due(Picos t) {
    deferred_due_ = t;
    due_ = std::min(next_due_, t);
  }
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  uint64_t events_run_ = 0;
  std::vector<std::function<void()>> clock_listeners_;
  // The models with deferred work (a few at most), and the earliest of their due times.
  struct DeferredEntry {
    Deferred *client;
    Picos due;
  };
  std::vector<DeferredEntry> deferred_;
  // `d`'s entry in `list` set to `due`: added, moved, or (kNever) taken out.
  static void put_step(std::vector<DeferredEntry> &list, Deferred &d, Picos due);
  // The clients that look only at what the others hand over (defer_after), and their earliest step.
  std::vector<DeferredEntry> followers_;
  Picos follower_due_ = kNever;
  // The earliest step of all; that of the clients in deferred_.
  Picos deferred_due_ = kNever;
  Picos lead_due_ = kNever;
  // The client with the step at lead_due_, the earliest step of the others, and whether another
  // client's step is at lead_due_ too (then first_ is not the one that goes first).
  Picos second_due_ = kNever;
  Deferred *first_ = nullptr;
  size_t first_pos_ = 0; // first_'s entry in deferred_
  bool tie_ = false;
  bool settling_ = false;
  bool follower_stops_ = false;
  // Whether the event on top of the heap, due at the same time as the first deferred step, runs
  // before that step.
  bool event_before_step(const Entry &e) const;
  // The client with the earliest step, and the time up to which it carries out its steps (before
  // any other client's first step, so that the steps of several clients come in time order); at a
  // tie, the one whose step's event would have been scheduled first.
  Deferred *next_client(Picos t, Picos &limit) const;
};

} // namespace vboard
