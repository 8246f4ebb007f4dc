// Micro DMA controller operations. The control table lives in system memory: the processor writes
// its entries directly and the controller reads them when it serves a channel.
#include "driverlib/udma.h"

#include <stddef.h>

#include "driverlib/hw_udma.h"

static_assert(offsetof(tDMAControlTable, pvSrcEndAddr) == UDMA_O_SRCENDP, "source end pointer at 0");
static_assert(offsetof(tDMAControlTable, pvDstEndAddr) == UDMA_O_DSTENDP, "destination end pointer at 4");
static_assert(offsetof(tDMAControlTable, ulControl) == UDMA_O_CHCTL, "control word at 8");

// The fields of the control word that uDMAChannelControlSet sets.
#define UDMA_CONTROL_FIELDS                                                                                  \
  (UDMA_CHCTL_DSTINC_M | UDMA_CHCTL_DSTSIZE_M | UDMA_CHCTL_SRCINC_M | UDMA_CHCTL_SRCSIZE_M |                 \
   UDMA_CHCTL_ARBSIZE_M | UDMA_CHCTL_NXTUSEBURST)

// The control structure `ulIndex` (channel | UDMA_PRI_SELECT or UDMA_ALT_SELECT) of the table.
static tDMAControlTable *uDMAEntry(uint32_t ulIndex) {
  tDMAControlTable *psTable = (tDMAControlTable *)uDMAControlBaseGet();
  return &psTable[ulIndex & 0x3F];
}

// Turns the controller on.
void uDMAEnable(void) { HWREG(UDMA_CFG) = UDMA_CFG_MASTEN; }

// Turns the controller off.
void uDMADisable(void) { HWREG(UDMA_CFG) = 0; }

// Sets the control table base.
void uDMAControlBaseSet(void *pControlTable) { HWREG(UDMA_CTLBASE) = PTR_TO_ADDR(pControlTable); }

// Returns the control table base.
// NOLINTNEXTLINE(performance-no-int-to-ptr): the register holds the table's address
void *uDMAControlBaseGet(void) { return (void *)(uintptr_t)(uint32_t)HWREG(UDMA_CTLBASE); }

// Maps a channel to a peripheral.
void uDMAChannelAssign(uint32_t ulMapping) {
  uint32_t ulChannel = ulMapping & 0x1F;
  uint32_t ulEncoding = (ulMapping >> 16) & UDMA_CHMAP_M;
  uint32_t ulReg = UDMA_CHMAP0 + (ulChannel / 8) * 4;
  uint32_t ulShift = (ulChannel % 8) * UDMA_CHMAP_BITS;
  HWREG(ulReg) = (HWREG(ulReg) & ~(UDMA_CHMAP_M << ulShift)) | (ulEncoding << ulShift);
}

// Sets channel attributes.
void uDMAChannelAttributeEnable(uint32_t ulChannel, uint32_t ulAttr) {
  uint32_t ulBit = 1u << (ulChannel & 0x1F);
  if (ulAttr & UDMA_ATTR_USEBURST) {
    HWREG(UDMA_USEBURSTSET) = ulBit;
  }
  if (ulAttr & UDMA_ATTR_ALTSELECT) {
    HWREG(UDMA_ALTSET) = ulBit;
  }
  if (ulAttr & UDMA_ATTR_HIGH_PRIORITY) {
    HWREG(UDMA_PRIOSET) = ulBit;
  }
  if (ulAttr & UDMA_ATTR_REQMASK) {
    HWREG(UDMA_REQMASKSET) = ulBit;
  }
}

// Clears channel attributes.
void uDMAChannelAttributeDisable(uint32_t ulChannel, uint32_t ulAttr) {
  uint32_t ulBit = 1u << (ulChannel & 0x1F);
  if (ulAttr & UDMA_ATTR_USEBURST) {
    HWREG(UDMA_USEBURSTCLR) = ulBit;
  }
  if (ulAttr & UDMA_ATTR_ALTSELECT) {
    HWREG(UDMA_ALTCLR) = ulBit;
  }
  if (ulAttr & UDMA_ATTR_HIGH_PRIORITY) {
    HWREG(UDMA_PRIOCLR) = ulBit;
  }
  if (ulAttr & UDMA_ATTR_REQMASK) {
    HWREG(UDMA_REQMASKCLR) = ulBit;
  }
}

// Returns the attributes of a channel.
uint32_t uDMAChannelAttributeGet(uint32_t ulChannel) {
  uint32_t ulBit = 1u << (ulChannel & 0x1F);
  uint32_t ulAttr = 0;
  if (HWREG(UDMA_USEBURSTSET) & ulBit) {
    ulAttr |= UDMA_ATTR_USEBURST;
  }
  if (HWREG(UDMA_ALTSET) & ulBit) {
    ulAttr |= UDMA_ATTR_ALTSELECT;
  }
  if (HWREG(UDMA_PRIOSET) & ulBit) {
    ulAttr |= UDMA_ATTR_HIGH_PRIORITY;
  }
  if (HWREG(UDMA_REQMASKSET) & ulBit) {
    ulAttr |= UDMA_ATTR_REQMASK;
  }
  return ulAttr;
}

// Sets the fixed fields of a control structure.
void uDMAChannelControlSet(uint32_t ulChannelStructIndex, uint32_t ulControl) {
  tDMAControlTable *psEntry = uDMAEntry(ulChannelStructIndex);
  psEntry->ulControl =
      (psEntry->ulControl & ~(uint32_t)UDMA_CONTROL_FIELDS) | (ulControl & UDMA_CONTROL_FIELDS);
}

// Sets up a transfer: end pointers and the count and mode fields of the control word.
void uDMAChannelTransferSet(uint32_t ulChannelStructIndex, uint32_t ulMode, void *pvSrcAddr, void *pvDstAddr,
                            uint32_t ulTransferSize) {
  tDMAControlTable *psEntry = uDMAEntry(ulChannelStructIndex);
  uint32_t ulControl = psEntry->ulControl;
  uint32_t ulSrcInc = (ulControl & UDMA_CHCTL_SRCINC_M) >> UDMA_CHCTL_SRCINC_S;
  uint32_t ulDstInc = (ulControl & UDMA_CHCTL_DSTINC_M) >> UDMA_CHCTL_DSTINC_S;
  uint32_t ulLast = ulTransferSize - 1;

  // The controller works from the last item backwards: the end pointers name the last item,
  // which lies (count - 1) increments after the first; a fixed address is its own end.
  uint32_t ulSrcEnd = PTR_TO_ADDR(pvSrcAddr);
  if (ulSrcInc != UDMA_CHCTL_INC_NONE) {
    ulSrcEnd += ulLast << ulSrcInc;
  }
  uint32_t ulDstEnd = PTR_TO_ADDR(pvDstAddr);
  if (ulDstInc != UDMA_CHCTL_INC_NONE) {
    ulDstEnd += ulLast << ulDstInc;
  }

  ulControl &= ~(uint32_t)(UDMA_CHCTL_XFERSIZE_M | UDMA_CHCTL_XFERMODE_M);
  ulControl |= ((ulLast << UDMA_CHCTL_XFERSIZE_S) & UDMA_CHCTL_XFERSIZE_M) | (ulMode & UDMA_CHCTL_XFERMODE_M);
  psEntry->pvSrcEndAddr = ulSrcEnd;
  psEntry->pvDstEndAddr = ulDstEnd;
  psEntry->ulControl = ulControl;
}

// Enables a channel.
void uDMAChannelEnable(uint32_t ulChannel) { HWREG(UDMA_ENASET) = 1u << (ulChannel & 0x1F); }

// Disables a channel.
void uDMAChannelDisable(uint32_t ulChannel) { HWREG(UDMA_ENACLR) = 1u << (ulChannel & 0x1F); }

// Returns true while a channel is enabled.
tBoolean uDMAChannelIsEnabled(uint32_t ulChannel) {
  return (HWREG(UDMA_ENASET) & (1u << (ulChannel & 0x1F))) ? 1 : 0;
}

// Returns the completion status.
uint32_t uDMAIntStatus(void) { return HWREG(UDMA_CHIS); }

// Clears completion status bits.
void uDMAIntClear(uint32_t ulChanMask) { HWREG(UDMA_CHIS) = ulChanMask; }
