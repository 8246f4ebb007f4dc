// Time conversion between clock cycles and virtual time, for every model and core.
//
// The rounding rule: a cycle boundary lies at the first picosecond at or after it (cycles to time
// rounds up), and the cycles counted at a time are those completed by then (time to cycles rounds
// down). The two undo each other: the count at the time of boundary n is n. The first boundary at
// or after a time follows from the same rule. The clocks of this board (16 MHz and 80 MHz) have a
// whole number of picoseconds per cycle, where all of this is exact.
#pragma once

#include <cstdint>

namespace vboard {

// Virtual time in picoseconds. 128 bits: 64 would end after about 213 days of virtual time, short of
// runs that cross the firmware's 32-bit tick wrap (about 497 days).
using Picos = unsigned __int128;
constexpr Picos kNs = 1000;
constexpr Picos kUs = 1000 * kNs;
constexpr Picos kMs = 1000 * kUs;
constexpr Picos kSecond = 1000 * kMs;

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
  // The time of boundary `n`, counted from boundary 0.
  constexpr Picos time(uint64_t n) const {
    return ps_ != 0 ? Picos(n) * ps_
                    : static_cast<Picos>((static_cast<Picos>(n) * kPsPerSecond + hz_ - 1) / hz_);
  }
  // Cycles completed by `t`.
  constexpr uint64_t cycles_floor(Picos t) const {
    if (ps_ != 0) {
      // In 64 bits while the time fits (213 days): a 128-bit division is a library call.
      return (t >> 64) == 0 ? uint64_t(t) / uint64_t(ps_) : uint64_t(t / ps_);
    }
    return uint64_t((t * hz_) / kPsPerSecond);
  }
  // The first boundary whose time is at or after `t`, counted in cycles.
  constexpr uint64_t cycles_ceil(Picos t) const {
    if (ps_ != 0) {
      return (t >> 63) == 0 ? (uint64_t(t) + uint64_t(ps_) - 1) / uint64_t(ps_)
                            : uint64_t((t + ps_ - 1) / ps_);
    }
    return t == 0 ? 0 : cycles_floor(t - 1) + 1;
  }

private:
  uint32_t hz_ = 0;
  Picos ps_ = 0; // one cycle in picoseconds where that is whole, else 0
};

} // namespace vboard
