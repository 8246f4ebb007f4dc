// The firmware's start-up from the clock to the tick, without the console and the strip, in the
// order the firmware's own start-up takes it: what tests and benchmarks of the application need.
#pragma once

#include "driverlib/sysctl.h"
#include "driverlib/systick.h"
#include "drivers/buttons.h"
#include "drivers/rgb.h"
#include "main.h"

namespace app_start {

// Clock at 80 MHz, the application state's first values, the board LED lit in the wheel's first
// colour, the buttons.
inline void clock_state_led_buttons() {
  SysCtlClockSet(SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_XTAL_16MHZ | SYSCTL_OSC_MAIN);
  g_sAppState.ulMode = APP_MODE_NORMAL;
  g_sAppState.fColorWheelPos = 0;
  g_sAppState.fIntensity = APP_INTENSITY_DEFAULT;
  g_sAppState.ulButtons = 0;
  RGBInit(0);
  RGBIntensitySet(g_sAppState.fIntensity);
  AppRainbow(1);
  RGBEnable();
  ButtonsInit();
}

// The 100 Hz tick.
inline void tick() {
  SysTickPeriodSet(SysCtlClockGet() / APP_SYSTICKS_PER_SEC);
  SysTickEnable();
  SysTickIntEnable();
}

} // namespace app_start
