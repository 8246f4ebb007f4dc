// The clock helper: exact at the board's 16 and 80 MHz; at a rate whose cycle is not a whole number
// of picoseconds, a boundary rounds up to the picosecond and counts round the way the caller asks, also far
// beyond 64 bits of picoseconds; and the scheduler's cycle length is the helper's at every rate.
#include <gtest/gtest.h>

#include <cstdint>

#include "base/clock.h"
#include "base/scheduler.h"

namespace {

using vboard::ClockRate;
using vboard::kMs;
using vboard::kSecond;
using vboard::Picos;

constexpr Picos kDay = Picos(86'400) * kSecond;

// Cycles in 600 days at `hz`: far enough that n * 10^12 picoseconds no longer fits 64 bits.
constexpr uint64_t days600(uint32_t hz) { return uint64_t(600) * 86'400 * hz; }

// The length of n cycles.
struct Length {
  uint32_t hz;
  uint64_t n;
  Picos time;
};

TEST(ClockRate, LengthOfCycles) {
  const Length cases[] = {
      {16'000'000, 0, 0},
      {16'000'000, 1, 62'500},
      {16'000'000, 16'000'000, kSecond},
      {80'000'000, 1, 12'500},
      {80'000'000, 80'000'000, kSecond},
      // 333 333.3 ps a cycle: rounded up, exact again every third cycle.
      {3'000'000, 1, 333'334},
      {3'000'000, 2, 666'667},
      {3'000'000, 3, 1'000'000},
      // 81 380.2 ps a cycle: 12 288 of them are a millisecond.
      {12'288'000, 1, 81'381},
      {12'288'000, 12'287, 999'918'620},
      {12'288'000, 12'288, 1 * kMs},
      // 600 days: n * 10^12 no longer fits 64 bits.
      {3'000'000, days600(3'000'000), 600 * kDay},
      {3'000'000, days600(3'000'000) + 1, 600 * kDay + 333'334},
      {80'000'000, days600(80'000'000), 600 * kDay},
  };
  for (const Length &c : cases) {
    SCOPED_TRACE(testing::Message() << c.hz << " Hz, " << c.n << " cycles");
    EXPECT_EQ(ClockRate(c.hz).time(c.n), c.time);
  }
}

// Cycles within a time: completed (floor) and the first boundary at or after it (ceil).
struct Count {
  uint32_t hz;
  Picos t;
  uint64_t floor, ceil;
};

TEST(ClockRate, CyclesInATime) {
  const Count cases[] = {
      {16'000'000, 0, 0, 0},
      {16'000'000, 62'499, 0, 1},
      {16'000'000, 62'500, 1, 1},
      {16'000'000, 62'501, 1, 2},
      {80'000'000, 12'500, 1, 1},
      {80'000'000, 1 * kSecond + 1, 80'000'000, 80'000'001},
      // The first cycle at 3 MHz ends at 333 333.3 ps: 333 333 is before it, 333 334 after.
      {3'000'000, 333'333, 0, 1},
      {3'000'000, 333'334, 1, 1},
      {3'000'000, 999'999, 2, 3},
      {3'000'000, 1'000'000, 3, 3},
      {12'288'000, 81'380, 0, 1},
      {12'288'000, 81'381, 1, 1},
      {12'288'000, 1 * kMs, 12'288, 12'288},
      {3'000'000, 600 * kDay, days600(3'000'000), days600(3'000'000)},
      {3'000'000, 600 * kDay + 1, days600(3'000'000), days600(3'000'000) + 1},
  };
  for (const Count &c : cases) {
    SCOPED_TRACE(testing::Message() << c.hz << " Hz, " << uint64_t(c.t) << " ps");
    EXPECT_EQ(ClockRate(c.hz).cycles_floor(c.t), c.floor);
    EXPECT_EQ(ClockRate(c.hz).cycles_ceil(c.t), c.ceil);
  }
}

// The rounding rule as a caller leans on it: boundary n lies at time(n); counted from there, n
// cycles have completed, and n is the first boundary at or after it.
TEST(ClockRate, TimeOfNCyclesRoundsBackToN) {
  for (uint32_t hz : {16'000'000u, 80'000'000u, 3'000'000u, 12'288'000u, 1u, 4'294'967'295u}) {
    ClockRate rate(hz);
    for (uint64_t base : {uint64_t(0), uint64_t(1) << 40, days600(hz)}) {
      for (uint64_t n = base; n < base + 50; ++n) {
        SCOPED_TRACE(testing::Message() << hz << " Hz, " << n << " cycles");
        Picos t = rate.time(n);
        ASSERT_EQ(rate.cycles_ceil(t), n);
        ASSERT_EQ(rate.cycles_floor(t + 1), n);
        ASSERT_EQ(rate.cycles_floor(t), n);
      }
    }
  }
}

// The scheduler times cycles at its processor clock the way the helper does, at every rate.
TEST(ClockRate, SchedulerCyclesAreTheHelpersAtEveryRate) {
  vboard::Scheduler sched;
  for (uint32_t hz : {vboard::kResetClockHz, 80'000'000u, 3'000'000u, 12'288'000u, 16'000'000u}) {
    sched.set_cpu_hz(hz);
    for (uint64_t n : {uint64_t(1), uint64_t(2), uint64_t(7), uint64_t(12'287), days600(hz) + 1}) {
      SCOPED_TRACE(testing::Message() << hz << " Hz, " << n << " cycles");
      EXPECT_EQ(sched.cycles(n), ClockRate(hz).time(n));
    }
  }
}

} // namespace
