/*
 * Keeps virtual time in picoseconds and runs queued callbacks as it passes their times. The queue
 * and the id table change together, so that cancel() can find an event's key from its id.
 */
#include "core/scheduler.h"

#include <stdexcept>

namespace vboard {

// The chip leaves reset on its 16 MHz internal oscillator.
Scheduler::Scheduler() : cpu_hz_(16'000'000) {}

void Scheduler::set_cpu_hz(uint32_t hz) {
  if (hz == 0) {
    throw std::invalid_argument("processor clock of 0 Hz");
  }
  if (hz == cpu_hz_) {
    return;
  }
  cpu_hz_ = hz;
  for (auto &l : clock_listeners_) {
    l();
  }
}

// In 64 bits the product would overflow beyond about 18.4 million cycles, little over a second at
// 16 MHz.
Picos Scheduler::cycles(uint64_t n) const {
  // n * 1e12 / hz, exact for the rates used (16 MHz: 62.5 ns, 80 MHz: 12.5 ns).
  return static_cast<Picos>((static_cast<unsigned __int128>(n) * 1'000'000'000'000ull) / cpu_hz_);
}

EventId Scheduler::at(Picos when, std::function<void()> fn) {
  // A time already past becomes now, so the clock never has to step back for it.
  if (when < now_) {
    when = now_;
  }
  Key k{when, seq_++};
  EventId id = next_id_++;
  queue_.emplace(k, std::make_pair(id, std::move(fn)));
  ids_.emplace(id, k);
  return id;
}

void Scheduler::cancel(EventId id) {
  auto it = ids_.find(id);
  if (it == ids_.end()) {
    return;
  }
  queue_.erase(it->second);
  ids_.erase(it);
}

std::optional<Picos> Scheduler::next_time() const {
  if (queue_.empty()) {
    return std::nullopt;
  }
  return queue_.begin()->first.when;
}

void Scheduler::run_until(Picos t) {
  while (!queue_.empty() && queue_.begin()->first.when <= t) {
    auto it = queue_.begin();
    now_ = it->first.when;
    auto fn = std::move(it->second.second);
    // The event leaves both tables before it is called, so its callback may add or cancel events
    // freely.
    ids_.erase(it->second.first);
    queue_.erase(it);
    fn();
  }
  if (t > now_) {
    now_ = t;
  }
}

bool Scheduler::run_next() {
  auto t = next_time();
  if (!t) {
    return false;
  }
  run_until(*t);
  return true;
}

void Scheduler::advance_to(Picos t) {
  if (t > now_) {
    now_ = t;
  }
}

} // namespace vboard
