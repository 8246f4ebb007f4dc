// SysTick, NVIC and the native core: expiries at the programmed period, interrupts taken through the
// vector table, masking, priorities.
#include <gtest/gtest.h>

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

} // namespace
