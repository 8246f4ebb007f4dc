// UART operations, register by register.
#include "driverlib/uart.h"

#include "driverlib/cpu.h"

#define UART_LCRH_CONFIG_M (UART_LCRH_SPS | UART_LCRH_WLEN_M | UART_LCRH_STP2 | UART_LCRH_EPS | UART_LCRH_PEN)

// Sets baud rate and line format; the UART is left enabled with its FIFOs on.
void UARTConfigSetExpClk(uint32_t ulBase, uint32_t ulUARTClk, uint32_t ulBaud, uint32_t ulConfig) {
  uint32_t ulDiv;

  UARTDisable(ulBase);

  // The baud clock is the UART clock divided by 16; above UART clock / 16 the high-speed mode
  // divides by 8 instead, which is the same as halving the rate asked for.
  if (ulBaud * 16 > ulUARTClk) {
    HWREG(ulBase + UART_O_CTL) |= UART_CTL_HSE;
    ulBaud /= 2;
  } else {
    HWREG(ulBase + UART_O_CTL) &= ~(uint32_t)UART_CTL_HSE;
  }

  // Divisor in 1/64ths, rounded to nearest: 64 * clock / (16 * baud) = 4 * clock / baud. Eight
  // times an 80 MHz clock still fits in 32 bits.
  ulDiv = (((ulUARTClk * 8) / ulBaud) + 1) / 2;
  HWREG(ulBase + UART_O_IBRD) = ulDiv / 64;
  HWREG(ulBase + UART_O_FBRD) = ulDiv % 64;

  // The divisors take effect with this write of the line control.
  HWREG(ulBase + UART_O_LCRH) = ulConfig & UART_LCRH_CONFIG_M;

  UARTEnable(ulBase);
}

// Reads back the baud rate (for a UART clock of `ulUARTClk` Hz) and the line format.
void UARTConfigGetExpClk(uint32_t ulBase, uint32_t ulUARTClk, uint32_t *pulBaud, uint32_t *pulConfig) {
  uint32_t ulDiv = HWREG(ulBase + UART_O_IBRD) * 64 + HWREG(ulBase + UART_O_FBRD);

  *pulBaud = ulDiv == 0 ? 0 : (ulUARTClk * 4) / ulDiv;
  if (HWREG(ulBase + UART_O_CTL) & UART_CTL_HSE) {
    *pulBaud *= 2;
  }
  *pulConfig = HWREG(ulBase + UART_O_LCRH) & UART_LCRH_CONFIG_M;
}

// Sets the transmit and receive FIFO interrupt levels.
void UARTFIFOLevelSet(uint32_t ulBase, uint32_t ulTxLevel, uint32_t ulRxLevel) {
  HWREG(ulBase + UART_O_IFLS) = (ulTxLevel & UART_IFLS_TX_M) | (ulRxLevel & UART_IFLS_RX_M);
}

// Reads the FIFO interrupt levels.
void UARTFIFOLevelGet(uint32_t ulBase, uint32_t *pulTxLevel, uint32_t *pulRxLevel) {
  uint32_t ulIfls = HWREG(ulBase + UART_O_IFLS);

  *pulTxLevel = ulIfls & UART_IFLS_TX_M;
  *pulRxLevel = ulIfls & UART_IFLS_RX_M;
}

// Turns the FIFOs on and enables transmitter, receiver and the UART.
void UARTEnable(uint32_t ulBase) {
  HWREG(ulBase + UART_O_LCRH) |= UART_LCRH_FEN;
  HWREG(ulBase + UART_O_CTL) |= UART_CTL_UARTEN | UART_CTL_TXE | UART_CTL_RXE;
}

// Waits until the transmitter is idle, then turns the FIFOs and the UART off.
void UARTDisable(uint32_t ulBase) {
  while (HWREG(ulBase + UART_O_FR) & UART_FR_BUSY) {
    CPUSpin();
  }
  HWREG(ulBase + UART_O_LCRH) &= ~(uint32_t)UART_LCRH_FEN;
  HWREG(ulBase + UART_O_CTL) &= ~(uint32_t)(UART_CTL_UARTEN | UART_CTL_TXE | UART_CTL_RXE);
}

// Turns the FIFOs on.
void UARTFIFOEnable(uint32_t ulBase) { HWREG(ulBase + UART_O_LCRH) |= UART_LCRH_FEN; }

// Turns the FIFOs off.
void UARTFIFODisable(uint32_t ulBase) { HWREG(ulBase + UART_O_LCRH) &= ~(uint32_t)UART_LCRH_FEN; }

// Selects the baud clock.
void UARTClockSourceSet(uint32_t ulBase, uint32_t ulSource) {
  HWREG(ulBase + UART_O_CC) = ulSource & UART_CC_CS_M;
}

// Reads the baud clock source.
uint32_t UARTClockSourceGet(uint32_t ulBase) { return HWREG(ulBase + UART_O_CC) & UART_CC_CS_M; }

// Enables the interrupt sources in `ulIntFlags`.
void UARTIntEnable(uint32_t ulBase, uint32_t ulIntFlags) { HWREG(ulBase + UART_O_IM) |= ulIntFlags; }

// Disables the interrupt sources in `ulIntFlags`.
void UARTIntDisable(uint32_t ulBase, uint32_t ulIntFlags) { HWREG(ulBase + UART_O_IM) &= ~ulIntFlags; }

// Interrupt status: masked or raw.
uint32_t UARTIntStatus(uint32_t ulBase, tBoolean bMasked) {
  return bMasked ? HWREG(ulBase + UART_O_MIS) : HWREG(ulBase + UART_O_RIS);
}

// Clears the interrupt sources in `ulIntFlags`.
void UARTIntClear(uint32_t ulBase, uint32_t ulIntFlags) { HWREG(ulBase + UART_O_ICR) = ulIntFlags; }

// True when the transmit FIFO has room for a character.
tBoolean UARTSpaceAvail(uint32_t ulBase) { return (HWREG(ulBase + UART_O_FR) & UART_FR_TXFF) ? 0 : 1; }

// True when a received character waits.
tBoolean UARTCharsAvail(uint32_t ulBase) { return (HWREG(ulBase + UART_O_FR) & UART_FR_RXFE) ? 0 : 1; }

// Queues `ucData` if there is room; returns whether it was queued.
tBoolean UARTCharPutNonBlocking(uint32_t ulBase, unsigned char ucData) {
  if (HWREG(ulBase + UART_O_FR) & UART_FR_TXFF) {
    return 0;
  }
  HWREG(ulBase + UART_O_DR) = ucData;
  return 1;
}

// Queues `ucData`, waiting for room.
void UARTCharPut(uint32_t ulBase, unsigned char ucData) {
  while (HWREG(ulBase + UART_O_FR) & UART_FR_TXFF) {
    CPUSpin();
  }
  HWREG(ulBase + UART_O_DR) = ucData;
}

// Takes a received character with its error bits, or -1 when none waits.
int32_t UARTCharGetNonBlocking(uint32_t ulBase) {
  if (HWREG(ulBase + UART_O_FR) & UART_FR_RXFE) {
    return -1;
  }
  return (int32_t)HWREG(ulBase + UART_O_DR);
}

// Takes a received character with its error bits, waiting for one.
int32_t UARTCharGet(uint32_t ulBase) {
  while (HWREG(ulBase + UART_O_FR) & UART_FR_RXFE) {
    CPUSpin();
  }
  return (int32_t)HWREG(ulBase + UART_O_DR);
}

// True while characters are still being sent.
tBoolean UARTBusy(uint32_t ulBase) { return (HWREG(ulBase + UART_O_FR) & UART_FR_BUSY) ? 1 : 0; }

// Sends a break or ends it.
void UARTBreakCtl(uint32_t ulBase, tBoolean bBreakState) {
  if (bBreakState) {
    HWREG(ulBase + UART_O_LCRH) |= UART_LCRH_BRK;
  } else {
    HWREG(ulBase + UART_O_LCRH) &= ~(uint32_t)UART_LCRH_BRK;
  }
}

// Receive errors seen since the last clear.
uint32_t UARTRxErrorGet(uint32_t ulBase) { return HWREG(ulBase + UART_O_RSR) & 0x0000000F; }

// Clears the receive errors.
void UARTRxErrorClear(uint32_t ulBase) { HWREG(ulBase + UART_O_ECR) = 0; }
