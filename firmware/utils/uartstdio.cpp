// The text console: a UART with interrupt-driven transmit and receive rings.
//
// Output goes into the transmit ring and the interrupt handler feeds it to the UART's FIFO; input
// is moved by the handler from the UART into the receive ring, echoed and line-edited on the way.
// Writing never waits: what does not fit is dropped.
#include "utils/uartstdio.h"

#include <stdarg.h>

#include "driverlib/cpu.h"
#include "driverlib/hw_ints.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/interrupt.h"
#include "driverlib/sysctl.h"
#include "driverlib/uart.h"

static_assert((UART_TX_BUFFER_SIZE & (UART_TX_BUFFER_SIZE - 1)) == 0,
              "transmit ring size must be a power of two");
static_assert((UART_RX_BUFFER_SIZE & (UART_RX_BUFFER_SIZE - 1)) == 0,
              "receive ring size must be a power of two");

// Ports the console can run on.
#define UART_PORT_COUNT 3

// Console baud rate of UARTStdioInit.
#define UART_STDIO_BAUD 115200

// Ring state, each in terms of the three primitives below.
#define TX_BUFFER_USED (GetBufferCount(&g_ulUARTTxReadIndex, &g_ulUARTTxWriteIndex, UART_TX_BUFFER_SIZE))
#define TX_BUFFER_FREE (UART_TX_BUFFER_SIZE - TX_BUFFER_USED)
#define TX_BUFFER_EMPTY (IsBufferEmpty(&g_ulUARTTxReadIndex, &g_ulUARTTxWriteIndex))
#define TX_BUFFER_FULL (IsBufferFull(&g_ulUARTTxReadIndex, &g_ulUARTTxWriteIndex, UART_TX_BUFFER_SIZE))
#define ADVANCE_TX_BUFFER_INDEX(Index) ((Index) = ((Index) + 1) & (UART_TX_BUFFER_SIZE - 1))

#define RX_BUFFER_USED (GetBufferCount(&g_ulUARTRxReadIndex, &g_ulUARTRxWriteIndex, UART_RX_BUFFER_SIZE))
#define RX_BUFFER_FREE (UART_RX_BUFFER_SIZE - RX_BUFFER_USED)
#define RX_BUFFER_EMPTY (IsBufferEmpty(&g_ulUARTRxReadIndex, &g_ulUARTRxWriteIndex))
#define RX_BUFFER_FULL (IsBufferFull(&g_ulUARTRxReadIndex, &g_ulUARTRxWriteIndex, UART_RX_BUFFER_SIZE))
#define ADVANCE_RX_BUFFER_INDEX(Index) ((Index) = ((Index) + 1) & (UART_RX_BUFFER_SIZE - 1))

// A numeric field of UARTprintf: at most 14 fill characters, a sign and 10 decimal digits.
#define UART_PRINTF_FIELD_MAX (14 + 1 + 10)

// Echo off: received characters are stored as they come, neither echoed nor edited.
static tBoolean g_bDisableEcho;

// Transmit ring.
static unsigned char g_pcUARTTxBuffer[UART_TX_BUFFER_SIZE];
static volatile uint32_t g_ulUARTTxWriteIndex;
static volatile uint32_t g_ulUARTTxReadIndex;

// Receive ring.
static unsigned char g_pcUARTRxBuffer[UART_RX_BUFFER_SIZE];
static volatile uint32_t g_ulUARTRxWriteIndex;
static volatile uint32_t g_ulUARTRxReadIndex;

// Received characters dropped because the receive ring was full, and whether the last of them
// ended a line: what a reader needs to tell that input is missing, and whether the line it was
// in has ended.
static volatile uint32_t g_ulUARTRxLost;
static volatile uint32_t g_ulUARTRxLostEnd;

// Base address of the configured UART; 0 until a configuration has succeeded.
static uint32_t g_ulBase;

// UART base address by port number.
static const uint32_t g_ulUARTBase[UART_PORT_COUNT] = {UART0_BASE, UART1_BASE, UART2_BASE};

// Interrupt number by port number.
static const uint32_t g_ulUARTInt[UART_PORT_COUNT] = {INT_UART0, INT_UART1, INT_UART2};

// Configured port number.
static uint32_t g_ulPortNum;

// System-control peripheral identifier by port number.
static const uint32_t g_ulUARTPeriph[UART_PORT_COUNT] = {SYSCTL_PERIPH_UART0, SYSCTL_PERIPH_UART1,
                                                         SYSCTL_PERIPH_UART2};

// Digits of both bases.
static const char *const g_pcHex = "0123456789abcdef";

// True when the ring holds nothing. Each index is read once, the write index first.
static tBoolean IsBufferEmpty(const volatile uint32_t *pulRead, const volatile uint32_t *pulWrite) {
  uint32_t ulWrite = *pulWrite;
  uint32_t ulRead = *pulRead;

  return (ulWrite == ulRead) ? 1 : 0;
}

// True when the ring holds `ulSize` - 1 characters, all it can.
static tBoolean IsBufferFull(const volatile uint32_t *pulRead, const volatile uint32_t *pulWrite,
                             uint32_t ulSize) {
  uint32_t ulWrite = *pulWrite;
  uint32_t ulRead = *pulRead;

  return (((ulWrite + 1) % ulSize) == ulRead) ? 1 : 0;
}

// Characters the ring holds.
static uint32_t GetBufferCount(const volatile uint32_t *pulRead, const volatile uint32_t *pulWrite,
                               uint32_t ulSize) {
  uint32_t ulWrite = *pulWrite;
  uint32_t ulRead = *pulRead;

  return (ulWrite >= ulRead) ? (ulWrite - ulRead) : (ulSize - ulRead + ulWrite);
}

// Moves waiting output into the UART's transmit FIFO, as far as it has room. The port's interrupt
// is masked meanwhile, so the handler and the foreground never take from the ring at once.
static void UARTPrimeTransmit(uint32_t ulBase) {
  if (TX_BUFFER_EMPTY) {
    return;
  }

  IntDisable(g_ulUARTInt[g_ulPortNum]);

  while (UARTSpaceAvail(ulBase) && !TX_BUFFER_EMPTY) {
    UARTCharPutNonBlocking(ulBase, g_pcUARTTxBuffer[g_ulUARTTxReadIndex]);
    ADVANCE_TX_BUFFER_INDEX(g_ulUARTTxReadIndex);
  }

  IntEnable(g_ulUARTInt[g_ulPortNum]);
}

// Takes the oldest received character, waiting for one. The take (test, read, advance) runs with
// the port's interrupt masked, so a backspace handled meanwhile cannot remove the character
// between the test and the advance.
static unsigned char UARTRxTake(void) {
  unsigned char ucChar;

  for (;;) {
    while (RX_BUFFER_EMPTY) {
      CPUSpin();
    }

    IntDisable(g_ulUARTInt[g_ulPortNum]);
    if (!RX_BUFFER_EMPTY) {
      ucChar = g_pcUARTRxBuffer[g_ulUARTRxReadIndex];
      ADVANCE_RX_BUFFER_INDEX(g_ulUARTRxReadIndex);
      IntEnable(g_ulUARTInt[g_ulPortNum]);
      return ucChar;
    }
    // A backspace erased it before the mask took hold: wait again.
    IntEnable(g_ulUARTInt[g_ulPortNum]);
  }
}

// Interrupt handler of the configured port: feeds the transmit FIFO from the transmit ring and
// moves received characters into the receive ring, echoing and editing them.
void UARTStdioIntHandler(void) {
  static tBoolean bLastWasCR = 0;
  tBoolean bAfterCR;
  uint32_t ulInts;
  int32_t lChar;
  char cChar;

  ulInts = UARTIntStatus(g_ulBase, 1);
  UARTIntClear(g_ulBase, ulInts);

  if (ulInts & UART_INT_TX) {
    UARTPrimeTransmit(g_ulBase);
    if (TX_BUFFER_EMPTY) {
      UARTIntDisable(g_ulBase, UART_INT_TX);
    }
  }

  if (ulInts & (UART_INT_RX | UART_INT_RT)) {
    while (UARTCharsAvail(g_ulBase)) {
      lChar = UARTCharGetNonBlocking(g_ulBase);
      cChar = (char)(lChar & 0xFF);

      // Whether the character before this one was a carriage return: only a line feed right
      // after one is its pair. Every character received, echoed or not, moves the state on.
      bAfterCR = bLastWasCR;
      bLastWasCR = (cChar == '\r') ? 1 : 0;

      if (!g_bDisableEcho) {
        // Backspace: erase the newest stored character, on the terminal too. Never stored.
        if (cChar == '\b') {
          if (!RX_BUFFER_EMPTY) {
            UARTwrite("\b \b", 3);
            g_ulUARTRxWriteIndex =
                (g_ulUARTRxWriteIndex == 0) ? (UART_RX_BUFFER_SIZE - 1) : (g_ulUARTRxWriteIndex - 1);
          }
          continue;
        }

        // The line feed of a carriage return, line feed pair has been answered already.
        if ((cChar == '\n') && bAfterCR) {
          continue;
        }

        // End of line: echoed as carriage return, line feed, carriage return.
        if ((cChar == '\r') || (cChar == '\n') || (cChar == 0x1b)) {
          cChar = '\r';
          UARTwrite("\n", 1);
        }
      }

      if (!RX_BUFFER_FULL) {
        g_pcUARTRxBuffer[g_ulUARTRxWriteIndex] = (unsigned char)(lChar & 0xFF);
        ADVANCE_RX_BUFFER_INDEX(g_ulUARTRxWriteIndex);
        if (!g_bDisableEcho) {
          UARTwrite(&cChar, 1);
        }
      } else {
        g_ulUARTRxLost = g_ulUARTRxLost + 1;
        g_ulUARTRxLostEnd = ((cChar == '\r') || (cChar == '\n') || (cChar == 0x1b)) ? 1 : 0;
      }
    }

    UARTPrimeTransmit(g_ulBase);
    UARTIntEnable(g_ulBase, UART_INT_TX);
  }
}

// Configures a port for `ulBaud`, 8-N-1, and empties both rings.
void UARTStdioConfig(uint32_t ulPortNum, uint32_t ulBaud, uint32_t ulSrcClock) {
  // A port number past the tables is treated like an absent peripheral.
  if ((ulPortNum >= UART_PORT_COUNT) || !SysCtlPeripheralPresent(g_ulUARTPeriph[ulPortNum])) {
    return;
  }

  g_ulBase = g_ulUARTBase[ulPortNum];
  SysCtlPeripheralEnable(g_ulUARTPeriph[ulPortNum]);
  UARTConfigSetExpClk(g_ulBase, ulSrcClock, ulBaud,
                      UART_CONFIG_WLEN_8 | UART_CONFIG_STOP_ONE | UART_CONFIG_PAR_NONE);
  UARTFIFOLevelSet(g_ulBase, UART_FIFO_TX1_8, UART_FIFO_RX1_8);

  UARTFlushRx();
  UARTFlushTx(1);

  g_ulPortNum = ulPortNum;

  UARTIntDisable(g_ulBase, 0xFFFFFFFF);
  UARTIntEnable(g_ulBase, UART_INT_RX | UART_INT_RT);
  IntEnable(g_ulUARTInt[ulPortNum]);
  UARTEnable(g_ulBase);
}

// Configures a port for 115200 baud from the system clock.
void UARTStdioInit(uint32_t ulPortNum) { UARTStdioConfig(ulPortNum, UART_STDIO_BAUD, SysCtlClockGet()); }

// Configures a port for `ulBaud` from the system clock.
void UARTStdioInitExpClk(uint32_t ulPortNum, uint32_t ulBaud) {
  UARTStdioConfig(ulPortNum, ulBaud, SysCtlClockGet());
}

// Queues characters for output, line feed as carriage return, line feed.
int32_t UARTwrite(const char *pcBuf, uint32_t ulLen) {
  uint32_t uIdx;

  // Nothing to write to before a configuration has succeeded: take nothing, touch no register.
  if (g_ulBase == 0) {
    return 0;
  }

  // The appends run with the port's interrupt masked, as priming does, so that an echo from the
  // handler cannot land between a store and its advance; an echo that comes up meanwhile follows
  // this write's characters.
  IntDisable(g_ulUARTInt[g_ulPortNum]);

  for (uIdx = 0; uIdx < ulLen; uIdx++) {
    if (pcBuf[uIdx] == '\n') {
      if (TX_BUFFER_FULL) {
        break;
      }
      g_pcUARTTxBuffer[g_ulUARTTxWriteIndex] = '\r';
      ADVANCE_TX_BUFFER_INDEX(g_ulUARTTxWriteIndex);
    }

    if (TX_BUFFER_FULL) {
      break;
    }
    g_pcUARTTxBuffer[g_ulUARTTxWriteIndex] = (unsigned char)pcBuf[uIdx];
    ADVANCE_TX_BUFFER_INDEX(g_ulUARTTxWriteIndex);
  }

  IntEnable(g_ulUARTInt[g_ulPortNum]);

  if (!TX_BUFFER_EMPTY) {
    UARTPrimeTransmit(g_ulBase);
    UARTIntEnable(g_ulBase, UART_INT_TX);
  }

  return (int32_t)uIdx;
}

// Formats onto the console.
void UARTprintf(const char *pcString, ...) {
  uint32_t ulIdx, ulValue, ulPos, ulCount, ulBase, ulNeg;
  const char *pcStr;
  char pcBuf[UART_PRINTF_FIELD_MAX];
  char cFill, cChar;
  va_list vaArgP;

  va_start(vaArgP, pcString);

  while (*pcString) {
    // The literal run up to the next conversion, in one write.
    for (ulIdx = 0; (pcString[ulIdx] != '%') && (pcString[ulIdx] != '\0'); ulIdx++) {
    }
    UARTwrite(pcString, ulIdx);
    pcString += ulIdx;

    if (*pcString != '%') {
      continue;
    }
    pcString++;

    ulCount = 0;
    cFill = ' ';
    ulNeg = 0;

    for (;;) {
      // The terminator ends the conversion (as an unknown one) and stays in place, so that the
      // format ends there.
      cChar = *pcString;
      if (cChar != '\0') {
        pcString++;
      }

      if ((cChar >= '0') && (cChar <= '9')) {
        if ((cChar == '0') && (ulCount == 0)) {
          cFill = '0';
        }
        ulCount = (ulCount * 10) + (uint32_t)(cChar - '0');
        continue;
      }
      break;
    }

    switch (cChar) {
    case 'c': {
      char cOut = (char)va_arg(vaArgP, uint32_t);
      UARTwrite(&cOut, 1);
      continue;
    }

    case 'd':
    case 'i':
      ulValue = va_arg(vaArgP, uint32_t);
      if ((int32_t)ulValue < 0) {
        ulValue = 0u - ulValue;
        ulNeg = 1;
      }
      ulBase = 10;
      break;

    case 'u':
      ulValue = va_arg(vaArgP, uint32_t);
      ulBase = 10;
      break;

    case 'x':
    case 'X':
    case 'p':
      ulValue = va_arg(vaArgP, uint32_t);
      ulBase = 16;
      break;

    case 's':
      pcStr = va_arg(vaArgP, const char *);
      for (ulIdx = 0; pcStr[ulIdx] != '\0'; ulIdx++) {
      }
      UARTwrite(pcStr, ulIdx);
      // Padding to the width. It ends once the transmit ring takes no more: a width of billions
      // would otherwise keep the caller dropping spaces for minutes.
      if (ulCount > ulIdx) {
        for (ulCount -= ulIdx; ulCount; ulCount--) {
          if (UARTwrite(" ", 1) == 0) {
            break;
          }
        }
      }
      continue;

    case '%':
      UARTwrite("%", 1);
      continue;

    default:
      UARTwrite("ERROR", 5);
      continue;
    }

    // A numeric field: fill, sign and digits, assembled and written in one piece.
    ulPos = 0;

    // The highest power of the base not above the value; the second test stops where the
    // product would pass 2^32. The width drops by the digits beyond the first.
    for (ulIdx = 1; ((ulIdx * ulBase) <= ulValue) && (((ulIdx * ulBase) / ulBase) == ulIdx);
         ulIdx *= ulBase, ulCount--) {
    }

    if (ulNeg) {
      ulCount--;
    }

    if (ulNeg && (cFill == '0')) {
      pcBuf[ulPos++] = '-';
      ulNeg = 0;
    }

    // Fill only when 1 to 14 characters are needed; a width below the digits has wrapped.
    if ((ulCount > 1) && (ulCount < 16)) {
      for (ulCount--; ulCount; ulCount--) {
        pcBuf[ulPos++] = cFill;
      }
    }

    if (ulNeg) {
      pcBuf[ulPos++] = '-';
    }

    for (; ulIdx; ulIdx /= ulBase) {
      pcBuf[ulPos++] = g_pcHex[(ulValue / ulIdx) % ulBase];
    }

    UARTwrite(pcBuf, ulPos);
  }

  va_end(vaArgP);
}

// Free slots of the transmit ring.
int32_t UARTTxBytesFree(void) { return (int32_t)TX_BUFFER_FREE; }

// Discards the waiting output or waits until all of it is in the UART.
void UARTFlushTx(tBoolean bDiscard) {
  tBoolean bMasked;

  if (bDiscard) {
    bMasked = IntMasterDisable();
    g_ulUARTTxReadIndex = 0;
    g_ulUARTTxWriteIndex = 0;
    if (!bMasked) {
      IntMasterEnable();
    }
  } else {
    while (!TX_BUFFER_EMPTY) {
      CPUSpin();
    }
  }
}

// Discards the received characters not yet read.
void UARTFlushRx(void) {
  tBoolean bMasked;

  bMasked = IntMasterDisable();
  g_ulUARTRxReadIndex = 0;
  g_ulUARTRxWriteIndex = 0;
  if (!bMasked) {
    IntMasterEnable();
  }
}

// Waits for one line and copies it.
int32_t UARTgets(char *pcBuf, uint32_t ulLen) {
  uint32_t ulCount = 0;
  uint32_t ulRoom;
  unsigned char ucChar;

  // Room for the terminator. A buffer of 0 characters has none: the line is consumed and nothing
  // is written.
  ulRoom = (ulLen > 0) ? (ulLen - 1) : 0;

  for (;;) {
    ucChar = UARTRxTake();
    if ((ucChar == '\r') || (ucChar == '\n') || (ucChar == 0x1b)) {
      break;
    }
    if (ulCount < ulRoom) {
      pcBuf[ulCount] = (char)ucChar;
      ulCount++;
    }
  }

  if (ulLen > 0) {
    pcBuf[ulCount] = 0;
  }
  return (int32_t)ulCount;
}

// Waits for one character and takes it.
unsigned char UARTgetc(void) { return UARTRxTake(); }

// Position of the first `ucChar` among the waiting characters, or -1.
int32_t UARTPeek(unsigned char ucChar) {
  int32_t iCount;
  int32_t iAvail;
  uint32_t ulReadIndex;

  iAvail = (int32_t)RX_BUFFER_USED;
  ulReadIndex = g_ulUARTRxReadIndex;

  for (iCount = 0; iCount < iAvail; iCount++) {
    if (g_pcUARTRxBuffer[ulReadIndex] == ucChar) {
      return iCount;
    }
    ADVANCE_RX_BUFFER_INDEX(ulReadIndex);
  }

  return -1;
}

// Received characters dropped for a full receive ring, and whether the last one ended a line.
uint32_t UARTRxLost(tBoolean *pbLineEnd) {
  if (pbLineEnd) {
    *pbLineEnd = (tBoolean)g_ulUARTRxLostEnd;
  }
  return g_ulUARTRxLost;
}

// Characters waiting in the receive ring.
int32_t UARTRxBytesAvail(void) { return (int32_t)RX_BUFFER_USED; }

// Turns echo and line editing on or off.
void UARTEchoSet(tBoolean bEnable) { g_bDisableEcho = bEnable ? 0 : 1; }
