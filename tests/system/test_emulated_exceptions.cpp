// The emulated core's exception model, checked from inside a small test program (see
// tests/target/core_image.cpp): register state across interrupts that land all over a busy loop,
// with the floating-point state stacked eagerly or lazily and the loop on either stack, the order
// in which handlers run under priorities, PRIMASK and BASEPRI, sleep in WFI, and code in SRAM that
// stores rewrite (SRAM's other stores bypass the emulator's check for that).
#include <gtest/gtest.h>

#include "machine/board.h"
#include "machine/emulated/emulated_core.h"
#include "support/native_board.h"

namespace {

struct TestImage : ::testing::Test {
  NativeBoard board;
  vboard::EmulatedCore core{board};

  void start(uint32_t scenario) {
    board.diag.set_quiet(true);
    board.reset();
    core.load(LEDLIGHT_BIN_DIR "/test-image-core.elf");
    core.poke(core.image().address_of("g_ulScenario"), scenario, 4);
  }
  uint32_t var(const char *name) { return core.word(name); }
};

TEST_F(TestImage, RegistersSurviveInterruptsEverywhere) {
  for (uint32_t scenario : {1u, 2u, 3u}) {
    SCOPED_TRACE(scenario == 1 ? "eager FP stacking" : scenario == 2 ? "lazy FP stacking" : "process stack");
    start(scenario);
    core.run_until([&] { return var("g_ulResult") == 1 || var("g_ulResult") == 2; }, 200 * vboard::kMs);
    EXPECT_EQ(var("g_ulResult"), 1u) << "errors " << var("g_ulErrors") << ", ticks " << var("g_ulTicks");
    EXPECT_EQ(var("g_ulReference"), var("g_ulDisturbed"));
    EXPECT_GT(var("g_ulTicks"), 100u);
    EXPECT_GT(var("g_ulNested"), 25u);
    EXPECT_FALSE(core.fault()) << *core.fault();
  }
}

TEST_F(TestImage, HandlersRunInPriorityOrderUnderTheMasks) {
  start(4);
  ASSERT_TRUE(core.run_until([&] { return var("g_ulResult") == 1; }, 10 * vboard::kMs));
  std::vector<int> log;
  for (uint32_t i = 0; i < var("g_ulLogLen"); ++i) {
    log.push_back(int(core.peek(core.image().address_of("g_ucLog") + i, 1)));
  }
  // Entry n, exit n + 100; thread markers 1-6 between the steps.
  const std::vector<int> expected = {
      16, 18, 118, 116, 17, 117, // 16 and 17 pended together: lowest number first; 18 preempts 16; 17 chained
      1,  2,  16,  116,          // pended under PRIMASK: taken right after CPSIE
      3,  18, 118, 4,   16, 116, // BASEPRI 0x40 lets 18 (0x20) through, holds 16 (0x40) until cleared
      5,  11, 111, 6,            // SVC
  };
  EXPECT_EQ(log, expected);
  EXPECT_EQ(var("g_ulLr18"), 0xFFFFFFF1u); // nested: back to a handler, main stack, no FP frame
  EXPECT_EQ(var("g_ulLr17"), 0xFFFFFFF9u); // chained onto the frame of the thread
  EXPECT_FALSE(core.fault());
}

TEST_F(TestImage, WfiSleepsUntilTheNextInterrupt) {
  start(5);
  ASSERT_TRUE(core.run_until([&] { return var("g_ulResult") == 1; }, 50 * vboard::kMs))
      << core.where() << " " << core.fault().value_or("");
  EXPECT_EQ(var("g_ulTicks"), 10u);
  EXPECT_EQ(var("g_ulNested"), 10u) << "one wake-up per tick";
  // Ten 1 ms ticks at 16 MHz: the sleeping instructions were not executed one by one.
  EXPECT_LT(core.instructions(), 40000u);
  EXPECT_GE(board.sched.now(), 10 * vboard::kMs);
  EXPECT_FALSE(core.fault());
}

TEST_F(TestImage, CodeInSramRunsAsLastWritten) {
  start(6);
  ASSERT_TRUE(core.run_until([&] { return var("g_ulResult") == 1; }, 2 * vboard::kSecond))
      << core.where() << " " << core.fault().value_or("");
  const uint32_t results = core.image().address_of("g_ulRamCodeResults");
  EXPECT_EQ(core.peek(results, 4), 1u);
  EXPECT_EQ(core.peek(results + 4, 4), 2u);
  EXPECT_EQ(core.peek(results + 8, 4), 3u);
  EXPECT_FALSE(core.fault());
}

} // namespace
