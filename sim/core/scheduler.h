// Virtual time: one clock in picoseconds and the timed events of the board, run in time order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vboard {

using Picos = uint64_t;
constexpr Picos kNs = 1000;
constexpr Picos kUs = 1000 * kNs;
constexpr Picos kMs = 1000 * kUs;
constexpr Picos kSecond = 1000 * kMs;

// Handle of a scheduled event; 0 is "none".
using EventId = uint64_t;

class Scheduler {
public:
  Scheduler();

  Picos now() const { return now_; }

  // Processor clock. Changing it notifies the listeners, so that cycle-counting models (SysTick,
  // timers, serial shifters) can re-time what they have scheduled.
  uint32_t cpu_hz() const { return cpu_hz_; }
  void set_cpu_hz(uint32_t hz);
  void on_clock_change(std::function<void()> listener) { clock_listeners_.push_back(std::move(listener)); }
  // Length of `n` processor cycles at the current clock (rounded to the picosecond).
  Picos cycles(uint64_t n) const;

  // Runs `fn` at time `when` (never before now). Events at the same time run in the order they were
  // scheduled.
  EventId at(Picos when, std::function<void()> fn);
  EventId after(Picos delay, std::function<void()> fn) { return at(now_ + delay, std::move(fn)); }
  void cancel(EventId id);
  bool pending(EventId id) const { return ids_.count(id) != 0; }

  std::optional<Picos> next_time() const;
  // Runs every event due at or before `t` in time order, then sets the clock to `t`.
  void run_until(Picos t);
  // Runs the earliest event (and every other one due at the same time); returns false if none.
  bool run_next();
  // Moves the clock forward without running anything that falls due (the caller runs them).
  void advance_to(Picos t);

private:
  struct Key {
    Picos when;
    uint64_t seq;
    bool operator<(const Key &o) const { return when != o.when ? when < o.when : seq < o.seq; }
  };
  Picos now_ = 0;
  uint32_t cpu_hz_;
  uint64_t seq_ = 0;
  std::map<Key, std::pair<EventId, std::function<void()>>> queue_;
  std::map<EventId, Key> ids_;
  EventId next_id_ = 1;
  std::vector<std::function<void()>> clock_listeners_;
};

} // namespace vboard
