// Push-button debouncer. Both buttons are debounced together: bit n of every byte belongs to pin
// n, and each button counts four consecutive samples at a new level with a two-bit vertical
// counter whose high bits are in ucSwitchClockA and low bits in ucSwitchClockB.
#include "drivers/buttons.h"

#include "driverlib/hw_gpio.h"
#include "driverlib/hw_types.h"

// Debounced pin levels, 1 = released; both released until ButtonsInit reads the pins.
static unsigned char g_ucButtonStates = ALL_BUTTONS;

// Prepares the two pins and takes their present levels as the debounced state.
void ButtonsInit(void) {
  SysCtlPeripheralEnable(BUTTONS_GPIO_PERIPH);

  // PF0 is guarded by the commit register: unlock it, let its settings take effect, lock again.
  HWREG(BUTTONS_GPIO_BASE + GPIO_O_LOCK) = GPIO_LOCK_KEY_DD;
  HWREG(BUTTONS_GPIO_BASE + GPIO_O_CR) |= 0x01;
  HWREG(BUTTONS_GPIO_BASE + GPIO_O_LOCK) = 0;

  GPIODirModeSet(BUTTONS_GPIO_BASE, ALL_BUTTONS, GPIO_DIR_MODE_IN);
  GPIOPadConfigSet(BUTTONS_GPIO_BASE, ALL_BUTTONS, GPIO_STRENGTH_2MA, GPIO_PIN_TYPE_STD_WPU);

  g_ucButtonStates = (unsigned char)GPIOPinRead(BUTTONS_GPIO_BASE, ALL_BUTTONS);
}

// Samples the pins once and advances the debounce; returns the buttons held down.
unsigned char ButtonsPoll(unsigned char *pucDelta, unsigned char *pucRawState) {
  static unsigned char ucSwitchClockA = 0;
  static unsigned char ucSwitchClockB = 0;
  uint32_t ulData;
  uint32_t ulDelta;

  ulData = (uint32_t)GPIOPinRead(BUTTONS_GPIO_BASE, ALL_BUTTONS);
  if (pucRawState) {
    *pucRawState = (unsigned char)~ulData;
  }

  // Where the sample differs from the debounced level.
  ulDelta = ulData ^ g_ucButtonStates;

  // Count every button on by one, then restart the counters of those that agree.
  ucSwitchClockA ^= ucSwitchClockB;
  ucSwitchClockB = (unsigned char)~ucSwitchClockB;
  ucSwitchClockA &= (unsigned char)ulDelta;
  ucSwitchClockB &= (unsigned char)ulDelta;

  // A counter back at 0 after four differing samples takes the sample; the others keep theirs.
  g_ucButtonStates &= (unsigned char)(ucSwitchClockA | ucSwitchClockB);
  g_ucButtonStates |= (unsigned char)((~(ucSwitchClockA | ucSwitchClockB)) & ulData);

  // The buttons whose debounced level changed in this poll.
  ulDelta ^= (uint32_t)(ucSwitchClockA | ucSwitchClockB);
  if (pucDelta) {
    *pucDelta = (unsigned char)ulDelta;
  }

  return (unsigned char)~g_ucButtonStates;
}
