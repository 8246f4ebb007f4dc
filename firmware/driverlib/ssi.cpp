// Synchronous serial interface operations, register by register.
#include "driverlib/ssi.h"

#include "driverlib/cpu.h"
#include "driverlib/hw_ssi.h"

// Largest serial clock rate field and prescale divisor.
#define SSI_SCR_MAX 255
#define SSI_CPSDVSR_MAX 254

// Configures clock dividers, frame format, mode and frame size.
void SSIConfigSetExpClk(uint32_t ulBase, uint32_t ulSSIClk, uint32_t ulProtocol, uint32_t ulMode,
                        uint32_t ulBitRate, uint32_t ulDataWidth) {
  // Bit rate = clock / (CPSDVSR * (1 + SCR)). Take the smallest even prescale divisor that lets
  // the serial clock rate field hold the rest of the division.
  uint32_t ulRatio = ulSSIClk / ulBitRate;
  uint32_t ulPreDiv = 0;
  uint32_t ulScr;
  do {
    ulPreDiv += 2;
    ulScr = ulRatio / ulPreDiv;
    ulScr = ulScr ? ulScr - 1 : 0; // a rate above clock / 2 gets the fastest clock
  } while (ulScr > SSI_SCR_MAX && ulPreDiv < SSI_CPSDVSR_MAX);
  if (ulScr > SSI_SCR_MAX) {
    ulScr = SSI_SCR_MAX;
  }

  uint32_t ulCr1 = HWREG(ulBase + SSI_O_CR1) & ~(uint32_t)(SSI_CR1_MS | SSI_CR1_SOD);
  if (ulMode == SSI_MODE_SLAVE) {
    ulCr1 |= SSI_CR1_MS;
  } else if (ulMode == SSI_MODE_SLAVE_OD) {
    ulCr1 |= SSI_CR1_MS | SSI_CR1_SOD;
  }
  HWREG(ulBase + SSI_O_CR1) = ulCr1;

  HWREG(ulBase + SSI_O_CPSR) = ulPreDiv;
  // Protocol bit 0 is the clock polarity and bit 1 the phase (CR0 bits 6 and 7); bits 5:4 are
  // the frame format as CR0 holds it.
  HWREG(ulBase + SSI_O_CR0) = (ulScr << SSI_CR0_SCR_S) | ((ulProtocol & 3) << 6) |
                              (ulProtocol & SSI_CR0_FRF_M) | ((ulDataWidth - 1) & SSI_CR0_DSS_M);
}

// Enables the port.
void SSIEnable(uint32_t ulBase) { HWREG(ulBase + SSI_O_CR1) |= SSI_CR1_SSE; }

// Disables the port.
void SSIDisable(uint32_t ulBase) { HWREG(ulBase + SSI_O_CR1) &= ~(uint32_t)SSI_CR1_SSE; }

// Selects the port's clock source.
void SSIClockSourceSet(uint32_t ulBase, uint32_t ulSource) { HWREG(ulBase + SSI_O_CC) = ulSource; }

// Returns the port's clock source.
uint32_t SSIClockSourceGet(uint32_t ulBase) { return HWREG(ulBase + SSI_O_CC) & SSI_CC_CS_M; }

// Unmasks interrupt sources.
void SSIIntEnable(uint32_t ulBase, uint32_t ulIntFlags) { HWREG(ulBase + SSI_O_IM) |= ulIntFlags; }

// Masks interrupt sources.
void SSIIntDisable(uint32_t ulBase, uint32_t ulIntFlags) { HWREG(ulBase + SSI_O_IM) &= ~ulIntFlags; }

// Returns the masked or the raw interrupt status.
uint32_t SSIIntStatus(uint32_t ulBase, tBoolean bMasked) {
  return bMasked ? HWREG(ulBase + SSI_O_MIS) : HWREG(ulBase + SSI_O_RIS);
}

// Clears latched interrupt sources.
void SSIIntClear(uint32_t ulBase, uint32_t ulIntFlags) { HWREG(ulBase + SSI_O_ICR) = ulIntFlags; }

// Turns on DMA requests.
void SSIDMAEnable(uint32_t ulBase, uint32_t ulDMAFlags) { HWREG(ulBase + SSI_O_DMACTL) |= ulDMAFlags; }

// Turns off DMA requests.
void SSIDMADisable(uint32_t ulBase, uint32_t ulDMAFlags) { HWREG(ulBase + SSI_O_DMACTL) &= ~ulDMAFlags; }

// Writes a frame, waiting for room in the transmit FIFO.
void SSIDataPut(uint32_t ulBase, uint32_t ulData) {
  while (!(HWREG(ulBase + SSI_O_SR) & SSI_SR_TNF)) {
    CPUSpin();
  }
  HWREG(ulBase + SSI_O_DR) = ulData;
}

// Writes a frame if there is room.
int32_t SSIDataPutNonBlocking(uint32_t ulBase, uint32_t ulData) {
  if (HWREG(ulBase + SSI_O_SR) & SSI_SR_TNF) {
    HWREG(ulBase + SSI_O_DR) = ulData;
    return 1;
  }
  return 0;
}

// Takes a received frame, waiting for one.
void SSIDataGet(uint32_t ulBase, uint32_t *pulData) {
  while (!(HWREG(ulBase + SSI_O_SR) & SSI_SR_RNE)) {
    CPUSpin();
  }
  *pulData = HWREG(ulBase + SSI_O_DR);
}

// Takes a received frame if one waits.
int32_t SSIDataGetNonBlocking(uint32_t ulBase, uint32_t *pulData) {
  if (HWREG(ulBase + SSI_O_SR) & SSI_SR_RNE) {
    *pulData = HWREG(ulBase + SSI_O_DR);
    return 1;
  }
  return 0;
}

// Returns true while the port is busy.
tBoolean SSIBusy(uint32_t ulBase) { return (HWREG(ulBase + SSI_O_SR) & SSI_SR_BSY) ? 1 : 0; }
