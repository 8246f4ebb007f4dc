// The console for the fuzz targets that drive the firmware's UART code: a board and its native
// core, UART0's handler in the vector table, the clock at 80 MHz, PA0/PA1 on the UART and the
// console started, as the firmware's start-up leaves them.
#pragma once

#include "driverlib/gpio.h"
#include "driverlib/hw_ints.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/sysctl.h"
#include "machine/board.h"
#include "machine/native_core.h"
#include "utils/uartstdio.h"

struct ConsoleRig {
  vboard::Board board;
  vboard::NativeCore core{board};
  vboard::Handler vectors[NUM_INTERRUPTS] = {};

  ConsoleRig() {
    vectors[INT_UART0] = UARTStdioIntHandler;
    core.set_vectors(vectors, NUM_INTERRUPTS);
    SysCtlClockSet(SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_OSC_MAIN | SYSCTL_XTAL_16MHZ);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);
    GPIOPinConfigure(GPIO_PA0_U0RX);
    GPIOPinConfigure(GPIO_PA1_U0TX);
    GPIOPinTypeUART(GPIO_PORTA_BASE, GPIO_PIN_0 | GPIO_PIN_1);
    UARTStdioInit(0);
  }
};
