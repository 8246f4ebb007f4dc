// The application on the virtual board without the console: the clock, the application state, the
// board LED, the buttons and the 100 Hz tick as start-up leaves them, with the firmware's own
// vector table. The test is the foreground, or hands it to the animation.
#pragma once

#include <gtest/gtest.h>

#include "support/native_board.h"
#include "machine/board.h"
#include "driverlib/hw_ints.h"
#include "driverlib/hw_timer.h"
#include "driverlib/sysctl.h"
#include "driverlib/systick.h"
#include "drivers/buttons.h"
#include "drivers/rgb.h"
#include "main.h"
#include "startup_gcc.h"
#include "support/app_start.h"
#include "ws2812.h"

namespace app_test {

using vboard::kMs;
using vboard::Picos;

constexpr Picos kTick = 10 * kMs;

struct App : ::testing::Test {
  NativeBoard board;

  void SetUp() override { board.core.set_vectors(g_pfnVectors, NUM_INTERRUPTS); }

  // Start-up from the clock to the tick, in the order the firmware's start-up takes it.
  void start() {
    app_start::clock_state_led_buttons();
    app_start::tick();
    tick0_ = board.sched.now();
  }

  // Lets `n` ticks pass; returns right after the handler of the last one.
  void ticks(uint32_t n) {
    uint32_t end = ticker + n;
    ASSERT_TRUE(board.core.run_until([end] { return ticker == end; }, (n + 1) * kTick))
        << "ticker " << ticker;
  }

  // The board LED's three match registers: red, green, blue.
  struct Match {
    uint32_t red, green, blue;
    bool operator==(const Match &) const = default;
  };
  Match match() const {
    return {HWREG(TIMER0_BASE + TIMER_O_TBMATCHR), HWREG(TIMER1_BASE + TIMER_O_TBMATCHR),
            HWREG(TIMER1_BASE + TIMER_O_TAMATCHR)};
  }

  // The LEDs whose marker flag is set.
  std::vector<int> flagged() const {
    std::vector<int> v;
    for (int i = 0; i < LEDS_PHYS; ++i) {
      if (ws2812ledHasOVR[i]) {
        v.push_back(i);
      }
    }
    return v;
  }

  Picos tick0_ = 0; // when the tick was started
};

inline void PrintTo(const App::Match &m, std::ostream *os) {
  *os << m.red << ", " << m.green << ", " << m.blue;
}

} // namespace app_test
