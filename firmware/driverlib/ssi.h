// Synchronous serial interface operations.
#pragma once

#include "driverlib/hw_types.h"

// Frame formats for SSIConfigSetExpClk: SPI with clock polarity (bit 0) and phase (bit 1), and
// frame formats 1 and 2 as CR0's FRF field numbers them (a synchronous serial frame opened by a
// one-clock frame pulse; a half-duplex format of a command and its answer).
#define SSI_FRF_MOTO_MODE_0 0x00000000 // SPO 0, SPH 0
#define SSI_FRF_MOTO_MODE_1 0x00000002 // SPO 0, SPH 1
#define SSI_FRF_MOTO_MODE_2 0x00000001 // SPO 1, SPH 0
#define SSI_FRF_MOTO_MODE_3 0x00000003 // SPO 1, SPH 1
#define SSI_FRF_FORMAT_1 0x00000010
#define SSI_FRF_FORMAT_2 0x00000020

// Operating modes.
#define SSI_MODE_MASTER 0x00000000
#define SSI_MODE_SLAVE 0x00000001
#define SSI_MODE_SLAVE_OD 0x00000002 // slave with its output disabled

// Interrupt sources (mask, status and clear).
#define SSI_TXFF 0x00000008 // transmit FIFO half empty or less
#define SSI_RXFF 0x00000004 // receive FIFO half full or more
#define SSI_RXTO 0x00000002 // receive timeout
#define SSI_RXOR 0x00000001 // receive overrun

// DMA directions.
#define SSI_DMA_TX 0x00000002
#define SSI_DMA_RX 0x00000001

// Clock sources.
#define SSI_CLOCK_SYSTEM 0x00000000
#define SSI_CLOCK_PIOSC 0x00000005

// Configures the port: clock dividers for `ulBitRate` from a port clock of `ulSSIClk` Hz, frame
// format, master or slave, and bits per frame (4 to 16). Call with the port disabled.
void SSIConfigSetExpClk(uint32_t ulBase, uint32_t ulSSIClk, uint32_t ulProtocol, uint32_t ulMode,
                        uint32_t ulBitRate, uint32_t ulDataWidth);
// Enables the port.
void SSIEnable(uint32_t ulBase);
// Disables the port.
void SSIDisable(uint32_t ulBase);
// Selects the port's clock source (SSI_CLOCK_SYSTEM or SSI_CLOCK_PIOSC).
void SSIClockSourceSet(uint32_t ulBase, uint32_t ulSource);
// Returns the port's clock source.
uint32_t SSIClockSourceGet(uint32_t ulBase);
// Unmasks the interrupt sources in `ulIntFlags`.
void SSIIntEnable(uint32_t ulBase, uint32_t ulIntFlags);
// Masks the interrupt sources in `ulIntFlags`.
void SSIIntDisable(uint32_t ulBase, uint32_t ulIntFlags);
// Returns the masked (`bMasked` true) or raw interrupt status.
uint32_t SSIIntStatus(uint32_t ulBase, tBoolean bMasked);
// Clears the latched interrupt sources in `ulIntFlags` (receive timeout and overrun).
void SSIIntClear(uint32_t ulBase, uint32_t ulIntFlags);
// Turns on the DMA requests of the directions in `ulDMAFlags`.
void SSIDMAEnable(uint32_t ulBase, uint32_t ulDMAFlags);
// Turns off the DMA requests of the directions in `ulDMAFlags`.
void SSIDMADisable(uint32_t ulBase, uint32_t ulDMAFlags);
// Writes a frame to the transmit FIFO, waiting for room.
void SSIDataPut(uint32_t ulBase, uint32_t ulData);
// Writes a frame if the transmit FIFO has room; returns 1 if written, 0 if not.
int32_t SSIDataPutNonBlocking(uint32_t ulBase, uint32_t ulData);
// Takes a received frame, waiting for one.
void SSIDataGet(uint32_t ulBase, uint32_t *pulData);
// Takes a received frame if one waits; returns 1 if taken, 0 if not.
int32_t SSIDataGetNonBlocking(uint32_t ulBase, uint32_t *pulData);
// Returns true while the port is sending or its transmit FIFO holds data.
tBoolean SSIBusy(uint32_t ulBase);
