// SSI2 and the uDMA controller at register level, through the chip layer: reset values, the clock
// dividers, frames on the transmit line, FIFO levels and interrupt status, DMA transfers as the
// controller performs them on the control table, completion and error signalling.
#include <gtest/gtest.h>

#include <vector>

#include "driverlib/gpio.h"
#include "driverlib/hw_ints.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/hw_ssi.h"
#include "driverlib/hw_udma.h"
#include "driverlib/ssi.h"
#include "driverlib/sysctl.h"
#include "driverlib/udma.h"
#include "machine/board.h"
#include "support/native_board.h"

namespace {

using vboard::kNs;
using vboard::kUs;
using vboard::Picos;

alignas(1024) tDMAControlTable g_table[64];
uint16_t g_src16[8];
uint16_t g_dst16[8];
uint8_t g_bytes[16];

struct SsiUdma : ::testing::Test {
  NativeBoard board;
  std::vector<std::pair<bool, Picos>> pb7;

  void SetUp() override {
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_SSI2);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_UDMA);
    board.gpiob.pin(7).connect([this](const vboard::Edge *edges, size_t count) {
      for (size_t i = 0; i < count; ++i) {
        pb7.push_back({edges[i].level, edges[i].when});
      }
    });
  }
  // SSI2 on PB7 as the strip driver sets it up, at `bitrate` from the 16 MHz reset clock.
  void Port(uint32_t bitrate, uint32_t protocol = SSI_FRF_MOTO_MODE_1) {
    GPIOPinTypeSSI(GPIO_PORTB_BASE, GPIO_PIN_7);
    GPIOPadConfigSet(GPIO_PORTB_BASE, GPIO_PIN_7, GPIO_STRENGTH_8MA_SC, GPIO_PIN_TYPE_OD);
    GPIOPinConfigure(GPIO_PB7_SSI2TX);
    SSIDisable(SSI2_BASE);
    SSIConfigSetExpClk(SSI2_BASE, SysCtlClockGet(), protocol, SSI_MODE_MASTER, bitrate, 8);
  }
  uint32_t Ris() { return SSIIntStatus(SSI2_BASE, false); }
  void Idle() {
    board.core.run_until([this] { return !board.ssi2.busy(); }, 10 * vboard::kMs);
  }
};

TEST_F(SsiUdma, ResetValues) {
  struct Reg {
    uint32_t addr, value;
  };
  const Reg regs[] = {
      {SSI2_BASE + SSI_O_CR0, 0},
      {SSI2_BASE + SSI_O_CR1, 0},
      {SSI2_BASE + SSI_O_SR, 0x3},
      {SSI2_BASE + SSI_O_CPSR, 0},
      {SSI2_BASE + SSI_O_IM, 0},
      {SSI2_BASE + SSI_O_RIS, 0x8},
      {SSI2_BASE + SSI_O_MIS, 0},
      {SSI2_BASE + SSI_O_DMACTL, 0},
      {SSI2_BASE + SSI_O_CC, 0},
      {SSI2_BASE + 0xFE0, 0x22},
      {SSI2_BASE + 0xFE8, 0x18},
      {SSI2_BASE + 0xFF0, 0x0D},
      {SSI2_BASE + 0xFFC, 0xB1},
      {UDMA_STAT, 0x001F0000},
      {UDMA_CTLBASE, 0},
      {UDMA_ALTBASE, 0x200},
      {UDMA_WAITSTAT, 0x03C3CF00},
      {UDMA_ENASET, 0},
      {UDMA_PRIOSET, 0},
      {UDMA_CHIS, 0},
      {UDMA_CHMAP1, 0},
      {UDMA_ERRCLR, 0},
      {UDMA_BASE + 0xFE0, 0x30},
      {UDMA_BASE + 0xFE4, 0xB2},
      {UDMA_BASE + 0xFF0, 0x0D},
  };
  for (const Reg &r : regs) {
    EXPECT_EQ(HWREG(r.addr), r.value) << std::hex << r.addr;
  }
  EXPECT_TRUE(board.diag.messages().empty());
}

TEST_F(SsiUdma, ClockDividersFromTheRequestedRate) {
  struct Case {
    uint32_t clock, rate, protocol;
    uint32_t cpsr, scr;
    bool sph, spo;
  };
  const Case cases[] = {
      {80000000, 3200000, SSI_FRF_MOTO_MODE_1, 2, 11, true, false}, // 3.333 Mbit/s
      {16000000, 1000000, SSI_FRF_MOTO_MODE_0, 2, 7, false, false},
      {80000000, 100000, SSI_FRF_MOTO_MODE_3, 4, 199, true, true}, // 2 would need SCR 399
      {80000000, 10000, SSI_FRF_MOTO_MODE_2, 32, 249, false, true},
      {80000000, 40000000, SSI_FRF_MOTO_MODE_1, 2, 0, true, false}, // the fastest clock
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.clock << " Hz / " << c.rate);
    SSIConfigSetExpClk(SSI2_BASE, c.clock, c.protocol, SSI_MODE_MASTER, c.rate, 8);
    uint32_t cr0 = HWREG(SSI2_BASE + SSI_O_CR0);
    EXPECT_EQ(HWREG(SSI2_BASE + SSI_O_CPSR), c.cpsr);
    EXPECT_EQ((cr0 & SSI_CR0_SCR_M) >> SSI_CR0_SCR_S, c.scr);
    EXPECT_EQ((cr0 & SSI_CR0_SPH) != 0, c.sph);
    EXPECT_EQ((cr0 & SSI_CR0_SPO) != 0, c.spo);
    EXPECT_EQ(cr0 & SSI_CR0_FRF_M, uint32_t(SSI_CR0_FRF_SPI));
    EXPECT_EQ(cr0 & SSI_CR0_DSS_M, 7u);
    EXPECT_EQ(HWREG(SSI2_BASE + SSI_O_CR1) & SSI_CR1_MS, 0u);
  }
  SSIConfigSetExpClk(SSI2_BASE, 16000000, SSI_FRF_MOTO_MODE_0, SSI_MODE_SLAVE, 1000000, 16);
  EXPECT_EQ(HWREG(SSI2_BASE + SSI_O_CR1) & SSI_CR1_MS, uint32_t(SSI_CR1_MS));
  EXPECT_EQ(HWREG(SSI2_BASE + SSI_O_CR0) & SSI_CR0_DSS_M, 15u);
}

TEST_F(SsiUdma, FramesShiftOutMsbFirstAtTheDividedRate) {
  Port(1000000); // 16 MHz / (2 * 8): 1 us per bit
  EXPECT_EQ(board.ssi2.bit_time(), vboard::kUs);
  SSIEnable(SSI2_BASE);
  pb7.clear();
  SSIDataPut(SSI2_BASE, 0xA5); // 1010 0101
  SSIDataPut(SSI2_BASE, 0x80); // follows without a gap (SPH 1): the line stays high from 7 to 9 us
  Idle();
  const std::vector<std::pair<bool, int>> expect = {
      {true, 0}, {false, 1}, {true, 2}, {false, 3}, {true, 5}, {false, 6}, {true, 7}, {false, 9},
  };
  ASSERT_EQ(pb7.size(), expect.size());
  for (size_t i = 0; i < expect.size(); ++i) {
    EXPECT_EQ(pb7[i].first, expect[i].first) << i;
    EXPECT_EQ(pb7[i].second - pb7[0].second, Picos(expect[i].second) * kUs) << i;
  }
  EXPECT_FALSE(board.gpiob.level(7)); // idles low
}

TEST_F(SsiUdma, FifoLevelsRawStatusAndTheInterruptLine) {
  Port(1000000);
  // Disabled: frames wait in the FIFO.
  for (int i = 0; i < 4; ++i) {
    SSIDataPut(SSI2_BASE, i);
  }
  EXPECT_EQ(Ris(), uint32_t(SSI_TXFF)); // at most half full
  SSIDataPut(SSI2_BASE, 4);
  EXPECT_EQ(Ris(), 0u);
  for (int i = 5; i < 8; ++i) {
    SSIDataPut(SSI2_BASE, i);
  }
  EXPECT_EQ(HWREG(SSI2_BASE + SSI_O_SR), uint32_t(SSI_SR_BSY)); // full, not empty, nothing received
  EXPECT_EQ(SSIDataPutNonBlocking(SSI2_BASE, 9), 0);

  SSIIntEnable(SSI2_BASE, SSI_TXFF);
  EXPECT_FALSE(board.nvic.line(INT_SSI2));
  // Loopback: the frames come back in order; the ninth frame received overruns.
  HWREG(SSI2_BASE + SSI_O_CR1) |= SSI_CR1_LBM;
  SSIEnable(SSI2_BASE);
  board.core.run_until([this] { return board.nvic.line(INT_SSI2); }, 100 * kUs);
  EXPECT_EQ(board.ssi2.tx_fifo_level(), 4);
  EXPECT_EQ(SSIIntStatus(SSI2_BASE, true), uint32_t(SSI_TXFF));
  SSIDataPut(SSI2_BASE, 8);
  Idle();
  EXPECT_EQ(Ris(), uint32_t(SSI_TXFF | SSI_RXFF | SSI_RXOR));
  board.core.idle(33 * kUs); // 32 bit times idle with data received: timeout
  EXPECT_EQ(Ris(), uint32_t(SSI_TXFF | SSI_RXFF | SSI_RXTO | SSI_RXOR));
  SSIIntClear(SSI2_BASE, SSI_TXFF | SSI_RXFF | SSI_RXTO | SSI_RXOR); // only the latched ones clear
  EXPECT_EQ(Ris(), uint32_t(SSI_TXFF | SSI_RXFF));
  for (uint32_t i = 0; i < 8; ++i) {
    uint32_t v = 0xFFFF;
    ASSERT_EQ(SSIDataGetNonBlocking(SSI2_BASE, &v), 1);
    EXPECT_EQ(v, i);
  }
  uint32_t v;
  EXPECT_EQ(SSIDataGetNonBlocking(SSI2_BASE, &v), 0);
  SSIIntDisable(SSI2_BASE, SSI_TXFF);
  EXPECT_FALSE(board.nvic.line(INT_SSI2));

  // End of transmission: TXRIS then means "everything sent".
  HWREG(SSI2_BASE + SSI_O_CR1) |= SSI_CR1_EOT;
  SSIDataPut(SSI2_BASE, 1);
  EXPECT_EQ(Ris() & SSI_TXFF, 0u);
  Idle();
  EXPECT_EQ(Ris() & SSI_TXFF, uint32_t(SSI_TXFF));
}

TEST_F(SsiUdma, TransferSetWritesEndPointersAndCount) {
  struct Case {
    uint32_t control, count;
    uint32_t src_off, dst_off; // end pointer minus start
  };
  const Case cases[] = {
      {UDMA_SIZE_8 | UDMA_SRC_INC_8 | UDMA_DST_INC_NONE | UDMA_ARB_4, 205, 204, 0},
      {UDMA_SIZE_16 | UDMA_SRC_INC_16 | UDMA_DST_INC_16 | UDMA_ARB_1, 10, 18, 18},
      {UDMA_SIZE_32 | UDMA_SRC_INC_32 | UDMA_DST_INC_8 | UDMA_ARB_8, 4, 12, 3},
      {UDMA_SIZE_8 | UDMA_SRC_INC_NONE | UDMA_DST_INC_8 | UDMA_ARB_1024, 1024, 0, 1023},
      {UDMA_SIZE_8 | UDMA_SRC_INC_8 | UDMA_DST_INC_8 | UDMA_ARB_1, 1, 0, 0},
  };
  uDMAControlBaseSet(g_table);
  EXPECT_EQ(HWREG(UDMA_CTLBASE), PTR_TO_ADDR(g_table));
  EXPECT_EQ(uDMAControlBaseGet(), (void *)g_table);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.count);
    uDMAChannelControlSet(7 | UDMA_ALT_SELECT, c.control);
    uDMAChannelTransferSet(7 | UDMA_ALT_SELECT, UDMA_MODE_AUTO, (void *)0x20001000, (void *)0x20002000,
                           c.count);
    const tDMAControlTable &e = g_table[32 + 7];
    EXPECT_EQ(e.pvSrcEndAddr, 0x20001000 + c.src_off);
    EXPECT_EQ(e.pvDstEndAddr, 0x20002000 + c.dst_off);
    EXPECT_EQ(e.ulControl, c.control | ((c.count - 1) << 4) | UDMA_MODE_AUTO);
  }
  EXPECT_EQ(g_table[7].ulControl, 0u); // the primary structure untouched
}

TEST_F(SsiUdma, BasicTransferFeedsTheFifoAndSignalsOnTheSsiInterrupt) {
  Port(1000000);
  for (int i = 0; i < 16; ++i) {
    g_bytes[i] = uint8_t(0x10 + i);
  }
  uDMAEnable();
  uDMAControlBaseSet(g_table);
  uDMAChannelAssign(UDMA_CH13_SSI2TX);
  EXPECT_EQ(HWREG(UDMA_CHMAP1), 0x00200000u);
  uDMAChannelControlSet(13, UDMA_SIZE_8 | UDMA_SRC_INC_8 | UDMA_DST_INC_NONE | UDMA_ARB_4);
  uDMAChannelTransferSet(13, UDMA_MODE_BASIC, g_bytes, (void *)(uintptr_t)(SSI2_BASE + SSI_O_DR), 16);
  SSIDMAEnable(SSI2_BASE, SSI_DMA_TX);
  std::vector<uint16_t> sent;
  board.ssi2.on_transmit([&](uint16_t d, Picos) { sent.push_back(d); });

  uDMAChannelEnable(13);
  // The port is disabled: the controller fills the FIFO and waits.
  EXPECT_EQ(board.ssi2.tx_fifo_level(), 8);
  EXPECT_EQ((g_table[13].ulControl & UDMA_CHCTL_XFERSIZE_M) >> 4, 7u); // 8 items to go
  EXPECT_EQ(g_table[13].ulControl & UDMA_CHCTL_XFERMODE_M, uint32_t(UDMA_MODE_BASIC));
  EXPECT_TRUE(uDMAChannelIsEnabled(13));
  SSIEnable(SSI2_BASE);
  board.core.run_until([] { return (uDMAIntStatus() & (1u << 13)) != 0; }, vboard::kMs);
  // Done: count 0, stop mode, channel disabled, and SSI2's line raised while CHIS holds the bit.
  EXPECT_EQ(g_table[13].ulControl & (UDMA_CHCTL_XFERSIZE_M | UDMA_CHCTL_XFERMODE_M), 0u);
  EXPECT_EQ(g_table[13].pvSrcEndAddr, PTR_TO_ADDR(&g_bytes[15])); // end pointers are not moved
  EXPECT_FALSE(uDMAChannelIsEnabled(13));
  EXPECT_TRUE(board.nvic.line(INT_SSI2));
  EXPECT_FALSE(board.nvic.line(INT_UDMA));
  // Mapped elsewhere, the completion is no longer SSI2's (it falls to the controller's own).
  HWREG(UDMA_CHMAP1) = 0;
  EXPECT_FALSE(board.nvic.line(INT_SSI2));
  EXPECT_TRUE(board.nvic.line(INT_UDMA));
  uDMAChannelAssign(UDMA_CH13_SSI2TX);
  uDMAIntClear(1u << 13);
  EXPECT_EQ(uDMAIntStatus(), 0u);
  EXPECT_FALSE(board.nvic.line(INT_SSI2));
  Idle();
  ASSERT_EQ(sent.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(sent[i], 0x10 + i);
  }
}

TEST_F(SsiUdma, UseBurstAndRequestMaskGateThePeripheralsRequests) {
  Port(1000000);
  uDMAEnable();
  uDMAControlBaseSet(g_table);
  uDMAChannelAssign(UDMA_CH13_SSI2TX);
  SSIDMAEnable(SSI2_BASE, SSI_DMA_TX);
  uDMAChannelControlSet(13, UDMA_SIZE_8 | UDMA_SRC_INC_8 | UDMA_DST_INC_NONE | UDMA_ARB_2);

  // Masked: nothing moves.
  uDMAChannelAttributeEnable(13, UDMA_ATTR_REQMASK);
  uDMAChannelTransferSet(13, UDMA_MODE_BASIC, g_bytes, (void *)(uintptr_t)(SSI2_BASE + SSI_O_DR), 16);
  uDMAChannelEnable(13);
  EXPECT_EQ(board.ssi2.tx_fifo_level(), 0);
  // Bursts only: 2 items per burst request while the FIFO is at most half full, so it stops at 6.
  uDMAChannelAttributeEnable(13, UDMA_ATTR_USEBURST);
  uDMAChannelAttributeDisable(13, UDMA_ATTR_REQMASK);
  EXPECT_EQ(uDMAChannelAttributeGet(13), uint32_t(UDMA_ATTR_USEBURST));
  EXPECT_EQ(board.ssi2.tx_fifo_level(), 6);
  // Single requests answered too: filled up.
  uDMAChannelAttributeDisable(13, UDMA_ATTR_USEBURST);
  EXPECT_EQ(board.ssi2.tx_fifo_level(), 8);
  EXPECT_EQ((g_table[13].ulControl & UDMA_CHCTL_XFERSIZE_M) >> 4, 7u);
}

TEST_F(SsiUdma, AutoTransferMovesHalfwordsOnASoftwareRequest) {
  for (int i = 0; i < 8; ++i) {
    g_src16[i] = uint16_t(0xA000 + i);
    g_dst16[i] = 0;
  }
  uDMAEnable();
  uDMAControlBaseSet(g_table);
  uDMAChannelControlSet(30, UDMA_SIZE_16 | UDMA_SRC_INC_16 | UDMA_DST_INC_16 | UDMA_ARB_2);
  uDMAChannelTransferSet(30, UDMA_MODE_AUTO, g_src16, g_dst16, 7);
  uDMAChannelEnable(30);
  EXPECT_EQ(g_dst16[0], 0); // nothing without a request
  HWREG(UDMA_SWREQ) = 1u << 30;
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(g_dst16[i], 0xA000 + i);
  }
  EXPECT_EQ(g_dst16[7], 0);
  EXPECT_EQ(uDMAIntStatus(), 1u << 30);
  EXPECT_TRUE(board.nvic.line(INT_UDMA)); // a software channel completes on the controller's line
  EXPECT_EQ(g_table[30].ulControl & (UDMA_CHCTL_XFERSIZE_M | UDMA_CHCTL_XFERMODE_M), 0u);
}

TEST_F(SsiUdma, BusErrorStopsTheChannelAndRaisesTheErrorLine) {
  board.diag.set_quiet(true);
  uDMAEnable();
  uDMAControlBaseSet(g_table);
  uDMAChannelControlSet(30, UDMA_SIZE_32 | UDMA_SRC_INC_32 | UDMA_DST_INC_32 | UDMA_ARB_4);
  uDMAChannelTransferSet(30, UDMA_MODE_AUTO, (void *)0x40070000, g_src16, 2); // nothing mapped there
  uDMAChannelEnable(30);
  HWREG(UDMA_SWREQ) = 1u << 30;
  EXPECT_EQ(HWREG(UDMA_ERRCLR), 1u);
  EXPECT_TRUE(board.nvic.line(INT_UDMAERR));
  EXPECT_FALSE(uDMAChannelIsEnabled(30));
  EXPECT_EQ(uDMAIntStatus(), 0u);
  HWREG(UDMA_ERRCLR) = 1;
  EXPECT_EQ(HWREG(UDMA_ERRCLR), 0u);
  EXPECT_FALSE(board.nvic.line(INT_UDMAERR));
}

// A transfer to SSI2's data register while the port's clock is off: the controller's first write
// faults (bus error, channel stopped), whether or not the port could have taken the items at once.
TEST_F(SsiUdma, ATransferToAPortWhoseClockIsOffStopsWithABusError) {
  board.diag.set_quiet(true);
  Port(1000000);
  uDMAEnable();
  uDMAControlBaseSet(g_table);
  uDMAChannelAssign(UDMA_CH13_SSI2TX);
  uDMAChannelControlSet(13, UDMA_SIZE_8 | UDMA_SRC_INC_8 | UDMA_DST_INC_NONE | UDMA_ARB_4);
  uDMAChannelTransferSet(13, UDMA_MODE_BASIC, g_bytes, (void *)(uintptr_t)(SSI2_BASE + SSI_O_DR), 16);
  SSIDMAEnable(SSI2_BASE, SSI_DMA_TX);
  SysCtlPeripheralDisable(SYSCTL_PERIPH_SSI2);
  uDMAChannelEnable(13);
  EXPECT_EQ(HWREG(UDMA_ERRCLR), 1u);
  EXPECT_TRUE(board.nvic.line(INT_UDMAERR));
  EXPECT_FALSE(uDMAChannelIsEnabled(13));
  EXPECT_EQ(board.ssi2.tx_fifo_level(), 0);
  EXPECT_EQ((g_table[13].ulControl & UDMA_CHCTL_XFERSIZE_M) >> 4, 15u); // nothing moved
}

} // namespace
