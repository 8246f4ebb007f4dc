// The timers' modes beyond PWM at register level, each against what the datasheet states: wide
// timers' 64-bit and 32-bit counters, counting up, match interrupts, the prescaler, edge count and
// edge time on a CCP pin, the real-time clock, the wait-on-trigger chain, GPTMSYNC and uDMA
// requests.
#include <gtest/gtest.h>

#include "driverlib/hw_gpio.h"
#include "driverlib/hw_ints.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/hw_timer.h"
#include "driverlib/hw_udma.h"
#include "driverlib/sysctl.h"
#include "machine/board.h"
#include "support/native_board.h"

namespace {

using vboard::kMs;
using vboard::kUs;

constexpr uint32_t kOneShot = 0x1, kPeriodic = 0x2, kCapture = 0x3, kCmr = 0x4, kAms = 0x8, kCdir = 0x10,
                   kMie = 0x20, kWot = 0x40, kSnaps = 0x80, kPwmie = 0x200;
constexpr uint32_t kTimeoutA = 0x1, kCapMatchA = 0x2, kCapEventA = 0x4, kRtc = 0x8, kMatchA = 0x10,
                   kTimeoutB = 0x100, kCapEventB = 0x400;

struct TimerModes : ::testing::Test {
  NativeBoard board;
  void SetUp() override {
    for (uint32_t p :
         std::initializer_list<uint32_t>{SYSCTL_PERIPH_TIMER0, SYSCTL_PERIPH_TIMER1, SYSCTL_PERIPH_TIMER2,
                                         SYSCTL_PERIPH_WTIMER0, SYSCTL_PERIPH_GPIOB, SYSCTL_PERIPH_UDMA}) {
      SysCtlPeripheralEnable(p);
    }
  }
  void set(uint32_t base, uint32_t off, uint32_t v) { HWREG(base + off) = v; }
  uint32_t get(uint32_t base, uint32_t off) { return HWREG(base + off); }
  uint64_t cycles(vboard::Picos span) const { return span / board.sched.cycles(1); }
  // PB`pin` handed to its timer (PCTL function 7) as an input, and a level on it from outside.
  void route_pb(int pin) {
    set(GPIO_PORTB_BASE, GPIO_O_AFSEL, get(GPIO_PORTB_BASE, GPIO_O_AFSEL) | (1u << pin));
    set(GPIO_PORTB_BASE, GPIO_O_DEN, get(GPIO_PORTB_BASE, GPIO_O_DEN) | (1u << pin));
    set(GPIO_PORTB_BASE, GPIO_O_PCTL, get(GPIO_PORTB_BASE, GPIO_O_PCTL) | (7u << (4 * pin)));
  }
  void pb(int pin, bool high) {
    board.gpiob.set_external(pin, high ? vboard::Drive::kHigh : vboard::Drive::kLow);
    board.core.idle(1 * kUs);
  }
};

TEST_F(TimerModes, WideTimerResetValuesAndItsSixtyFourBitCounter) {
  for (uint32_t off : {TIMER_O_TAILR, TIMER_O_TBILR, TIMER_O_TAMATCHR, TIMER_O_TBMATCHR, TIMER_O_TAR,
                       TIMER_O_TBR, TIMER_O_TAV, TIMER_O_TBV}) {
    EXPECT_EQ(get(WTIMER0_BASE, off), 0xFFFFFFFFu) << off;
  }
  // 64-bit periodic: TAILR the low word, TBILR the high one; the counter crosses the words.
  set(WTIMER0_BASE, TIMER_O_TAMR, kPeriodic);
  set(WTIMER0_BASE, TIMER_O_TAILR, 1000);
  set(WTIMER0_BASE, TIMER_O_TBILR, 1);
  EXPECT_EQ(get(WTIMER0_BASE, TIMER_O_TAV), 1000u);
  EXPECT_EQ(get(WTIMER0_BASE, TIMER_O_TBV), 1u);
  set(WTIMER0_BASE, TIMER_O_CTL, TIMER_CTL_TAEN);
  vboard::Picos t0 = board.sched.now();
  board.core.idle(1 * kMs);
  uint32_t low = get(WTIMER0_BASE, TIMER_O_TAV);
  uint64_t elapsed = cycles(board.sched.now() - t0);
  uint64_t now = (uint64_t(get(WTIMER0_BASE, TIMER_O_TBV)) << 32) | low;
  EXPECT_EQ(now, (uint64_t(1) << 32) + 1000 - elapsed);
  EXPECT_EQ(get(WTIMER0_BASE, TIMER_O_RIS), 0u);

  // Split: a wide timer's halves are 32 bits with a 16-bit prescaler, a 16/32-bit timer's 16 and 8.
  set(WTIMER0_BASE, TIMER_O_CTL, 0);
  struct {
    uint32_t base, ilr, pr;
  } const split[] = {{WTIMER0_BASE, 0x89ABCDEF, 0x2345}, {TIMER2_BASE, 0xCDEF, 0x45}};
  for (const auto &c : split) {
    set(c.base, TIMER_O_CFG, TIMER_CFG_16_BIT);
    set(c.base, TIMER_O_TAILR, 0x89ABCDEF);
    set(c.base, TIMER_O_TAPR, 0x12345);
    EXPECT_EQ(get(c.base, TIMER_O_TAILR), c.ilr);
    EXPECT_EQ(get(c.base, TIMER_O_TAPR), c.pr);
  }
  EXPECT_TRUE(board.diag.messages().empty());
}

TEST_F(TimerModes, CountingUpAndDownWithMatchAndTimeout) {
  // Timer 2 A, 16-bit, 1,000 clocks a period, match at 400: counting up the match comes 400
  // clocks after the start, counting down 600.
  struct {
    uint32_t mode;
    uint64_t match_after;
  } const table[] = {
      {kPeriodic | kCdir | kMie, 400}, {kPeriodic | kMie, 600}, {kOneShot | kCdir | kMie, 400}};
  for (const auto &c : table) {
    set(TIMER2_BASE, TIMER_O_CTL, 0);
    set(TIMER2_BASE, TIMER_O_ICR, 0xFFFFFFFF);
    set(TIMER2_BASE, TIMER_O_CFG, TIMER_CFG_16_BIT);
    set(TIMER2_BASE, TIMER_O_TAMR, c.mode);
    set(TIMER2_BASE, TIMER_O_TAILR, 999);
    set(TIMER2_BASE, TIMER_O_TAMATCHR, 400);
    bool counts_up = c.mode & kCdir;
    EXPECT_EQ(get(TIMER2_BASE, TIMER_O_TAV), counts_up ? 0u : 999u);
    set(TIMER2_BASE, TIMER_O_CTL, TIMER_CTL_TAEN);
    board.core.idle(board.sched.cycles(c.match_after - 10));
    EXPECT_EQ(get(TIMER2_BASE, TIMER_O_RIS), 0u) << c.mode;
    uint32_t v = get(TIMER2_BASE, TIMER_O_TAV);
    EXPECT_TRUE(counts_up ? v < 400 : v > 400) << c.mode << " " << v;
    board.core.idle(board.sched.cycles(10));
    EXPECT_EQ(get(TIMER2_BASE, TIMER_O_RIS), kMatchA) << c.mode;
    board.core.idle(board.sched.cycles(1000));
    EXPECT_EQ(get(TIMER2_BASE, TIMER_O_RIS), kMatchA | kTimeoutA) << c.mode;
    // One-shot stops at its time-out; periodic goes on.
    EXPECT_EQ(get(TIMER2_BASE, TIMER_O_CTL) & TIMER_CTL_TAEN, (c.mode & 3) == kOneShot ? 0u : 1u) << c.mode;
  }
  // Counting up, the prescaler extends the counter: TnPR 1 and TnILR 0x100 count to 0x1_0100.
  set(TIMER2_BASE, TIMER_O_CTL, 0);
  set(TIMER2_BASE, TIMER_O_ICR, 0xFFFFFFFF);
  set(TIMER2_BASE, TIMER_O_TAMR, kOneShot | kCdir);
  set(TIMER2_BASE, TIMER_O_TAPR, 1);
  set(TIMER2_BASE, TIMER_O_TAILR, 0x100);
  set(TIMER2_BASE, TIMER_O_CTL, TIMER_CTL_TAEN);
  board.core.idle(board.sched.cycles(65700));
  EXPECT_GT(get(TIMER2_BASE, TIMER_O_TAV), 0xFFFFu); // the prescaler's bits above the 16
  EXPECT_EQ(get(TIMER2_BASE, TIMER_O_RIS), 0u);
  board.core.idle(board.sched.cycles(100));
  EXPECT_EQ(get(TIMER2_BASE, TIMER_O_RIS), kTimeoutA);
  // Counting down, it divides: TnPR 1 halves the rate.
  set(TIMER2_BASE, TIMER_O_ICR, 0xFFFFFFFF);
  set(TIMER2_BASE, TIMER_O_TAMR, kPeriodic);
  set(TIMER2_BASE, TIMER_O_TAILR, 999);
  set(TIMER2_BASE, TIMER_O_CTL, TIMER_CTL_TAEN);
  board.core.idle(board.sched.cycles(1990));
  EXPECT_EQ(get(TIMER2_BASE, TIMER_O_RIS), 0u);
  board.core.idle(board.sched.cycles(20));
  EXPECT_EQ(get(TIMER2_BASE, TIMER_O_RIS), kTimeoutA);
}

TEST_F(TimerModes, EdgeCountStopsAtTheMatchCountingDownAndWrapsCountingUp) {
  route_pb(6); // T0CCP0
  pb(6, false);
  set(TIMER0_BASE, TIMER_O_CFG, TIMER_CFG_16_BIT);
  set(TIMER0_BASE, TIMER_O_TAMR, kCapture); // edge count, down
  set(TIMER0_BASE, TIMER_O_TAILR, 10);
  set(TIMER0_BASE, TIMER_O_TAMATCHR, 7);
  set(TIMER0_BASE, TIMER_O_CTL, TIMER_CTL_TAEN); // rising edges
  for (int n = 0; n < 2; ++n) {
    pb(6, true);
    pb(6, false); // a falling edge does not count
  }
  EXPECT_EQ(get(TIMER0_BASE, TIMER_O_TAR), 8u);
  EXPECT_EQ(get(TIMER0_BASE, TIMER_O_RIS), 0u);
  pb(6, true);
  pb(6, false);
  // At the match: the status, the counter reloaded and the timer stopped.
  EXPECT_EQ(get(TIMER0_BASE, TIMER_O_RIS), kCapMatchA);
  EXPECT_EQ(get(TIMER0_BASE, TIMER_O_TAR), 10u);
  EXPECT_EQ(get(TIMER0_BASE, TIMER_O_CTL) & TIMER_CTL_TAEN, 0u);
  pb(6, true);
  pb(6, false);
  EXPECT_EQ(get(TIMER0_BASE, TIMER_O_TAR), 10u);

  // Counting up on both edges: 0 to the match, then from 0 again.
  set(TIMER0_BASE, TIMER_O_ICR, 0xFFFFFFFF);
  set(TIMER0_BASE, TIMER_O_TAMR, kCapture | kCdir);
  set(TIMER0_BASE, TIMER_O_TAILR, 0xFFFF);
  set(TIMER0_BASE, TIMER_O_TAMATCHR, 3);
  set(TIMER0_BASE, TIMER_O_CTL, TIMER_CTL_TAEN | (3u << 2));
  pb(6, true);
  pb(6, false);
  EXPECT_EQ(get(TIMER0_BASE, TIMER_O_TAR), 2u);
  pb(6, true);
  EXPECT_EQ(get(TIMER0_BASE, TIMER_O_RIS), kCapMatchA);
  EXPECT_EQ(get(TIMER0_BASE, TIMER_O_TAR), 0u);
  EXPECT_EQ(get(TIMER0_BASE, TIMER_O_CTL) & TIMER_CTL_TAEN, 1u);

  // Not handed to the timer, the pin's edges do not count.
  set(GPIO_PORTB_BASE, GPIO_O_AFSEL, 0);
  pb(6, false);
  pb(6, true);
  EXPECT_EQ(get(TIMER0_BASE, TIMER_O_TAR), 0u);
}

TEST_F(TimerModes, EdgeTimeLatchesTheFreeRunningCounterOnTheChosenEdge) {
  route_pb(7); // T0CCP1
  pb(7, true);
  set(TIMER0_BASE, TIMER_O_CFG, TIMER_CFG_16_BIT);
  set(TIMER0_BASE, TIMER_O_TBMR, kCapture | kCmr);
  set(TIMER0_BASE, TIMER_O_TBILR, 0xFFFF);
  set(TIMER0_BASE, TIMER_O_IMR, TIMER_IMR_CBEIM);
  set(TIMER0_BASE, TIMER_O_CTL, TIMER_CTL_TBEN | (1u << 10)); // falling edges
  vboard::Picos start = board.sched.now();
  board.core.idle(100 * kUs);
  pb(7, false);
  uint64_t at_edge = cycles(board.sched.now() - start) - cycles(1 * kUs);
  uint32_t latched = get(TIMER0_BASE, TIMER_O_TBR);
  EXPECT_EQ(get(TIMER0_BASE, TIMER_O_MIS), kCapEventB);
  EXPECT_TRUE(board.timer0.irq_b.level());
  EXPECT_EQ(latched, 0xFFFF - at_edge);
  // TnR holds while the counter (TnV) runs on.
  board.core.idle(50 * kUs);
  EXPECT_EQ(get(TIMER0_BASE, TIMER_O_TBR), latched);
  EXPECT_LT(get(TIMER0_BASE, TIMER_O_TBV), latched);
  set(TIMER0_BASE, TIMER_O_ICR, kCapEventB);
  pb(7, true); // a rising edge: nothing
  EXPECT_EQ(get(TIMER0_BASE, TIMER_O_RIS), 0u);
}

TEST_F(TimerModes, RealTimeClockCountsSecondsOfItsPinClockAndMatches) {
  set(TIMER1_BASE, TIMER_O_CFG, TIMER_CFG_32_BIT_RTC);
  set(TIMER1_BASE, TIMER_O_TAMATCHR, 3);
  set(TIMER1_BASE, TIMER_O_IMR, TIMER_IMR_RTCIM);
  set(TIMER1_BASE, TIMER_O_CTL, TIMER_CTL_TAEN);
  // No clock on the pin, as on the board: it stands still, and says why.
  board.core.idle(1500 * kMs);
  EXPECT_EQ(get(TIMER1_BASE, TIMER_O_TAR), 0u);
  ASSERT_FALSE(board.diag.messages().empty());
  EXPECT_NE(board.diag.messages().back().find("32.768 kHz"), std::string::npos);
  board.timer1.set_rtc_clock_hz(32768);
  board.core.idle(2500 * kMs);
  EXPECT_EQ(get(TIMER1_BASE, TIMER_O_TAR), 2u);
  EXPECT_FALSE(board.timer1.irq_a.level());
  board.core.idle(600 * kMs);
  EXPECT_EQ(get(TIMER1_BASE, TIMER_O_TAV), 3u);
  EXPECT_EQ(get(TIMER1_BASE, TIMER_O_MIS), kRtc);
  EXPECT_TRUE(board.timer1.irq_a.level());
}

TEST_F(TimerModes, WaitOnTriggerStartsWithThePreviousTimersTimeout) {
  // Timer 0: A periodic 1,000 clocks, B one-shot 3,000 clocks waiting on A; timer 1 A waits on
  // timer 0 B, the previous link of the chain.
  set(TIMER0_BASE, TIMER_O_CFG, TIMER_CFG_16_BIT);
  set(TIMER0_BASE, TIMER_O_TAMR, kPeriodic);
  set(TIMER0_BASE, TIMER_O_TAILR, 999);
  set(TIMER0_BASE, TIMER_O_TBMR, kOneShot | kWot);
  set(TIMER0_BASE, TIMER_O_TBILR, 2999);
  set(TIMER1_BASE, TIMER_O_TAMR, kOneShot | kWot);
  set(TIMER1_BASE, TIMER_O_TAILR, 499);
  set(TIMER1_BASE, TIMER_O_CTL, TIMER_CTL_TAEN);
  set(TIMER0_BASE, TIMER_O_CTL, TIMER_CTL_TBEN);
  board.core.idle(board.sched.cycles(5000));
  EXPECT_EQ(get(TIMER0_BASE, TIMER_O_TBV), 2999u); // waiting: A is not running
  set(TIMER0_BASE, TIMER_O_CTL, TIMER_CTL_TAEN | TIMER_CTL_TBEN);
  board.core.idle(board.sched.cycles(3990)); // A times out at 1,000, B runs 3,000 after it
  EXPECT_EQ(get(TIMER0_BASE, TIMER_O_RIS) & kTimeoutB, 0u);
  EXPECT_EQ(get(TIMER1_BASE, TIMER_O_TAV), 499u);
  board.core.idle(board.sched.cycles(20));
  EXPECT_EQ(get(TIMER0_BASE, TIMER_O_RIS) & kTimeoutB, kTimeoutB);
  EXPECT_LT(get(TIMER1_BASE, TIMER_O_TAV), 499u);
  board.core.idle(board.sched.cycles(500));
  EXPECT_EQ(get(TIMER1_BASE, TIMER_O_RIS), kTimeoutA);
}

TEST_F(TimerModes, SnapshotSyncAndPwmEdgeInterrupt) {
  // GPTMSYNC: a time-out of the timers named, at once.
  set(TIMER1_BASE, TIMER_O_CFG, TIMER_CFG_16_BIT);
  set(TIMER1_BASE, TIMER_O_TAMR, kPeriodic | kSnaps);
  set(TIMER1_BASE, TIMER_O_TBMR, kPeriodic);
  set(TIMER1_BASE, TIMER_O_TAILR, 50000);
  set(TIMER1_BASE, TIMER_O_TBILR, 50000);
  set(TIMER1_BASE, TIMER_O_CTL, TIMER_CTL_TAEN | TIMER_CTL_TBEN);
  board.core.idle(1 * kMs);
  set(TIMER0_BASE, TIMER_O_SYNC, 0x3u << 2); // timer 1, both halves
  EXPECT_EQ(get(TIMER1_BASE, TIMER_O_RIS), kTimeoutA | kTimeoutB);
  EXPECT_GT(get(TIMER1_BASE, TIMER_O_TBV), 49000u);
  // Snapshot: TnR keeps the counter at the time-out while TnV runs.
  board.core.idle(100 * kUs);
  EXPECT_EQ(get(TIMER1_BASE, TIMER_O_TAR), 0u);
  EXPECT_NE(get(TIMER1_BASE, TIMER_O_TAV), 0u);

  // PWM with its edge interrupt on the output's falling edge (not inverted: at the match).
  set(TIMER2_BASE, TIMER_O_CFG, TIMER_CFG_16_BIT);
  set(TIMER2_BASE, TIMER_O_TAMR, kPeriodic | kAms | kPwmie);
  set(TIMER2_BASE, TIMER_O_TAILR, 999);
  set(TIMER2_BASE, TIMER_O_TAMATCHR, 300);
  set(TIMER2_BASE, TIMER_O_IMR, TIMER_IMR_CAEIM);
  set(TIMER2_BASE, TIMER_O_CTL, TIMER_CTL_TAEN | (1u << 2));
  board.core.idle(board.sched.cycles(690));
  EXPECT_EQ(get(TIMER2_BASE, TIMER_O_RIS), 0u);
  board.core.idle(board.sched.cycles(20));
  EXPECT_EQ(get(TIMER2_BASE, TIMER_O_RIS), kCapEventA);
  EXPECT_TRUE(board.timer2.irq_a.level());
}

// A periodic time-out requests uDMA channel 18 (timer 0 A under encoding 0): each request moves
// one arbitration unit (one word, memory to memory) of a basic transfer.
alignas(1024) uint32_t g_table[256];
uint32_t g_src[4] = {0x11, 0x22, 0x33, 0x44};
uint32_t g_dst[4];

TEST_F(TimerModes, TimeoutsRequestTheirDmaChannel) {
  constexpr int kCh = 18;
  // Primary control structure: end pointers, basic mode, 32-bit items, increments, 4 items,
  // arbitration after each.
  g_table[kCh * 4 + 0] = uint32_t(reinterpret_cast<uintptr_t>(&g_src[3]));
  g_table[kCh * 4 + 1] = uint32_t(reinterpret_cast<uintptr_t>(&g_dst[3]));
  g_table[kCh * 4 + 2] = (2u << 30) | (2u << 28) | (2u << 26) | (2u << 24) | (0u << 14) | (3u << 4) | 1u;
  set(UDMA_BASE, UDMA_CFG - UDMA_BASE, 1);
  set(UDMA_BASE, UDMA_CTLBASE - UDMA_BASE, uint32_t(reinterpret_cast<uintptr_t>(g_table)));
  set(UDMA_BASE, UDMA_ENASET - UDMA_BASE, 1u << kCh);

  set(TIMER0_BASE, TIMER_O_TAMR, kPeriodic);
  set(TIMER0_BASE, TIMER_O_TAILR, 999);
  set(TIMER0_BASE, TIMER_O_CTL, TIMER_CTL_TAEN);
  board.core.idle(board.sched.cycles(2500));
  EXPECT_EQ(g_dst[0], 0x11u);
  EXPECT_EQ(g_dst[1], 0x22u);
  EXPECT_EQ(g_dst[2], 0u);
  board.core.idle(board.sched.cycles(2000));
  EXPECT_EQ(g_dst[3], 0x44u);
  // The channel's completion shows on the timer's interrupt line.
  EXPECT_TRUE(board.timer0.irq_a.level());
}

} // namespace
