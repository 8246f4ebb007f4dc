// General-purpose timers at register level: reset values, the 16/32-bit register split, counters
// that follow virtual time, PWM duty, time-out interrupts and the traced CCP edges.
#include <gtest/gtest.h>

#include <vector>

#include "driverlib/hw_ints.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/hw_timer.h"
#include "driverlib/interrupt.h"
#include "driverlib/sysctl.h"
#include "driverlib/timer.h"
#include "machine/board.h"
#include "support/native_board.h"

namespace {

using vboard::Timer;

int g_timeouts = 0;
void OnTimer0A() {
  ++g_timeouts;
  HWREG(TIMER0_BASE + TIMER_O_ICR) = TIMER_ICR_TATOCINT;
}

struct TimerTest : ::testing::Test {
  NativeBoard board;
  vboard::Handler vectors[NUM_INTERRUPTS] = {};
  void SetUp() override {
    g_timeouts = 0;
    vectors[INT_TIMER0A] = OnTimer0A;
    board.core.set_vectors(vectors, NUM_INTERRUPTS);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_TIMER0);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_TIMER1);
  }
  // Timer 0 half B as the board's LED channels use it: 16-bit PWM from `load`.
  void pwm_b(uint32_t load, uint32_t match, bool inverted) {
    HWREG(TIMER0_BASE + TIMER_O_CFG) = TIMER_CFG_16_BIT;
    HWREG(TIMER0_BASE + TIMER_O_TBMR) = TIMER_TBMR_TBAMS | TIMER_TBMR_TBMR_PERIOD;
    HWREG(TIMER0_BASE + TIMER_O_TBILR) = load;
    TimerMatchSet(TIMER0_BASE, TIMER_B, match);
    TimerControlLevel(TIMER0_BASE, TIMER_B, inverted);
    TimerEnable(TIMER0_BASE, TIMER_B);
  }
  uint64_t cycles(vboard::Picos span) const { return span / board.sched.cycles(1); }
};

TEST_F(TimerTest, RegistersHoldTheirResetValues) {
  struct {
    uint32_t offset;
    uint32_t value;
  } const table[] = {
      {TIMER_O_CFG, 0},           {TIMER_O_TAMR, 0},
      {TIMER_O_TBMR, 0},          {TIMER_O_CTL, 0},
      {TIMER_O_IMR, 0},           {TIMER_O_RIS, 0},
      {TIMER_O_MIS, 0},           {TIMER_O_TAILR, 0xFFFFFFFF},
      {TIMER_O_TBILR, 0xFFFF},    {TIMER_O_TAMATCHR, 0xFFFFFFFF},
      {TIMER_O_TBMATCHR, 0xFFFF}, {TIMER_O_TAPR, 0},
      {TIMER_O_TBPR, 0},          {TIMER_O_TAPMR, 0},
      {TIMER_O_TBPMR, 0},         {TIMER_O_TAR, 0xFFFFFFFF},
      {TIMER_O_TBR, 0xFFFF},      {TIMER_O_TAV, 0xFFFFFFFF},
      {TIMER_O_TBV, 0xFFFF},
  };
  for (uint32_t base : {TIMER0_BASE, TIMER1_BASE}) {
    for (const auto &r : table) {
      EXPECT_EQ(HWREG(base + r.offset), r.value) << std::hex << base << " +" << r.offset;
    }
  }
  EXPECT_TRUE(board.diag.messages().empty());
}

TEST_F(TimerTest, LoadAndMatchSplitIntoHalvesIn16BitMode) {
  // 32-bit mode: timer A's upper half is timer B's register.
  HWREG(TIMER1_BASE + TIMER_O_TAILR) = 0x12345678;
  EXPECT_EQ(HWREG(TIMER1_BASE + TIMER_O_TBILR), 0x1234u);
  // 16-bit mode: each half its own 16 bits; A's upper half reads 0 and leaves B alone.
  HWREG(TIMER1_BASE + TIMER_O_CFG) = TIMER_CFG_16_BIT;
  HWREG(TIMER1_BASE + TIMER_O_TAILR) = 0xABCDEF01;
  HWREG(TIMER1_BASE + TIMER_O_TAMATCHR) = 0x0000BEEF;
  TimerMatchSet(TIMER1_BASE, TIMER_B, 0x1111);
  EXPECT_EQ(HWREG(TIMER1_BASE + TIMER_O_TAILR), 0xEF01u);
  EXPECT_EQ(HWREG(TIMER1_BASE + TIMER_O_TBILR), 0x1234u);
  EXPECT_EQ(TimerMatchGet(TIMER1_BASE, TIMER_A), 0xBEEFu);
  EXPECT_EQ(TimerMatchGet(TIMER1_BASE, TIMER_B), 0x1111u);
  // Enable and disable act on the chosen halves only; reserved CTL bits stay 0.
  TimerEnable(TIMER1_BASE, TIMER_B);
  EXPECT_EQ(HWREG(TIMER1_BASE + TIMER_O_CTL), uint32_t(TIMER_CTL_TBEN));
  TimerEnable(TIMER1_BASE, TIMER_BOTH);
  TimerDisable(TIMER1_BASE, TIMER_A);
  EXPECT_EQ(HWREG(TIMER1_BASE + TIMER_O_CTL), uint32_t(TIMER_CTL_TBEN));
  HWREG(TIMER1_BASE + TIMER_O_CTL) = 0xFFFFFFFF;
  EXPECT_EQ(HWREG(TIMER1_BASE + TIMER_O_CTL), 0x6F7Fu);
}

TEST_F(TimerTest, PwmCounterRunsDownFromTheLoadValueAtTheSystemClock) {
  pwm_b(0xFFFF, 0x8000, true);
  uint32_t first = HWREG(TIMER0_BASE + TIMER_O_TBR);
  vboard::Picos t0 = board.sched.now();
  board.core.idle(1 * vboard::kMs); // 16,000 clocks at the reset clock
  uint32_t second = HWREG(TIMER0_BASE + TIMER_O_TBR);
  uint64_t elapsed = cycles(board.sched.now() - t0);
  EXPECT_EQ(first - second, elapsed);
  // A whole period is 65,536 clocks: 5 ms later the counter has wrapped and stands where it
  // would after 80,000 - 65,536 clocks.
  board.core.idle(4 * vboard::kMs);
  uint32_t third = HWREG(TIMER0_BASE + TIMER_O_TBV);
  elapsed = cycles(board.sched.now() - t0);
  EXPECT_EQ((uint64_t(first) + 65536 - third) % 65536, elapsed % 65536);
  // Stopped, the counter holds.
  TimerDisable(TIMER0_BASE, TIMER_B);
  uint32_t held = HWREG(TIMER0_BASE + TIMER_O_TBR);
  board.core.idle(1 * vboard::kMs);
  EXPECT_EQ(HWREG(TIMER0_BASE + TIMER_O_TBR), held);
}

TEST_F(TimerTest, PwmDutyFollowsMatchLoadAndInversion) {
  struct {
    uint32_t load, match;
    bool inverted;
    double duty;
  } const table[] = {
      {0xFFFF, 0, true, 0.0},      // inverted: high while the counter is below the match
      {0xFFFF, 0x8000, true, 0.5}, //
      {0xFFFF, 0xFFFF, true, 65535.0 / 65536},
      {0xFFFF, 0x4000, false, 0.75}, // not inverted: the complement
      {0xFFFF, 0, false, 1.0},       //
      {0x7FFF, 0xFFFF, true, 1.0},   // a match beyond the load value: always below it
      {0x00FF, 0x0040, true, 0.25},  // a shorter period
  };
  for (const auto &c : table) {
    pwm_b(c.load, c.match, c.inverted);
    EXPECT_DOUBLE_EQ(board.timer0.duty(Timer::Half::kB), c.duty) << c.load << " " << c.match;
    EXPECT_EQ(board.timer0.duty(Timer::Half::kA), 0.0); // half A not running
    TimerDisable(TIMER0_BASE, TIMER_B);
    EXPECT_EQ(board.timer0.duty(Timer::Half::kB), 0.0); // stopped: output low
  }
  // The prescaler extends a PWM counter to 24 bits: load 0x1FFFF, match 0x10000 is half.
  HWREG(TIMER0_BASE + TIMER_O_TBPR) = 1;
  HWREG(TIMER0_BASE + TIMER_O_TBPMR) = 1;
  pwm_b(0xFFFF, 0, true);
  EXPECT_DOUBLE_EQ(board.timer0.duty(Timer::Half::kB), 0.5);
  // Not in PWM mode: no PWM output.
  HWREG(TIMER0_BASE + TIMER_O_TBMR) = TIMER_TBMR_TBMR_PERIOD;
  EXPECT_EQ(board.timer0.duty(Timer::Half::kB), 0.0);
}

TEST_F(TimerTest, PeriodicTimeoutInterruptsAndOneShotStops) {
  // 32-bit periodic, 1,600 clocks = 100 us at 16 MHz.
  TimerConfigure(TIMER0_BASE, TIMER_CFG_PERIODIC);
  TimerLoadSet(TIMER0_BASE, TIMER_A, 1599);
  HWREG(TIMER0_BASE + TIMER_O_IMR) = TIMER_IMR_TATOIM;
  IntEnable(INT_TIMER0A);
  TimerEnable(TIMER0_BASE, TIMER_A);
  board.core.idle(1 * vboard::kMs + 50 * vboard::kUs);
  EXPECT_EQ(g_timeouts, 10);

  // Masked, the time-out is latched in RIS, not in MIS, and cleared by writing one to ICR.
  HWREG(TIMER0_BASE + TIMER_O_IMR) = 0;
  board.core.idle(200 * vboard::kUs);
  EXPECT_EQ(HWREG(TIMER0_BASE + TIMER_O_RIS), uint32_t(TIMER_RIS_TATORIS));
  EXPECT_EQ(HWREG(TIMER0_BASE + TIMER_O_MIS), 0u);
  HWREG(TIMER0_BASE + TIMER_O_ICR) = TIMER_ICR_TATOCINT;
  EXPECT_EQ(HWREG(TIMER0_BASE + TIMER_O_RIS), 0u);
  EXPECT_EQ(g_timeouts, 10);

  // One-shot: one time-out, then the timer clears its enable bit.
  TimerConfigure(TIMER0_BASE, TIMER_CFG_ONE_SHOT);
  TimerLoadSet(TIMER0_BASE, TIMER_A, 1599);
  HWREG(TIMER0_BASE + TIMER_O_IMR) = TIMER_IMR_TATOIM;
  TimerEnable(TIMER0_BASE, TIMER_A);
  board.core.idle(1 * vboard::kMs);
  EXPECT_EQ(g_timeouts, 11);
  EXPECT_EQ(HWREG(TIMER0_BASE + TIMER_O_CTL) & TIMER_CTL_TAEN, 0u);
}

TEST_F(TimerTest, TracedEdgesMatchTheDutyWithOneEventPerPeriod) {
  std::vector<std::pair<bool, vboard::Picos>> edges;
  board.timer0.ccp_b.connect([&](const vboard::Edge *e, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      edges.push_back({e[i].level, e[i].when});
    }
  });
  board.timer0.ccp_b.demand();
  pwm_b(0x03FF, 0x0100, true); // 1,024 clocks per period, high for 256 of them
  vboard::Picos period = board.sched.cycles(1024);
  board.core.idle(10 * period);
  ASSERT_GE(edges.size(), 16u);
  // Rising and falling in turn; every high lasts 256 clocks and every period 1,024.
  for (size_t i = 1; i < edges.size(); ++i) {
    EXPECT_NE(edges[i].first, edges[i - 1].first) << i;
    EXPECT_GE(edges[i].second, edges[i - 1].second) << i;
  }
  for (size_t i = 0; i + 2 < edges.size(); ++i) {
    if (edges[i].first) {
      EXPECT_EQ(edges[i + 1].second - edges[i].second, board.sched.cycles(256)) << i;
      EXPECT_EQ(edges[i + 2].second - edges[i].second, period) << i;
    }
  }
  // Stopping the timer drops the output.
  TimerDisable(TIMER0_BASE, TIMER_B);
  board.core.idle(2 * period);
  EXPECT_FALSE(edges.back().first);
}

} // namespace
