// A system reset on the native core: the firmware's foreground starts again from its reset handler
// (here a small one of the test's own), with RESC telling why, after a reset request (AIRCR),
// after watchdog 0's second time-out, and after the wake from hibernation.
#include <gtest/gtest.h>

#include "machine/board.h"
#include "machine/native_core.h"

namespace {

constexpr uint32_t kResc = 0x400FE05C, kRcgcWd = 0x400FE600, kRcgcHib = 0x400FE614, kAircr = 0xE000ED0C,
                   kWdtLoad = 0x40000000, kWdtCtl = 0x40000008, kHibRtcm0 = 0x400FC004, kHibCtl = 0x400FC010;

int g_boots = 0;
uint32_t g_resc[4] = {};
int g_after_hibernate = 0;

// Boot 1 asks for a reset; boot 2 starts watchdog 0 and never feeds it; boot 3 hibernates until
// the RTC reaches one second; boot 4 idles.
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
  } else if (boot == 2) {
    core.bus_write(kRcgcHib, 1, 4);
    core.bus_write(kHibRtcm0, 1, 4);
    core.bus_write(kHibCtl, 0x4B, 4); // CLK32EN, RTCWEN, HIBREQ, RTCEN
    for (;;) {
      ++g_after_hibernate;
      core.spin();
    }
  }
  for (;;) {
    core.spin();
  }
}

TEST(NativeReset, ResetRequestAndWatchdogStartTheFirmwareAgain) {
  vboard::Board board;
  board.diag.set_quiet(true);
  vboard::NativeCore core{board, vboard::HostImage{nullptr, 0, Boot, nullptr}};
  core.run(900 * vboard::kMs);
  EXPECT_EQ(g_boots, 3);
  core.run(200 * vboard::kMs);
  EXPECT_EQ(g_boots, 4);
  EXPECT_EQ(g_resc[0], vboard::SysCtl::kRescPor);
  EXPECT_EQ(g_resc[1], vboard::SysCtl::kRescSw);
  EXPECT_EQ(g_resc[2], vboard::SysCtl::kRescWdt0);
  EXPECT_EQ(g_resc[3], vboard::SysCtl::kRescPor);
  EXPECT_EQ(g_after_hibernate, 0); // the processor had no power
  EXPECT_FALSE(core.fault());
}

} // namespace
