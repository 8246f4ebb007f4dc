// Time conversion between clock cycles and virtual time, for every model and core.
//
// The rounding rule: cycles to time rounds down (n cycles end at or before the picosecond given);
// time to cycles either counts the cycles completed by then (rounded down) or names the first cycle
// boundary at or after it (rounded up), and each caller says which. The clocks of this board (16 MHz
// and 80 MHz) have a whole number of picoseconds per cycle, where both are exact.
#pragma once

#include <cstdint>

#include "base/scheduler.h"

namespace vboard {

// The processor's clock after reset, and the clock of peripherals that run on the precision
// internal oscillator: 16 MHz.
inline constexpr uint32_t kResetClockHz = 16'000'000;
inline constexpr uint64_t kPsPerSecond = 1'000'000'000'000ull;

// A clock rate with its cycle length kept where that is a whole number of picoseconds.
class ClockRate {
public:
  constexpr ClockRate() = default;
  constexpr explicit ClockRate(uint32_t hz)
      : hz_(hz), ps_(hz != 0 && kPsPerSecond % hz == 0 ? kPsPerSecond / hz : 0) {}

  constexpr uint32_t hz() const { return hz_; }
  // The length of `n` cycles.
  constexpr Picos time(uint64_t n) const {
    return ps_ != 0 ? Picos(n) * ps_ : static_cast<Picos>((static_cast<Picos>(n) * kPsPerSecond) / hz_);
  }
  // Cycles completed within `t`.
  constexpr uint64_t cycles_floor(Picos t) const {
    return ps_ != 0 ? uint64_t(t / ps_) : uint64_t((t * hz_) / kPsPerSecond);
  }
  // The first cycle boundary at or after `t`, counted in cycles.
  constexpr uint64_t cycles_ceil(Picos t) const {
    return ps_ != 0 ? uint64_t((t + ps_ - 1) / ps_) : uint64_t((t * hz_ + kPsPerSecond - 1) / kPsPerSecond);
  }

private:
  uint32_t hz_ = 0;
  Picos ps_ = 0; // one cycle in picoseconds where that is whole, else 0
};

} // namespace vboard
