// The chip's I/O as the emulated core sees it, from a small register-level program of our own
// (tests/target/io_image.cpp): a GPIO port on the high-performance bus aperture with its pin
// interrupt taken through the vector table, a UART at 2 Mbaud with the high-speed divider and the
// console attached to it, an SSI port in loopback.
#include <gtest/gtest.h>

#include "machine/board.h"
#include "machine/emulated/emulated_core.h"
#include "support/native_board.h"

namespace {

using vboard::kMs;

struct IoImage : ::testing::Test {
  NativeBoard board;
  vboard::EmulatedCore core{board};

  void start(uint32_t scenario) {
    board.reset();
    core.load(LEDLIGHT_BIN_DIR "/test-image-io.elf");
    core.poke(core.image().address_of("g_ulScenario"), scenario, 4);
    ASSERT_TRUE(core.run_until([&] { return var("g_ulResult") == 1 || var("g_ulResult") == 2; }, 10 * kMs));
    ASSERT_EQ(var("g_ulResult"), 1u);
  }
  uint32_t var(const char *name) { return core.word(name); }
  void run_for(vboard::Picos span) { core.run_until([] { return false; }, span); }
};

TEST_F(IoImage, PortOnTheHighPerformanceApertureWithItsInterrupt) {
  start(1);
  EXPECT_TRUE(board.pin({'F', 2}).level());
  EXPECT_TRUE(board.pin({'F', 1}).level()); // PF4 pulled up
  board.gpiof.set_external(4, vboard::Drive::kLow);
  run_for(kMs);
  EXPECT_FALSE(board.pin({'F', 1}).level());
  board.gpiof.set_external(4, vboard::Drive::kNone);
  run_for(kMs);
  EXPECT_TRUE(board.pin({'F', 1}).level());
  EXPECT_EQ(var("g_ulEdges"), 2u); // both edges, each cleared by the handler's read-modify-write
  EXPECT_FALSE(core.fault()) << *core.fault();
  for (const std::string &m : board.diag.messages()) {
    ADD_FAILURE() << m;
  }
}

TEST_F(IoImage, UartAtTwoMegabaudWithTheConsoleOnIt) {
  board.attach_console(3);
  start(2);
  run_for(kMs);
  board.console.type("abc");
  run_for(kMs);
  EXPECT_EQ(board.console.text(), "hi 2M\r\nAbc");
  EXPECT_EQ(board.console.baud(), 2'000'000u);
  EXPECT_FALSE(core.fault()) << *core.fault();
}

TEST_F(IoImage, SsiLoopbackGivesBackItsFrames) {
  start(3);
  EXPECT_FALSE(core.fault()) << *core.fault();
}

} // namespace
