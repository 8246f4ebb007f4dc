// Board RGB LED driver. The outputs are inverted, so a channel is lit while its counter is below
// the match value: the match value is the on-time in clocks out of the 65,536 of a period.
#include "drivers/rgb.h"

#include "driverlib/hw_timer.h"
#include "driverlib/hw_types.h"

// The colour last given, not scaled.
static uint32_t g_ulColors[3];
// Factor applied to every channel.
static float g_fIntensity = 0.3f;

// Powers the peripherals and sets the three timer halves up for PWM.
void RGBInit(uint32_t ulEnable) {
  SysCtlPeripheralEnable(RED_GPIO_PERIPH);
  SysCtlPeripheralEnable(RED_TIMER_PERIPH);
  SysCtlPeripheralEnable(GREEN_GPIO_PERIPH);
  SysCtlPeripheralEnable(GREEN_TIMER_PERIPH);
  SysCtlPeripheralEnable(BLUE_GPIO_PERIPH);
  SysCtlPeripheralEnable(BLUE_TIMER_PERIPH);

  // Timer 1: two 16-bit halves, A blue and B green, periodic PWM from 0xFFFF.
  HWREG(BLUE_TIMER_BASE + TIMER_O_CFG) = TIMER_CFG_16_BIT;
  HWREG(BLUE_TIMER_BASE + TIMER_O_TAMR) = TIMER_TAMR_TAAMS | TIMER_TAMR_TAMR_PERIOD;
  HWREG(BLUE_TIMER_BASE + TIMER_O_TAILR) = 0xFFFF;
  HWREG(GREEN_TIMER_BASE + TIMER_O_CFG) = TIMER_CFG_16_BIT;
  HWREG(GREEN_TIMER_BASE + TIMER_O_TBMR) = TIMER_TBMR_TBAMS | TIMER_TBMR_TBMR_PERIOD;
  HWREG(GREEN_TIMER_BASE + TIMER_O_TBILR) = 0xFFFF;

  // Timer 0: half B red.
  HWREG(RED_TIMER_BASE + TIMER_O_CFG) = TIMER_CFG_16_BIT;
  HWREG(RED_TIMER_BASE + TIMER_O_TBMR) = TIMER_TBMR_TBAMS | TIMER_TBMR_TBMR_PERIOD;
  HWREG(RED_TIMER_BASE + TIMER_O_TBILR) = 0xFFFF;

  // Inverted outputs.
  HWREG(RED_TIMER_BASE + TIMER_O_CTL) |= TIMER_CTL_TBPWML;
  HWREG(BLUE_TIMER_BASE + TIMER_O_CTL) |= TIMER_CTL_TAPWML;
  HWREG(GREEN_TIMER_BASE + TIMER_O_CTL) |= TIMER_CTL_TBPWML;

  if (ulEnable) {
    RGBEnable();
  }
}

// Starts the timers, then hands the pins to them.
void RGBEnable(void) {
  TimerEnable(RED_TIMER_BASE, TIMER_BOTH);
  TimerEnable(GREEN_TIMER_BASE, TIMER_BOTH);
  TimerEnable(BLUE_TIMER_BASE, TIMER_BOTH);

  GPIOPinConfigure(GREEN_GPIO_PIN_CFG);
  GPIOPinTypeTimer(GREEN_GPIO_BASE, GREEN_GPIO_PIN);
  GPIOPadConfigSet(GREEN_GPIO_BASE, GREEN_GPIO_PIN, GPIO_STRENGTH_8MA_SC, GPIO_PIN_TYPE_STD);

  GPIOPinConfigure(BLUE_GPIO_PIN_CFG);
  GPIOPinTypeTimer(BLUE_GPIO_BASE, BLUE_GPIO_PIN);
  GPIOPadConfigSet(BLUE_GPIO_BASE, BLUE_GPIO_PIN, GPIO_STRENGTH_8MA_SC, GPIO_PIN_TYPE_STD);

  GPIOPinConfigure(RED_GPIO_PIN_CFG);
  GPIOPinTypeTimer(RED_GPIO_BASE, RED_GPIO_PIN);
  GPIOPadConfigSet(RED_GPIO_BASE, RED_GPIO_PIN, GPIO_STRENGTH_8MA_SC, GPIO_PIN_TYPE_STD);
}

// Gives the pins back to GPIO, then stops the timers.
void RGBDisable(void) {
  GPIOPinTypeGPIOInput(RED_GPIO_BASE, RED_GPIO_PIN);
  GPIOPinTypeGPIOInput(GREEN_GPIO_BASE, GREEN_GPIO_PIN);
  GPIOPinTypeGPIOInput(BLUE_GPIO_BASE, BLUE_GPIO_PIN);

  TimerDisable(RED_TIMER_BASE, TIMER_BOTH);
  TimerDisable(GREEN_TIMER_BASE, TIMER_BOTH);
  TimerDisable(BLUE_TIMER_BASE, TIMER_BOTH);
}

// Keeps the colour and programs the three match values from it and the intensity.
void RGBColorSet(volatile uint32_t *pulRGBColor) {
  uint32_t ulColor[3];
  uint32_t ulIndex;
  float fScaled;

  for (ulIndex = 0; ulIndex < 3; ulIndex++) {
    g_ulColors[ulIndex] = pulRGBColor[ulIndex];
    // Rounded to the nearest integer, halves upward. The conversion saturates, as the processor's
    // does: below 0 gives 0, above full scale is held at 0xFFFF.
    fScaled = ((float)pulRGBColor[ulIndex] * g_fIntensity) + 0.5f;
    if (fScaled < 1.0f) {
      ulColor[ulIndex] = 0;
    } else if (fScaled >= 65536.0f) {
      ulColor[ulIndex] = 0xFFFF;
    } else {
      ulColor[ulIndex] = (uint32_t)fScaled;
    }
  }

  TimerMatchSet(RED_TIMER_BASE, RED_TIMER, ulColor[RED]);
  TimerMatchSet(GREEN_TIMER_BASE, GREEN_TIMER, ulColor[GREEN]);
  TimerMatchSet(BLUE_TIMER_BASE, BLUE_TIMER, ulColor[BLUE]);
}

// Sets the intensity and shows the kept colour at it.
void RGBIntensitySet(float fIntensity) {
  g_fIntensity = fIntensity;
  RGBColorSet(g_ulColors);
}

// Sets the colour, then the intensity: the match values are written twice.
void RGBSet(volatile uint32_t *pulRGBColor, float fIntensity) {
  RGBColorSet(pulRGBColor);
  RGBIntensitySet(fIntensity);
}

// Copies the kept colour.
void RGBColorGet(uint32_t *pulRGBColor) {
  pulRGBColor[RED] = g_ulColors[RED];
  pulRGBColor[GREEN] = g_ulColors[GREEN];
  pulRGBColor[BLUE] = g_ulColors[BLUE];
}
