// Micro DMA controller: register addresses, bit fields and the control table's entry layout.
#pragma once

#define UDMA_STAT 0x400FF000        // status
#define UDMA_CFG 0x400FF004         // configuration
#define UDMA_CTLBASE 0x400FF008     // channel control table base (1024-byte aligned)
#define UDMA_ALTBASE 0x400FF00C     // alternate control table base
#define UDMA_WAITSTAT 0x400FF010    // channels waiting on a request
#define UDMA_SWREQ 0x400FF014       // software request
#define UDMA_USEBURSTSET 0x400FF018 // answer burst requests only: set
#define UDMA_USEBURSTCLR 0x400FF01C // ... clear
#define UDMA_REQMASKSET 0x400FF020  // ignore the peripheral's requests: set
#define UDMA_REQMASKCLR 0x400FF024  // ... clear
#define UDMA_ENASET 0x400FF028      // channel enable: set
#define UDMA_ENACLR 0x400FF02C      // ... clear
#define UDMA_ALTSET 0x400FF030      // use the alternate control structure: set
#define UDMA_ALTCLR 0x400FF034      // ... clear
#define UDMA_PRIOSET 0x400FF038     // high priority: set
#define UDMA_PRIOCLR 0x400FF03C     // ... clear
#define UDMA_ERRCLR 0x400FF04C      // bus error status and clear
#define UDMA_CHASGN 0x400FF500      // channel assignment (primary/secondary peripheral)
#define UDMA_CHIS 0x400FF504        // channel completion status, write one to clear
#define UDMA_CHMAP0 0x400FF510      // channel map: 4 bits per channel, channels 0-7
#define UDMA_CHMAP1 0x400FF514      // channels 8-15
#define UDMA_CHMAP2 0x400FF518      // channels 16-23
#define UDMA_CHMAP3 0x400FF51C      // channels 24-31

// UDMA_CFG
#define UDMA_CFG_MASTEN 0x00000001

// UDMA_STAT
#define UDMA_STAT_DMACHANS_M 0x001F0000
#define UDMA_STAT_MASTEN 0x00000001

// UDMA_CTLBASE
#define UDMA_CTLBASE_ADDR_M 0xFFFFFC00

// Channel map fields
#define UDMA_CHMAP_BITS 4
#define UDMA_CHMAP_M 0x0000000F

// Offsets in one 16-byte control structure
#define UDMA_O_SRCENDP 0x00000000 // source end pointer
#define UDMA_O_DSTENDP 0x00000004 // destination end pointer
#define UDMA_O_CHCTL 0x00000008   // control word

// Control word
#define UDMA_CHCTL_DSTINC_M 0xC0000000 // destination increment
#define UDMA_CHCTL_DSTINC_S 30
#define UDMA_CHCTL_DSTSIZE_M 0x30000000 // destination item size
#define UDMA_CHCTL_SRCINC_M 0x0C000000  // source increment
#define UDMA_CHCTL_SRCINC_S 26
#define UDMA_CHCTL_SRCSIZE_M 0x03000000  // source item size
#define UDMA_CHCTL_ARBSIZE_M 0x0003C000  // 2^n items between arbitrations
#define UDMA_CHCTL_XFERSIZE_M 0x00003FF0 // items - 1
#define UDMA_CHCTL_XFERSIZE_S 4
#define UDMA_CHCTL_NXTUSEBURST 0x00000008
#define UDMA_CHCTL_XFERMODE_M 0x00000007
#define UDMA_CHCTL_INC_NONE 3 // increment field value: no increment
