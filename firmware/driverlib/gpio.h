// GPIO operations: pin direction, pad configuration, pin functions, pin levels.
#pragma once

#include "driverlib/hw_types.h"

#define GPIO_PIN_0 0x00000001
#define GPIO_PIN_1 0x00000002
#define GPIO_PIN_2 0x00000004
#define GPIO_PIN_3 0x00000008
#define GPIO_PIN_4 0x00000010
#define GPIO_PIN_5 0x00000020
#define GPIO_PIN_6 0x00000040
#define GPIO_PIN_7 0x00000080

// GPIODirModeSet: bit 0 the direction (DIR), bit 1 hardware control (AFSEL).
#define GPIO_DIR_MODE_IN 0x00000000
#define GPIO_DIR_MODE_OUT 0x00000001
#define GPIO_DIR_MODE_HW 0x00000002

// GPIOPadConfigSet drive strength: bits 2:0 select DR2R, DR4R or DR8R, bit 3 the slew-rate control.
#define GPIO_STRENGTH_2MA 0x00000001
#define GPIO_STRENGTH_4MA 0x00000002
#define GPIO_STRENGTH_8MA 0x00000004
#define GPIO_STRENGTH_8MA_SC 0x0000000C

// GPIOPadConfigSet pad type: bit 0 open drain (ODR), bit 1 pull-up (PUR), bit 2 pull-down (PDR),
// bit 3 digital enable (DEN); with DEN clear the pin is analog (AMSEL).
#define GPIO_PIN_TYPE_STD 0x00000008
#define GPIO_PIN_TYPE_STD_WPU 0x0000000A
#define GPIO_PIN_TYPE_STD_WPD 0x0000000C
#define GPIO_PIN_TYPE_OD 0x00000009
#define GPIO_PIN_TYPE_OD_WPU 0x0000000B
#define GPIO_PIN_TYPE_OD_WPD 0x0000000D
#define GPIO_PIN_TYPE_ANALOG 0x00000000

// Pin functions for GPIOPinConfigure: port index (A = 0) in bits 19:16, pin number in bits 10:8,
// PCTL function number in bits 3:0.
#define GPIO_PIN_FUNCTION(port, pin, function) (((port) << 16) | ((pin) << 8) | (function))
#define GPIO_PA0_U0RX GPIO_PIN_FUNCTION(0, 0, 1)
#define GPIO_PA1_U0TX GPIO_PIN_FUNCTION(0, 1, 1)
#define GPIO_PB7_SSI2TX GPIO_PIN_FUNCTION(1, 7, 2)
#define GPIO_PF1_T0CCP1 GPIO_PIN_FUNCTION(5, 1, 7)
#define GPIO_PF2_T1CCP0 GPIO_PIN_FUNCTION(5, 2, 7)
#define GPIO_PF3_T1CCP1 GPIO_PIN_FUNCTION(5, 3, 7)

// Selects the function of one pin in its port's PCTL register.
void GPIOPinConfigure(uint32_t ulPinConfig);
// Sets the pins' direction (in, out) or hands them to their peripheral (hardware mode).
void GPIODirModeSet(uint32_t ulPort, unsigned char ucPins, uint32_t ulPinIO);
// Sets the pins' drive strength and pad type.
void GPIOPadConfigSet(uint32_t ulPort, unsigned char ucPins, uint32_t ulStrength, uint32_t ulPadType);
// Makes the pins GPIO inputs (2 mA, push-pull pad, digital).
void GPIOPinTypeGPIOInput(uint32_t ulPort, unsigned char ucPins);
// Makes the pins GPIO outputs (2 mA, push-pull).
void GPIOPinTypeGPIOOutput(uint32_t ulPort, unsigned char ucPins);
// Hands the pins to their UART.
void GPIOPinTypeUART(uint32_t ulPort, unsigned char ucPins);
// Hands the pins to their SSI.
void GPIOPinTypeSSI(uint32_t ulPort, unsigned char ucPins);
// Hands the pins to their timer's capture/compare/PWM signal.
void GPIOPinTypeTimer(uint32_t ulPort, unsigned char ucPins);
// Drives the output pins in `ucPins` to the matching bits of `ucVal`; other pins stay.
void GPIOPinWrite(uint32_t ulPort, unsigned char ucPins, unsigned char ucVal);
// Returns the levels of the pins in `ucPins` in their bit positions, other bits 0.
int32_t GPIOPinRead(uint32_t ulPort, unsigned char ucPins);
