// GPIO operations, register by register.
#include "driverlib/gpio.h"

#include "driverlib/hw_gpio.h"
#include "driverlib/hw_memmap.h"

// Base addresses of ports A to F by port index.
static const uint32_t g_pulGPIOBase[] = {GPIO_PORTA_BASE, GPIO_PORTB_BASE, GPIO_PORTC_BASE,
                                         GPIO_PORTD_BASE, GPIO_PORTE_BASE, GPIO_PORTF_BASE};

// Sets or clears `ucPins` in the register at `ulAddr`.
static void GPIORegBits(uint32_t ulAddr, unsigned char ucPins, tBoolean bSet) {
  if (bSet) {
    HWREG(ulAddr) |= ucPins;
  } else {
    HWREG(ulAddr) &= ~(uint32_t)ucPins;
  }
}

// Selects the function of one pin in its port's PCTL register.
void GPIOPinConfigure(uint32_t ulPinConfig) {
  uint32_t ulPort = (ulPinConfig >> 16) & 0xFF;
  uint32_t ulShift = 4 * ((ulPinConfig >> 8) & 0x7);
  uint32_t ulBase;

  if (ulPort >= sizeof(g_pulGPIOBase) / sizeof(g_pulGPIOBase[0])) {
    return;
  }
  ulBase = g_pulGPIOBase[ulPort];
  HWREG(ulBase + GPIO_O_PCTL) = (HWREG(ulBase + GPIO_O_PCTL) & ~(GPIO_PCTL_PMC_M << ulShift)) |
                                ((ulPinConfig & GPIO_PCTL_PMC_M) << ulShift);
}

// Sets the pins' direction (in, out) or hands them to their peripheral (hardware mode).
void GPIODirModeSet(uint32_t ulPort, unsigned char ucPins, uint32_t ulPinIO) {
  GPIORegBits(ulPort + GPIO_O_DIR, ucPins, (ulPinIO & GPIO_DIR_MODE_OUT) != 0);
  GPIORegBits(ulPort + GPIO_O_AFSEL, ucPins, (ulPinIO & GPIO_DIR_MODE_HW) != 0);
}

// Sets the pins' drive strength and pad type. Exactly one of DR2R, DR4R, DR8R ends up set for
// each pin; slew-rate control, open drain, pull-up, pull-down, digital and analog mode follow the
// pad type.
void GPIOPadConfigSet(uint32_t ulPort, unsigned char ucPins, uint32_t ulStrength, uint32_t ulPadType) {
  GPIORegBits(ulPort + GPIO_O_DR2R, ucPins, (ulStrength & GPIO_STRENGTH_2MA) != 0);
  GPIORegBits(ulPort + GPIO_O_DR4R, ucPins, (ulStrength & GPIO_STRENGTH_4MA) != 0);
  GPIORegBits(ulPort + GPIO_O_DR8R, ucPins, (ulStrength & GPIO_STRENGTH_8MA) != 0);
  GPIORegBits(ulPort + GPIO_O_SLR, ucPins, (ulStrength & 0x8) != 0);

  GPIORegBits(ulPort + GPIO_O_ODR, ucPins, (ulPadType & 0x1) != 0);
  GPIORegBits(ulPort + GPIO_O_PUR, ucPins, (ulPadType & 0x2) != 0);
  GPIORegBits(ulPort + GPIO_O_PDR, ucPins, (ulPadType & 0x4) != 0);
  GPIORegBits(ulPort + GPIO_O_DEN, ucPins, (ulPadType & 0x8) != 0);
  GPIORegBits(ulPort + GPIO_O_AMSEL, ucPins, ulPadType == GPIO_PIN_TYPE_ANALOG);
}

// Makes the pins GPIO inputs (2 mA, push-pull pad, digital).
void GPIOPinTypeGPIOInput(uint32_t ulPort, unsigned char ucPins) {
  GPIODirModeSet(ulPort, ucPins, GPIO_DIR_MODE_IN);
  GPIOPadConfigSet(ulPort, ucPins, GPIO_STRENGTH_2MA, GPIO_PIN_TYPE_STD);
}

// Makes the pins GPIO outputs (2 mA, push-pull).
void GPIOPinTypeGPIOOutput(uint32_t ulPort, unsigned char ucPins) {
  GPIOPadConfigSet(ulPort, ucPins, GPIO_STRENGTH_2MA, GPIO_PIN_TYPE_STD);
  GPIODirModeSet(ulPort, ucPins, GPIO_DIR_MODE_OUT);
}

// Hands the pins to their UART.
void GPIOPinTypeUART(uint32_t ulPort, unsigned char ucPins) {
  GPIODirModeSet(ulPort, ucPins, GPIO_DIR_MODE_HW);
  GPIOPadConfigSet(ulPort, ucPins, GPIO_STRENGTH_2MA, GPIO_PIN_TYPE_STD);
}

// Hands the pins to their SSI.
void GPIOPinTypeSSI(uint32_t ulPort, unsigned char ucPins) {
  GPIODirModeSet(ulPort, ucPins, GPIO_DIR_MODE_HW);
  GPIOPadConfigSet(ulPort, ucPins, GPIO_STRENGTH_2MA, GPIO_PIN_TYPE_STD);
}

// Hands the pins to their timer's capture/compare/PWM signal.
void GPIOPinTypeTimer(uint32_t ulPort, unsigned char ucPins) {
  GPIODirModeSet(ulPort, ucPins, GPIO_DIR_MODE_HW);
  GPIOPadConfigSet(ulPort, ucPins, GPIO_STRENGTH_2MA, GPIO_PIN_TYPE_STD);
}

// Drives the output pins in `ucPins` to the matching bits of `ucVal`; other pins stay.
void GPIOPinWrite(uint32_t ulPort, unsigned char ucPins, unsigned char ucVal) {
  HWREG(ulPort + GPIO_O_DATA + ((uint32_t)ucPins << 2)) = ucVal;
}

// Returns the levels of the pins in `ucPins` in their bit positions, other bits 0.
int32_t GPIOPinRead(uint32_t ulPort, unsigned char ucPins) {
  return (int32_t)HWREG(ulPort + GPIO_O_DATA + ((uint32_t)ucPins << 2));
}
