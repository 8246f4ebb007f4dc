// System control: the clock the chip layer sets and reports, when the processor actually switches,
// the clock gates the bus enforces, presence and reset cause.
#include <gtest/gtest.h>

#include "core/board.h"
#include "driverlib/gpio.h"
#include "driverlib/hw_ints.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/hw_sysctl.h"
#include "driverlib/sysctl.h"

namespace {

using vboard::kMs;
using vboard::kUs;

constexpr uint32_t kClock80MHz = SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_XTAL_16MHZ | SYSCTL_OSC_MAIN;

int g_hard_faults = 0;
void OnHardFault() { ++g_hard_faults; }

struct SysCtlTest : ::testing::Test {
  vboard::Board board;
  vboard::Handler vectors[NUM_INTERRUPTS] = {};
  void SetUp() override {
    g_hard_faults = 0;
    vectors[FAULT_HARD] = OnHardFault;
    board.core.set_vectors(vectors, NUM_INTERRUPTS);
    board.diag.set_quiet(true);
  }
  // Runs the firmware call as the foreground, as main does.
  void run(const std::function<void()> &fn) { ASSERT_TRUE(board.core.run(fn, vboard::kSecond)); }
};

// The clock registers as the chip leaves reset and after the start-up's clock call: the values the
// hardware acts on, and the rate the chip layer derives from them.
TEST_F(SysCtlTest, ClockRegistersAndReportedRate) {
  struct Case {
    const char *what;
    bool set;
    uint32_t rcc, rcc2, rate;
  } cases[] = {
      {"reset", false, 0x078E3AD1, 0x07C06810, 16'000'000},
      // RCC: main oscillator on, 16 MHz crystal (0x15), PLL powered, divider in use (its value in
      // RCC2), bypass clear; PWM divider and reserved bit 12 as at reset.
      // RCC2 in use: DIV400, SYSDIV2 2 with LSB 0 (400 MHz / 5), PLL powered, bypass clear.
      {"80 MHz from the PLL", true, 0x004E1540, 0xC1004000, 80'000'000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.set) {
      run([] { SysCtlClockSet(kClock80MHz); });
    }
    EXPECT_EQ(HWREG(SYSCTL_RCC), c.rcc);
    EXPECT_EQ(HWREG(SYSCTL_RCC2), c.rcc2);
    EXPECT_EQ(SysCtlClockGet(), c.rate);
    EXPECT_EQ(board.sched.cpu_hz(), c.rate);
  }
  EXPECT_EQ(kClock80MHz, 0xC1000540u);
}

} // namespace
