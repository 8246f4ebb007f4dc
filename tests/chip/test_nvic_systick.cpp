// SysTick, NVIC and the native core: expiries at the programmed period, interrupts taken through the
// vector table, masking, priorities.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "driverlib/hw_ints.h"
#include "driverlib/hw_nvic.h"
#include "driverlib/interrupt.h"
#include "driverlib/systick.h"
#include "machine/board.h"
#include "support/native_board.h"

namespace {

std::vector<std::pair<int, vboard::Picos>> g_taken;
vboard::Scheduler *g_sched = nullptr;

void OnSysTick() { g_taken.push_back({15, g_sched->now()}); }

struct Fixture : ::testing::Test {
  NativeBoard board;
  vboard::Handler vectors[NUM_INTERRUPTS] = {};
  void SetUp() override {
    g_taken.clear();
    g_sched = &board.sched;
    vectors[FAULT_SYSTICK] = OnSysTick;
    board.core.set_vectors(vectors, NUM_INTERRUPTS);
  }
};

// Starts SysTick at 1 ms (16,000 clocks at 16 MHz) and checks ten expiries a period apart.
void ExpectTenExpiriesAMillisecondApart(NativeBoard &board) {
  SysTickPeriodSet(16000);
  SysTickIntEnable();
  SysTickEnable();
  vboard::Picos start = board.sched.now();
  board.core.idle(10 * vboard::kMs + 500 * vboard::kUs);
  ASSERT_EQ(g_taken.size(), 10u);
  for (size_t i = 0; i < g_taken.size(); ++i) {
    // Started one access after `start`; each expiry RELOAD + 1 = 16000 clocks later.
    EXPECT_NEAR(double(g_taken[i].second - start), double((i + 1) * vboard::kMs), 1000.0) << i;
  }
}

TEST_F(Fixture, SysTickExpiresEveryPeriodAtTheResetClock) {
  ExpectTenExpiriesAMillisecondApart(board);
  EXPECT_EQ(HWREG(NVIC_ST_RELOAD), 15999u);
}

TEST_F(Fixture, SysTickKeepsItsPeriodAfter500Days) {
  // Past the 32-bit tick wrap at 100 ticks a second, and past 2^64 picoseconds (about 213 days).
  const vboard::Picos days500 = vboard::Picos(500 * 86400) * vboard::kSecond;
  board.sched.advance_to(days500);
  ASSERT_EQ(double(board.sched.now()), double(days500));
  ExpectTenExpiriesAMillisecondApart(board);
  EXPECT_GE(double(board.sched.now() / vboard::kSecond), 500.0 * 86400);
}

TEST_F(Fixture, MaskedSysTickWaitsForUnmask) {
  SysTickPeriodSet(16000);
  SysTickIntEnable();
  SysTickEnable();
  EXPECT_FALSE(IntMasterDisable());
  board.core.idle(3 * vboard::kMs);
  EXPECT_TRUE(g_taken.empty());
  EXPECT_TRUE(IntMasterEnable()); // was masked
  EXPECT_EQ(g_taken.size(), 1u);  // taken once: pending is a single bit
}

TEST_F(Fixture, PriorityKeepsOnlyTheImplementedBits) {
  IntPrioritySet(INT_SSI2, 1);
  EXPECT_EQ(IntPriorityGet(INT_SSI2), 0);
  IntPrioritySet(INT_SSI2, 0xE5);
  EXPECT_EQ(IntPriorityGet(INT_SSI2), 0xE0);
  IntPrioritySet(FAULT_SYSTICK, 0x40);
  EXPECT_EQ(HWREG(NVIC_SYS_PRI3) >> 24, 0x40u);
}

TEST_F(Fixture, UnmappedAccessIsABusFaultNamingTheAddress) {
  board.diag.set_quiet(true);
  // No hard-fault handler in this table: the processor locks up until the run's end.
  EXPECT_FALSE(board.core.run([] { (void)(uint32_t)HWREG(0x40070000); }, vboard::kMs));
  ASSERT_TRUE(board.core.fault().has_value());
  EXPECT_NE(board.core.fault()->find("read from 0x40070000"), std::string::npos) << *board.core.fault();
}

TEST_F(Fixture, LockedUpProcessorStillCallsTheHookSoARunCanBeStopped) {
  board.diag.set_quiet(true);
  SysTickPeriodSet(16000);
  SysTickEnable();
  struct Stop {};
  vboard::Picos stopped_at = 0;
  board.core.set_hook([&] {
    if (board.core.fault() && board.sched.now() >= 5 * vboard::kMs) {
      stopped_at = board.sched.now();
      throw Stop{};
    }
  });
  // No hard-fault handler: the bus fault locks the processor up; a stop must still get through
  // before the end of a long run.
  EXPECT_THROW(board.core.run([] { (void)(uint32_t)HWREG(0x40070000); }, 1000 * vboard::kSecond), Stop);
  EXPECT_LT(stopped_at, 6 * vboard::kMs);
}

// The exception the processor takes, worked out from the register state alone: enabled, pending,
// not active, of higher priority than every active one (and negative while PRIMASK is set); the
// lowest number among equals.
int Expected(const vboard::Nvic &nvic, bool primask) {
  int exec = vboard::Nvic::kThreadPriority;
  for (int e = 1; e < vboard::Nvic::kExceptions; ++e) {
    if (nvic.active(e)) {
      exec = std::min(exec, nvic.priority(e));
    }
  }
  int best = 0, best_prio = exec;
  for (int e = 2; e < vboard::Nvic::kExceptions; ++e) {
    int p = nvic.priority(e);
    if (nvic.pending(e) && nvic.enabled(e) && !nvic.active(e) && !(primask && p >= 0) && p < best_prio) {
      best = e;
      best_prio = p;
    }
  }
  return best;
}

// The answer the controller keeps between changes is the one the register state gives after every
// kind of change: lines, pulses, register writes, priorities, entry and return, nested.
TEST(Nvic, NextExceptionFollowsEveryChangeOfPendingEnableActiveAndPriority) {
  vboard::Diagnostics diag;
  vboard::Nvic nvic(diag);
  std::mt19937 rng(7);
  // A few interrupts in two register words, the system handlers, and NMI.
  const int irqs[] = {2, 11, 14, 15, 16, 17, 21, 23, 44, 47, 48, 63, 64, 79, 80, 154};
  auto any = [&] { return irqs[rng() % std::size(irqs)]; };
  for (int step = 0; step < 5000; ++step) {
    int e = any();
    switch (rng() % 10) {
    case 0:
      nvic.set_line(e, rng() % 2 != 0);
      break;
    case 1:
      nvic.set_pending(e);
      break;
    case 2:
      nvic.clear_pending(e);
      break;
    case 3:
      if (e >= vboard::Nvic::kFirstIrq) {
        // Set / clear enable, set / clear pending: the one bit, or it with a few others.
        uint32_t n = uint32_t(e - vboard::Nvic::kFirstIrq);
        uint32_t bits = (1u << (n % 32)) | (rng() % 2 ? uint32_t(rng() & rng()) : 0);
        uint32_t group = 0x080 * uint32_t(rng() % 4), word = 4 * (n / 32);
        nvic.write(group + word, bits, 4);
      }
      break;
    case 4:
      nvic.set_priority_byte(e, uint8_t(rng()));
      break;
    case 5:
    case 6:
      if (int next = nvic.next_to_take(rng() % 2 != 0); next != 0) {
        nvic.activate(next);
      }
      break;
    case 7:
      if (nvic.current() != 0) {
        nvic.deactivate(nvic.current());
      }
      break;
    default:
      break;
    }
    for (bool primask : {false, true}) {
      ASSERT_EQ(nvic.next_to_take(primask), Expected(nvic, primask)) << "step " << step;
    }
  }
}

} // namespace
