// A system reset on the native core: the firmware's foreground starts again from its reset handler
// (here a small one of the test's own), with RESC telling why, after a reset request (AIRCR) and
// after watchdog 0's second time-out.
#include <gtest/gtest.h>

#include "machine/board.h"
#include "machine/native_core.h"

namespace {

constexpr uint32_t kResc = 0x400FE05C, kRcgcWd = 0x400FE600, kAircr = 0xE000ED0C, kWdtLoad = 0x40000000,
                   kWdtCtl = 0x40000008;

int g_boots = 0;
uint32_t g_resc[4] = {};

// Boot 1 asks for a reset; boot 2 starts watchdog 0 and never feeds it; boot 3 idles.
void Boot() {
  vboard::NativeCore &core = vboard::NativeCore::current();
  int boot = g_boots++;
  g_resc[boot] = core.bus_read(kResc, 4);
  core.bus_write(kResc, 0, 4);
  if (boot == 0) {
    core.bus_write(kAircr, 0x05FA0004, 4);
  } else if (boot == 1) {
    core.bus_write(kRcgcWd, 1, 4);
    core.bus_write(kWdtLoad, 16000, 4); // 1 ms at 16 MHz
    core.bus_write(kWdtCtl, 0x3, 4);    // INTEN, RESEN
  }
  for (;;) {
    core.spin();
  }
}

TEST(NativeReset, ResetRequestAndWatchdogStartTheFirmwareAgain) {
  vboard::Board board;
  board.diag.set_quiet(true);
  vboard::NativeCore core{board, vboard::HostImage{nullptr, 0, Boot, nullptr}};
  core.run(10 * vboard::kMs);
  EXPECT_EQ(g_boots, 3);
  EXPECT_EQ(g_resc[0], vboard::SysCtl::kRescPor);
  EXPECT_EQ(g_resc[1], vboard::SysCtl::kRescSw);
  EXPECT_EQ(g_resc[2], vboard::SysCtl::kRescWdt0);
  EXPECT_FALSE(core.fault());
}

} // namespace
