// Micro DMA controller operations and the control table format.
#pragma once

#include "driverlib/hw_types.h"

// One control structure of the channel control table, as the controller reads it: 16 bytes of
// 32-bit fields (addresses are bus addresses, also on the 64-bit host).
typedef struct {
  volatile uint32_t pvSrcEndAddr; // address of the last source item
  volatile uint32_t pvDstEndAddr; // address of the last destination item
  volatile uint32_t ulControl;    // control word
  volatile uint32_t ulSpare;      // not used by the controller
} tDMAControlTable;

#ifdef __cplusplus
static_assert(sizeof(tDMAControlTable) == 16, "a control structure is 16 bytes");
#endif

// Channel attributes.
#define UDMA_ATTR_USEBURST 0x00000001      // answer burst requests only
#define UDMA_ATTR_ALTSELECT 0x00000002     // use the alternate control structure
#define UDMA_ATTR_HIGH_PRIORITY 0x00000004 // high priority
#define UDMA_ATTR_REQMASK 0x00000008       // ignore the peripheral's requests
#define UDMA_ATTR_ALL 0x0000000F

// Control structure selection, or-ed into a channel number.
#define UDMA_PRI_SELECT 0x00000000
#define UDMA_ALT_SELECT 0x00000020

// Control word: increments, item size, arbitration size.
#define UDMA_DST_INC_8 0x00000000
#define UDMA_DST_INC_16 0x40000000
#define UDMA_DST_INC_32 0x80000000
#define UDMA_DST_INC_NONE 0xC0000000
#define UDMA_SRC_INC_8 0x00000000
#define UDMA_SRC_INC_16 0x04000000
#define UDMA_SRC_INC_32 0x08000000
#define UDMA_SRC_INC_NONE 0x0C000000
#define UDMA_SIZE_8 0x00000000 // source and destination items
#define UDMA_SIZE_16 0x11000000
#define UDMA_SIZE_32 0x22000000
#define UDMA_ARB_1 0x00000000
#define UDMA_ARB_2 0x00004000
#define UDMA_ARB_4 0x00008000
#define UDMA_ARB_8 0x0000C000
#define UDMA_ARB_16 0x00010000
#define UDMA_ARB_32 0x00014000
#define UDMA_ARB_64 0x00018000
#define UDMA_ARB_128 0x0001C000
#define UDMA_ARB_256 0x00020000
#define UDMA_ARB_512 0x00024000
#define UDMA_ARB_1024 0x00028000
#define UDMA_NEXT_USEBURST 0x00000008

// Transfer modes.
#define UDMA_MODE_STOP 0x00000000
#define UDMA_MODE_BASIC 0x00000001
#define UDMA_MODE_AUTO 0x00000002
#define UDMA_MODE_PINGPONG 0x00000003
#define UDMA_MODE_MEM_SCATTER_GATHER 0x00000004
#define UDMA_MODE_PER_SCATTER_GATHER 0x00000006

// Channel assignments: the channel number in bits 4:0, the channel map encoding in bits 19:16.
#define UDMA_CH12_SSI2RX 0x0002000C
#define UDMA_CH13_SSI2TX 0x0002000D

// Turns the controller on.
void uDMAEnable(void);
// Turns the controller off.
void uDMADisable(void);
// Sets the base of the channel control table (1024 bytes, aligned on 1024).
void uDMAControlBaseSet(void *pControlTable);
// Returns the base of the channel control table.
void *uDMAControlBaseGet(void);
// Maps a channel to the peripheral named by a UDMA_CHn_xxx assignment.
void uDMAChannelAssign(uint32_t ulMapping);
// Sets the UDMA_ATTR_ attributes in `ulAttr` of channel `ulChannel`.
void uDMAChannelAttributeEnable(uint32_t ulChannel, uint32_t ulAttr);
// Clears the UDMA_ATTR_ attributes in `ulAttr` of channel `ulChannel`.
void uDMAChannelAttributeDisable(uint32_t ulChannel, uint32_t ulAttr);
// Returns the attributes set for channel `ulChannel`.
uint32_t uDMAChannelAttributeGet(uint32_t ulChannel);
// Sets item size, increments and arbitration size of a control structure (channel | UDMA_x_SELECT).
void uDMAChannelControlSet(uint32_t ulChannelStructIndex, uint32_t ulControl);
// Sets up a transfer of `ulTransferSize` items (1 to 1024) from `pvSrcAddr` to `pvDstAddr`.
void uDMAChannelTransferSet(uint32_t ulChannelStructIndex, uint32_t ulMode, void *pvSrcAddr, void *pvDstAddr,
                            uint32_t ulTransferSize);
// Enables a channel.
void uDMAChannelEnable(uint32_t ulChannel);
// Disables a channel.
void uDMAChannelDisable(uint32_t ulChannel);
// Returns true while a channel is enabled.
tBoolean uDMAChannelIsEnabled(uint32_t ulChannel);
// Returns the completion status, one bit per channel.
uint32_t uDMAIntStatus(void);
// Clears the completion status bits in `ulChanMask`.
void uDMAIntClear(uint32_t ulChanMask);
