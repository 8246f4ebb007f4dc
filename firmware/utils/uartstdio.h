// The text console on one of the chip's UARTs: interrupt-driven transmit and receive rings, echo
// and simple line editing of typed input, a small formatted printer, line and character input.
#pragma once

#include <stdint.h>

#include "driverlib/hw_types.h"

#if !defined(UART_BUFFERED)
#error "the console is built in its buffered form: define UART_BUFFERED"
#endif

// Ring sizes; both must be powers of two. One slot of each always stays empty.
#ifndef UART_TX_BUFFER_SIZE
#define UART_TX_BUFFER_SIZE 1024
#endif
#ifndef UART_RX_BUFFER_SIZE
#define UART_RX_BUFFER_SIZE 128
#endif

// Configures port `ulPortNum` (0, 1 or 2) for `ulBaud`, 8-N-1, from a UART clock of `ulSrcClock` Hz
// and empties both rings. A port that is absent (or out of range) leaves everything as it was.
void UARTStdioConfig(uint32_t ulPortNum, uint32_t ulBaud, uint32_t ulSrcClock);
// Configures port `ulPortNum` for 115200 baud from the system clock.
void UARTStdioInit(uint32_t ulPortNum);
// Configures port `ulPortNum` for `ulBaud` from the system clock.
void UARTStdioInitExpClk(uint32_t ulPortNum, uint32_t ulBaud);

// Queues up to `ulLen` characters of `pcBuf` (line feed as carriage return, line feed); never
// waits. Returns the characters of `pcBuf` taken; the rest is dropped.
int32_t UARTwrite(const char *pcBuf, uint32_t ulLen);
// Formats onto the console: %c %d %i %u %x %X %p %s %%, a field width and a zero fill.
void UARTprintf(const char *pcString, ...);
// Free slots of the transmit ring: 1024 minus the characters waiting.
int32_t UARTTxBytesFree(void);
// Discards the waiting output (`bDiscard` true) or waits until all of it is in the UART.
void UARTFlushTx(tBoolean bDiscard);
// Discards the received characters not yet read.
void UARTFlushRx(void);

// Waits for one line and copies up to `ulLen` - 1 characters of it into `pcBuf`, NUL-terminated;
// returns the characters copied. The end of line (CR, LF or ESC) is consumed, not copied.
int32_t UARTgets(char *pcBuf, uint32_t ulLen);
// Waits for one character and takes it.
unsigned char UARTgetc(void);
// Position of the first `ucChar` among the waiting characters (0 for the oldest), or -1.
int32_t UARTPeek(unsigned char ucChar);
// Characters waiting in the receive ring.
int32_t UARTRxBytesAvail(void);
// Received characters dropped because the receive ring was full, counted since reset; with
// `pbLineEnd` not null, also whether the last one dropped ended a line (CR, LF or ESC).
uint32_t UARTRxLost(tBoolean *pbLineEnd);
// Turns echo and line editing of received characters on (`bEnable` true) or off.
void UARTEchoSet(tBoolean bEnable);

// Interrupt handler of the configured port.
void UARTStdioIntHandler(void);
