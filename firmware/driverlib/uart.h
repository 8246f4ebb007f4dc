// UART operations: line configuration, FIFOs, interrupts and character transfer.
#pragma once

#include "driverlib/hw_types.h"
#include "driverlib/hw_uart.h"

// Line configuration for UARTConfigSetExpClk: one word length, one stop setting and one parity,
// OR-ed together. The values are the line-control register's own fields.
#define UART_CONFIG_WLEN_MASK 0x00000060
#define UART_CONFIG_WLEN_8 0x00000060
#define UART_CONFIG_WLEN_7 0x00000040
#define UART_CONFIG_WLEN_6 0x00000020
#define UART_CONFIG_WLEN_5 0x00000000
#define UART_CONFIG_STOP_MASK 0x00000008
#define UART_CONFIG_STOP_ONE 0x00000000
#define UART_CONFIG_STOP_TWO 0x00000008
#define UART_CONFIG_PAR_MASK 0x00000086
#define UART_CONFIG_PAR_NONE 0x00000000
#define UART_CONFIG_PAR_EVEN 0x00000006
#define UART_CONFIG_PAR_ODD 0x00000002
#define UART_CONFIG_PAR_ONE 0x00000082
#define UART_CONFIG_PAR_ZERO 0x00000086

// FIFO interrupt levels for UARTFIFOLevelSet: transmit when the FIFO has drained to the level,
// receive when it has filled to it.
#define UART_FIFO_TX1_8 0x00000000
#define UART_FIFO_TX2_8 0x00000001
#define UART_FIFO_TX4_8 0x00000002
#define UART_FIFO_TX6_8 0x00000003
#define UART_FIFO_TX7_8 0x00000004
#define UART_FIFO_RX1_8 0x00000000
#define UART_FIFO_RX2_8 0x00000008
#define UART_FIFO_RX4_8 0x00000010
#define UART_FIFO_RX6_8 0x00000018
#define UART_FIFO_RX7_8 0x00000020

// Receive errors as UARTRxErrorGet reports them.
#define UART_RXERROR_OVERRUN 0x00000008
#define UART_RXERROR_BREAK 0x00000004
#define UART_RXERROR_PARITY 0x00000002
#define UART_RXERROR_FRAMING 0x00000001

// Baud clock sources for UARTClockSourceSet.
#define UART_CLOCK_SYSTEM 0x00000000
#define UART_CLOCK_PIOSC 0x00000005

// Sets baud rate and line format; the UART is left enabled with its FIFOs on.
void UARTConfigSetExpClk(uint32_t ulBase, uint32_t ulUARTClk, uint32_t ulBaud, uint32_t ulConfig);
// Reads back the baud rate (for a UART clock of `ulUARTClk` Hz) and the line format.
void UARTConfigGetExpClk(uint32_t ulBase, uint32_t ulUARTClk, uint32_t *pulBaud, uint32_t *pulConfig);
// Sets the transmit and receive FIFO interrupt levels (UART_FIFO_TX*, UART_FIFO_RX*).
void UARTFIFOLevelSet(uint32_t ulBase, uint32_t ulTxLevel, uint32_t ulRxLevel);
// Reads the FIFO interrupt levels.
void UARTFIFOLevelGet(uint32_t ulBase, uint32_t *pulTxLevel, uint32_t *pulRxLevel);
// Turns the FIFOs on and enables transmitter, receiver and the UART.
void UARTEnable(uint32_t ulBase);
// Waits until the transmitter is idle, then turns the FIFOs and the UART off.
void UARTDisable(uint32_t ulBase);
// Turns the FIFOs on.
void UARTFIFOEnable(uint32_t ulBase);
// Turns the FIFOs off (one-character holding registers).
void UARTFIFODisable(uint32_t ulBase);
// Selects the baud clock (UART_CLOCK_SYSTEM or UART_CLOCK_PIOSC).
void UARTClockSourceSet(uint32_t ulBase, uint32_t ulSource);
// Reads the baud clock source.
uint32_t UARTClockSourceGet(uint32_t ulBase);
// Enables the interrupt sources in `ulIntFlags` (UART_INT_*).
void UARTIntEnable(uint32_t ulBase, uint32_t ulIntFlags);
// Disables the interrupt sources in `ulIntFlags`.
void UARTIntDisable(uint32_t ulBase, uint32_t ulIntFlags);
// Interrupt status: masked (`bMasked` true) or raw.
uint32_t UARTIntStatus(uint32_t ulBase, tBoolean bMasked);
// Clears the interrupt sources in `ulIntFlags`.
void UARTIntClear(uint32_t ulBase, uint32_t ulIntFlags);
// True when the transmit FIFO has room for a character.
tBoolean UARTSpaceAvail(uint32_t ulBase);
// True when a received character waits.
tBoolean UARTCharsAvail(uint32_t ulBase);
// Queues `ucData` if there is room; returns whether it was queued.
tBoolean UARTCharPutNonBlocking(uint32_t ulBase, unsigned char ucData);
// Queues `ucData`, waiting for room.
void UARTCharPut(uint32_t ulBase, unsigned char ucData);
// Takes a received character with its error bits (UART_DR_*), or -1 when none waits.
int32_t UARTCharGetNonBlocking(uint32_t ulBase);
// Takes a received character with its error bits, waiting for one.
int32_t UARTCharGet(uint32_t ulBase);
// True while characters are still being sent (FIFO not empty or the shifter busy).
tBoolean UARTBusy(uint32_t ulBase);
// Sends a break (`bBreakState` true) or ends it.
void UARTBreakCtl(uint32_t ulBase, tBoolean bBreakState);
// Receive errors seen since the last clear (UART_RXERROR_*).
uint32_t UARTRxErrorGet(uint32_t ulBase);
// Clears the receive errors.
void UARTRxErrorClear(uint32_t ulBase);
