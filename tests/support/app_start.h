// The firmware's own start-up steps without the console and the strip, in the order main takes
// them: what tests and benchmarks of the application need.
#pragma once

#include "main.h"

namespace app_start {

// The FPU and the 80 MHz clock, the application state's first values, the board LED lit in the
// wheel's first colour, the buttons.
inline void clock_state_led_buttons() {
  AppClockInit();
  AppStateInit();
  AppBoardInit();
}

// The 100 Hz tick, with interrupts let in.
inline void tick() { AppTickStart(); }

} // namespace app_start
