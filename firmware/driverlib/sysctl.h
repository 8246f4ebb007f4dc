// System control operations: the clock, peripheral clock gates and presence, reset cause, delays.
#pragma once

#include "driverlib/hw_types.h"

// Peripheral identifiers. Bits 31:28 name the gate register: 0, 1, 2 the legacy RCGC0, RCGC1,
// RCGC2, with the peripheral's bit mask in bits 27:0; 0xF the per-module registers, with the
// module's word index (from RCGCWD at 0x600) in bits 15:8 and the instance bit number in bits 7:0.
// Peripherals without a legacy bit (or whose legacy bit lies in 31:28) use the second form.
#define SYSCTL_PERIPH_WDOG0 0x00000008
#define SYSCTL_PERIPH_HIBERNATE 0x00000040
#define SYSCTL_PERIPH_ADC0 0x00010000
#define SYSCTL_PERIPH_ADC1 0x00020000
#define SYSCTL_PERIPH_CAN0 0x01000000
#define SYSCTL_PERIPH_UART0 0x10000001
#define SYSCTL_PERIPH_UART1 0x10000002
#define SYSCTL_PERIPH_UART2 0x10000004
#define SYSCTL_PERIPH_SSI0 0x10000010
#define SYSCTL_PERIPH_SSI1 0x10000020
#define SYSCTL_PERIPH_I2C0 0x10001000
#define SYSCTL_PERIPH_I2C1 0x10004000
#define SYSCTL_PERIPH_TIMER0 0x10010000
#define SYSCTL_PERIPH_TIMER1 0x10020000
#define SYSCTL_PERIPH_TIMER2 0x10040000
#define SYSCTL_PERIPH_TIMER3 0x10080000
#define SYSCTL_PERIPH_COMP0 0x11000000
#define SYSCTL_PERIPH_GPIOA 0x20000001
#define SYSCTL_PERIPH_GPIOB 0x20000002
#define SYSCTL_PERIPH_GPIOC 0x20000004
#define SYSCTL_PERIPH_GPIOD 0x20000008
#define SYSCTL_PERIPH_GPIOE 0x20000010
#define SYSCTL_PERIPH_GPIOF 0x20000020
#define SYSCTL_PERIPH_UDMA 0x20002000
#define SYSCTL_PERIPH_USB0 0x20010000
#define SYSCTL_PERIPH_WDOG1 0xF0000001
#define SYSCTL_PERIPH_TIMER4 0xF0000104
#define SYSCTL_PERIPH_TIMER5 0xF0000105
#define SYSCTL_PERIPH_UART3 0xF0000603
#define SYSCTL_PERIPH_UART4 0xF0000604
#define SYSCTL_PERIPH_UART5 0xF0000605
#define SYSCTL_PERIPH_UART6 0xF0000606
#define SYSCTL_PERIPH_UART7 0xF0000607
#define SYSCTL_PERIPH_SSI2 0xF0000702
#define SYSCTL_PERIPH_SSI3 0xF0000703
#define SYSCTL_PERIPH_I2C2 0xF0000802
#define SYSCTL_PERIPH_I2C3 0xF0000803
#define SYSCTL_PERIPH_EEPROM0 0xF0001600
#define SYSCTL_PERIPH_WTIMER0 0xF0001700
#define SYSCTL_PERIPH_WTIMER1 0xF0001701
#define SYSCTL_PERIPH_WTIMER2 0xF0001702
#define SYSCTL_PERIPH_WTIMER3 0xF0001703
#define SYSCTL_PERIPH_WTIMER4 0xF0001704
#define SYSCTL_PERIPH_WTIMER5 0xF0001705

// SysCtlClockSet configuration, fields laid out as in RCC (bits 26:22 and the oscillator bits)
// and RCC2 (bit 31 selects the RCC2 divider, bit 30 its 400 MHz form, bits 28:22 the divisor).
// System divider: SYSCTL_SYSDIV_n divides by n, SYSCTL_SYSDIV_n_5 by n + 0.5 (PLL only).
#define SYSCTL_SYSDIV_1 0x07800000
#define SYSCTL_SYSDIV_2 0x00C00000
#define SYSCTL_SYSDIV_3 0x01400000
#define SYSCTL_SYSDIV_4 0x01C00000
#define SYSCTL_SYSDIV_5 0x02400000
#define SYSCTL_SYSDIV_6 0x02C00000
#define SYSCTL_SYSDIV_7 0x03400000
#define SYSCTL_SYSDIV_8 0x03C00000
#define SYSCTL_SYSDIV_9 0x04400000
#define SYSCTL_SYSDIV_10 0x04C00000
#define SYSCTL_SYSDIV_11 0x05400000
#define SYSCTL_SYSDIV_12 0x05C00000
#define SYSCTL_SYSDIV_13 0x06400000
#define SYSCTL_SYSDIV_14 0x06C00000
#define SYSCTL_SYSDIV_15 0x07400000
#define SYSCTL_SYSDIV_16 0x07C00000
#define SYSCTL_SYSDIV_2_5 0xC1000000
#define SYSCTL_SYSDIV_3_5 0xC1800000
#define SYSCTL_SYSDIV_4_5 0xC2000000
#define SYSCTL_SYSDIV_5_5 0xC2800000
#define SYSCTL_SYSDIV_6_5 0xC3000000
#define SYSCTL_SYSDIV_7_5 0xC3800000
#define SYSCTL_SYSDIV_8_5 0xC4000000
#define SYSCTL_SYSDIV_9_5 0xC4800000
// Clock source: the PLL, or the oscillator directly (the PLL then stays powered down).
#define SYSCTL_USE_PLL 0x00000000
#define SYSCTL_USE_OSC 0x00002800
// Crystal on the main oscillator (RCC XTAL field).
#define SYSCTL_XTAL_4MHZ 0x00000180
#define SYSCTL_XTAL_4_09MHZ 0x000001C0
#define SYSCTL_XTAL_4_91MHZ 0x00000200
#define SYSCTL_XTAL_5MHZ 0x00000240
#define SYSCTL_XTAL_5_12MHZ 0x00000280
#define SYSCTL_XTAL_6MHZ 0x000002C0
#define SYSCTL_XTAL_6_14MHZ 0x00000300
#define SYSCTL_XTAL_7_37MHZ 0x00000340
#define SYSCTL_XTAL_8MHZ 0x00000380
#define SYSCTL_XTAL_8_19MHZ 0x000003C0
#define SYSCTL_XTAL_10MHZ 0x00000400
#define SYSCTL_XTAL_12MHZ 0x00000440
#define SYSCTL_XTAL_12_2MHZ 0x00000480
#define SYSCTL_XTAL_13_5MHZ 0x000004C0
#define SYSCTL_XTAL_14_3MHZ 0x00000500
#define SYSCTL_XTAL_16MHZ 0x00000540
#define SYSCTL_XTAL_16_3MHZ 0x00000580
#define SYSCTL_XTAL_18MHZ 0x000005C0
#define SYSCTL_XTAL_20MHZ 0x00000600
#define SYSCTL_XTAL_24MHZ 0x00000640
#define SYSCTL_XTAL_25MHZ 0x00000680
// Oscillator (RCC OSCSRC field): main, precision internal 16 MHz, that divided by 4, 30 kHz.
#define SYSCTL_OSC_MAIN 0x00000000
#define SYSCTL_OSC_INT 0x00000010
#define SYSCTL_OSC_INT4 0x00000020
#define SYSCTL_OSC_INT30 0x00000030
// Leave the main oscillator off.
#define SYSCTL_MAIN_OSC_DIS 0x00000001

// Reset causes (SysCtlResetCauseGet).
#define SYSCTL_CAUSE_EXT 0x00000001
#define SYSCTL_CAUSE_POR 0x00000002
#define SYSCTL_CAUSE_BOR 0x00000004
#define SYSCTL_CAUSE_WDOG0 0x00000008
#define SYSCTL_CAUSE_WDOG SYSCTL_CAUSE_WDOG0
#define SYSCTL_CAUSE_SW 0x00000010
#define SYSCTL_CAUSE_WDOG1 0x00000020
#define SYSCTL_CAUSE_MOSCFAIL 0x00010000

// Sets the system clock: source, oscillator, crystal and divider; waits for the PLL to lock.
void SysCtlClockSet(uint32_t ulConfig);
// Returns the system clock in Hz as the clock registers configure it.
uint32_t SysCtlClockGet(void);
// Turns on the run-mode clock of a peripheral.
void SysCtlPeripheralEnable(uint32_t ulPeripheral);
// Turns off the run-mode clock of a peripheral.
void SysCtlPeripheralDisable(uint32_t ulPeripheral);
// Returns true if the chip has the peripheral.
tBoolean SysCtlPeripheralPresent(uint32_t ulPeripheral);
// Returns true once the peripheral is clocked and ready for register accesses.
tBoolean SysCtlPeripheralReady(uint32_t ulPeripheral);
// Returns the causes of the resets since they were last cleared (SYSCTL_CAUSE_*).
uint32_t SysCtlResetCauseGet(void);
// Clears the given reset causes.
void SysCtlResetCauseClear(uint32_t ulCauses);
// Busy-waits `ulCount` passes of a three-cycle loop.
void SysCtlDelay(uint32_t ulCount);
