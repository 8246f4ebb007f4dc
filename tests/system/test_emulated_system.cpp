// The system side of the chip as a register-level program sees it on the emulated core (see
// tests/target/system_image.cpp): a system reset request and the watchdog reset the chip, and what
// survives a reset does; the PLL set up through RCC2 locks with MOSCDIS left set; CYCCNT counts the
// processor's cycles; ITM's ports reach their sink; an access to a peripheral the board leaves out
// stops the run naming it and the instruction; and vboard --flash-file keeps flash and EEPROM from
// run to run, --itm writes out what the ports carry.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "machine/board.h"
#include "machine/emulated/emulated_core.h"
#include "support/native_board.h"
#include "support/vboard_run.h"

namespace {

using vboard::kMs;
using vboard::SysCtl;

constexpr const char *kImage = LEDLIGHT_BIN_DIR "/test-image-system.elf";

struct SystemImage : ::testing::Test {
  NativeBoard board;
  vboard::EmulatedCore core{board};

  void start(uint32_t scenario) {
    board.diag.set_quiet(true);
    board.reset();
    core.load(kImage);
    core.poke(core.image().address_of("g_ulScenario"), scenario, 4);
    core.poke(core.image().address_of("g_ulBoots"), 0, 4);
  }
  uint32_t var(const char *name) { return core.word(name); }
  uint32_t resc(int boot) { return core.peek(core.image().address_of("g_ulResc") + 4 * boot, 4); }
  bool run_to_done(vboard::Picos limit) {
    return core.run_until([&] { return var("g_ulDone") == 1; }, limit);
  }
};

// A reset request restarts the firmware from its reset vector with RESC saying why; SRAM, the
// hibernation memory, flash and EEPROM keep what the first boot put there.
TEST_F(SystemImage, ResetRequestRestartsWithWhatSurvivesAReset) {
  start(1);
  ASSERT_TRUE(run_to_done(50 * kMs));
  EXPECT_FALSE(core.fault()) << *core.fault();
  EXPECT_EQ(var("g_ulBoots"), 2u);
  EXPECT_EQ(resc(0), SysCtl::kRescPor);
  EXPECT_EQ(resc(1), SysCtl::kRescSw); // the first boot cleared the power-on cause
  EXPECT_EQ(var("g_ulHibWord"), 0xCAFE0001u);
  EXPECT_EQ(var("g_ulFlashWord"), 0x12345678u);
  EXPECT_EQ(var("g_ulEepromWord"), 0xBEEF0007u);

  // A power-on reset clears the hibernation memory; flash and EEPROM keep their contents.
  board.reset();
  EXPECT_EQ(board.bus.read(0x400FE05C, 4), SysCtl::kRescPor);
  board.bus.write(0x400FE614, 1, 4);
  EXPECT_EQ(board.bus.read(0x400FC030, 4), 0u);
  EXPECT_EQ(core.peek(0x3F000, 4), 0x12345678u);
}

// Watchdog 0 never fed: its interrupt at the first time-out (1 ms), the reset at the second.
TEST_F(SystemImage, UnfedWatchdogInterruptsThenResets) {
  start(2);
  vboard::Picos t0 = board.sched.now();
  ASSERT_TRUE(core.run_until([&] { return var("g_ulBoots") == 2; }, 10 * kMs));
  vboard::Picos took = board.sched.now() - t0;
  EXPECT_GE(took, 2 * kMs);
  EXPECT_LT(took, 2 * kMs + 100 * vboard::kUs);
  EXPECT_GT(var("g_ulWatchdogEntries"), 0u);
  ASSERT_TRUE(run_to_done(1 * kMs));
  EXPECT_EQ(resc(1), SysCtl::kRescWdt0);
  EXPECT_FALSE(core.fault());
}

// The PLL locks and the processor runs at 80 MHz although RCC's MOSCDIS was never cleared; CYCCNT
// counts one SysTick period of 80000 cycles as 80000 (within the last block's instructions); ITM
// carries port 0's bytes and port 5's word.
TEST_F(SystemImage, PllThroughRcc2CycleCounterAndItm) {
  std::vector<std::tuple<int, uint32_t, unsigned>> itm;
  board.itm.set_sink([&](int port, uint32_t v, unsigned size) { itm.emplace_back(port, v, size); });
  start(3);
  ASSERT_TRUE(run_to_done(20 * kMs));
  EXPECT_EQ(board.sched.cpu_hz(), 80'000'000u);
  EXPECT_EQ(board.sysctl.system_clock_hz(), 80'000'000u);
  EXPECT_NEAR(double(var("g_ulCycles")), 80000.0, 16.0);
  std::vector<std::tuple<int, uint32_t, unsigned>> want = {
      {0, 'h', 1}, {0, 'i', 1}, {0, '\n', 1}, {5, 0x00C0FFEE, 4}};
  EXPECT_EQ(itm, want);
  EXPECT_FALSE(core.fault());
}

// Hibernation cuts the processor's power: nothing runs until the RTC match one second on, whose
// wake starts the firmware as a power-on does; the hibernation memory and the clock go on.
TEST_F(SystemImage, HibernationUntilTheRtcMatchThenPowerOn) {
  start(5);
  ASSERT_TRUE(core.run_until([&] { return var("g_ulBoots") == 2; }, 2 * vboard::kSecond));
  EXPECT_NEAR(double(board.sched.now()) / 1e12, 1.0, 0.01);
  EXPECT_LT(var("g_ulAfterHibernate"), 2u); // the loop after HIBREQ did not run on
  ASSERT_TRUE(run_to_done(1 * kMs));
  EXPECT_EQ(resc(1), SysCtl::kRescPor);
  EXPECT_EQ(var("g_ulHibWord"), 0x5EEDu);
  EXPECT_EQ(var("g_ulHibSeconds"), 1u);
  EXPECT_EQ(var("g_ulHibRis") & 1, 1u); // RTCALT0: the cause of the wake
  EXPECT_FALSE(core.fault());
}

// An access to the USB controller ends the run with one line: the peripheral, the register and the
// instruction that made it (within the function that reads it).
TEST_F(SystemImage, NotModelledPeripheralStopsTheRunNamingTheInstruction) {
  start(4);
  std::string what;
  try {
    core.run(5 * kMs);
  } catch (const std::runtime_error &e) {
    what = e.what();
  }
  EXPECT_NE(what.find("USB0: read of the register at 0x40050000"), std::string::npos) << what;
  EXPECT_NE(what.find("(TouchUsb)"), std::string::npos) << what;
  uint32_t fn = core.image().address_of("TouchUsb") & ~1u;
  size_t at = what.find("instruction at 0x");
  ASSERT_NE(at, std::string::npos) << what;
  uint32_t pc = uint32_t(std::stoul(what.substr(at + 17, 8), nullptr, 16));
  EXPECT_GE(pc, fn);
  EXPECT_LT(pc, fn + 32);
}

struct FlashFileRuns : vboard_run::Fixture {};

// Each run programs the next flash word and counts up in the EEPROM; the file carries both on to
// the next run, and a file of the wrong size is refused.
TEST_F(FlashFileRuns, FlashAndEepromKeptFromRunToRun) {
  std::string file = dir + "/chip.flash";
  for (int run = 1; run <= 2; ++run) {
    auto r = vboard(
        {"--core", "emulated", "--image", kImage, "--headless", "--seconds", "0.05", "--flash-file", file});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 256u * 1024 + 2048);
  auto word = [&](size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
  };
  EXPECT_EQ(word(0x3F800), 0x600D0000u);
  EXPECT_EQ(word(0x3F804), 0x600D0001u);
  EXPECT_EQ(word(0x3F808), 0xFFFFFFFFu);
  EXPECT_EQ(word(256 * 1024 + 16 * 4), 2u); // EEPROM block 1, word 0

  std::ofstream(dir + "/short.flash") << "too short";
  auto bad = vboard({"--core", "emulated", "--image", kImage, "--headless", "--seconds", "0.01",
                     "--flash-file", dir + "/short.flash"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("holds 9 bytes, not the 264192"), std::string::npos) << bad.err;
}

} // namespace
