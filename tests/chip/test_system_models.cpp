// The system models at register level, on the board's bus as a program reaches them, checked
// against what the chip's datasheet says each register does: the watchdogs, the hibernation
// module, the flash controller, the EEPROM, the trace blocks (DWT, ITM), the SCB's identification,
// MPU and debug registers, and the system control's software resets and bus apertures. Time moves
// through the scheduler alone (no firmware runs).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "machine/board.h"
#include "support/native_board.h"

namespace {

using vboard::kMs;
using vboard::kSecond;
using vboard::kUs;
using vboard::Picos;
using vboard::SysCtl;

constexpr uint32_t kSysCtl = 0x400FE000, kWdt0 = 0x40000000, kWdt1 = 0x40001000, kHib = 0x400FC000,
                   kFlash = 0x400FD000, kEeprom = 0x400AF000;
constexpr uint32_t kRcgcWd = kSysCtl + 0x600, kRcgcHib = kSysCtl + 0x614, kRcgcEeprom = kSysCtl + 0x658;

struct SystemModels : ::testing::Test {
  NativeBoard board;
  void SetUp() override { board.diag.set_quiet(true); }
  uint32_t rd(uint32_t addr) { return board.bus.read(addr, 4); }
  void wr(uint32_t addr, uint32_t v) { board.bus.write(addr, v, 4); }
  void run_for(Picos t) { board.sched.run_until(board.sched.now() + t); }
  void at_cycles(Picos start, uint64_t cycles, uint32_t hz) {
    board.sched.run_until(start + vboard::ClockRate(hz).time(cycles));
  }
};

// ---- Watchdogs.

// Both watchdogs: the interrupt at the first time-out (LOAD cycles of the watchdog's clock), the
// reset at the second with the interrupt left uncleared. Watchdog 0 counts the system clock (80 MHz
// here), watchdog 1 the 16 MHz precision oscillator whatever the system clock.
TEST_F(SystemModels, WatchdogTimesOutThenResets) {
  struct Case {
    uint32_t base;
    int instance;
    uint32_t hz, cause;
  } cases[] = {{kWdt0, 0, 80'000'000, SysCtl::kRescWdt0}, {kWdt1, 1, 16'000'000, SysCtl::kRescWdt1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.instance);
    board.reset();
    board.sched.set_cpu_hz(80'000'000);
    wr(kRcgcWd, 1u << c.instance);
    wr(c.base + 0x000, 1000); // WDTLOAD
    wr(c.base + 0x008, 0x3);  // INTEN, RESEN
    Picos start = board.sched.now();
    at_cycles(start, 999, c.hz);
    EXPECT_EQ(rd(c.base + 0x010), 0u); // WDTRIS
    EXPECT_EQ(rd(c.base + 0x004), 1u); // WDTVALUE
    EXPECT_FALSE(board.nvic.pending(34));
    at_cycles(start, 1000, c.hz);
    EXPECT_EQ(rd(c.base + 0x010), 1u);
    EXPECT_EQ(rd(c.base + 0x014), 1u); // WDTMIS
    EXPECT_TRUE(board.nvic.pending(34));
    EXPECT_EQ(rd(c.base + 0x004), 1000u); // reloaded
    at_cycles(start, 1999, c.hz);
    EXPECT_FALSE(board.system_reset_pending());
    at_cycles(start, 2000, c.hz);
    ASSERT_TRUE(board.system_reset_pending());
    board.system_reset();
    EXPECT_EQ(rd(kSysCtl + 0x05C), SysCtl::kRescPor | c.cause); // RESC: the cause added to power-on's
    wr(kRcgcWd, 3);
    EXPECT_EQ(rd(c.base + 0x008) & 1, 0u); // the reset cleared INTEN
  }
}

// Clearing the interrupt (WDTICR, any value) reloads the counter: a fed watchdog never resets.
// INTEN stays set once set; WDTLOCK closes every register until its key is written; with INTTYPE
// the time-out raises the NMI instead of the interrupt.
TEST_F(SystemModels, WatchdogFeedingLockAndNmi) {
  wr(kRcgcWd, 1);
  wr(kWdt0 + 0x000, 16000);
  wr(kWdt0 + 0x008, 0x3);
  for (int i = 0; i < 5; ++i) {
    run_for(900 * kUs);
    wr(kWdt0 + 0x00C, 0);
  }
  EXPECT_FALSE(board.system_reset_pending());
  EXPECT_EQ(rd(kWdt0 + 0x010), 0u);

  wr(kWdt0 + 0x008, 0); // INTEN stays
  EXPECT_EQ(rd(kWdt0 + 0x008) & 1, 1u);

  wr(kWdt0 + 0xC00, 0); // any value but the key locks
  EXPECT_EQ(rd(kWdt0 + 0xC00), 1u);
  wr(kWdt0 + 0x000, 5);
  EXPECT_EQ(rd(kWdt0 + 0x000), 16000u);
  wr(kWdt0 + 0xC00, 0x1ACCE551);
  EXPECT_EQ(rd(kWdt0 + 0xC00), 0u);

  wr(kWdt0 + 0x008, 0x5); // INTTYPE: the NMI
  wr(kWdt0 + 0x000, 100);
  run_for(100 * (kSecond / 16'000'000));
  EXPECT_TRUE(board.nvic.pending(2));
  EXPECT_FALSE(board.nvic.pending(34));
}

// Watchdog 1's writes cross into its clock: WDTCTL.WRC reads 0 until they have.
TEST_F(SystemModels, Watchdog1WriteCompleteBit) {
  wr(kRcgcWd, 2);
  EXPECT_EQ(rd(kWdt1 + 0x008) >> 31, 1u);
  wr(kWdt1 + 0x000, 1234);
  EXPECT_EQ(rd(kWdt1 + 0x008) >> 31, 0u);
  run_for(vboard::Watchdog::kWriteSyncTime);
  EXPECT_EQ(rd(kWdt1 + 0x008) >> 31, 1u);
}

// ---- Hibernation module.

// The RTC counts seconds and 1/32768 sub-seconds from the loaded value once enabled; the match on
// both raises RTCALT0 at that instant; the battery-backed memory and the running clock survive a
// system reset, and a power-on clears them.
TEST_F(SystemModels, HibernationClockMatchAndMemory) {
  wr(kRcgcHib, 1);
  wr(kHib + 0x010, 0x41); // CLK32EN, RTCEN
  run_for(vboard::Hibernate::kWriteTime);
  wr(kHib + 0x00C, 100); // HIBRTCLD
  run_for(vboard::Hibernate::kWriteTime);
  wr(kHib + 0x004, 102);           // HIBRTCM0
  wr(kHib + 0x028, 0x4000u << 16); // RTCSSM: half a second
  wr(kHib + 0x014, 1);             // RTCALT0 enabled
  wr(kHib + 0x030 + 4 * 15, 0xA5A50F0F);
  run_for(1500 * kMs);
  EXPECT_EQ(rd(kHib + 0x000), 101u);
  EXPECT_EQ(rd(kHib + 0x018) & 1, 0u);
  // 1.5 s and the three 32 kHz cycles waited after the load.
  EXPECT_EQ(rd(kHib + 0x028) & 0x7FFF, 16384u + 3);

  board.request_system_reset(SysCtl::kRescSw);
  board.system_reset();
  wr(kRcgcHib, 1);
  EXPECT_EQ(rd(kHib + 0x030 + 4 * 15), 0xA5A50F0Fu);
  run_for(1 * kSecond);
  EXPECT_EQ(rd(kHib + 0x000), 102u);
  EXPECT_EQ(rd(kHib + 0x018) & 1, 1u); // matched at 102.5 s
  EXPECT_TRUE(board.nvic.pending(59));

  board.reset();
  wr(kRcgcHib, 1);
  EXPECT_EQ(rd(kHib + 0x030 + 4 * 15), 0u);
  EXPECT_EQ(rd(kHib + 0x000), 0u);
}

// A write holds HIBCTL.WRC at 0 for three 32 kHz cycles and then raises the write-complete
// interrupt.
TEST_F(SystemModels, HibernationWriteTiming) {
  wr(kRcgcHib, 1);
  wr(kHib + 0x014, 0x10); // WC
  EXPECT_EQ(rd(kHib + 0x010) >> 31, 0u);
  run_for(vboard::Hibernate::kWriteTime - 1);
  EXPECT_EQ(rd(kHib + 0x010) >> 31, 0u);
  EXPECT_EQ(rd(kHib + 0x018) & 0x10, 0u);
  run_for(1);
  EXPECT_EQ(rd(kHib + 0x010) >> 31, 1u);
  EXPECT_EQ(rd(kHib + 0x018) & 0x10, 0x10u);
}

// ---- Flash controller.

// Program a word (bits only cleared), erase a 1 KiB page, the key, the protection registers, and
// the write buffer; each operation's busy bit for its time, then PRIS.
TEST_F(SystemModels, FlashProgramEraseKeyAndProtection) {
  auto flash = [&](uint32_t a) {
    uint32_t v = 0;
    std::memcpy(&v, &board.flash.contents()[a], 4);
    return v;
  };
  auto program = [&](uint32_t a, uint32_t v, uint32_t key = 0xA442) {
    wr(kFlash + 0x000, a);
    wr(kFlash + 0x004, v);
    wr(kFlash + 0x008, key << 16 | 1);
  };
  program(0x400, 0xFF00FF00);
  EXPECT_EQ(rd(kFlash + 0x008), 1u); // busy
  run_for(vboard::FlashCtrl::kProgramTime - 1);
  EXPECT_EQ(rd(kFlash + 0x008), 1u);
  run_for(1);
  EXPECT_EQ(rd(kFlash + 0x008), 0u);
  EXPECT_EQ(rd(kFlash + 0x00C) & 2, 2u); // PRIS
  program(0x400, 0xF0F0F0F0);
  run_for(vboard::FlashCtrl::kProgramTime);
  EXPECT_EQ(flash(0x400), 0xF000F000u); // programming only clears bits

  program(0x404, 0, 0x1234); // no key
  EXPECT_EQ(rd(kFlash + 0x008), 0u);
  EXPECT_EQ(flash(0x404), 0xFFFFFFFFu);

  program(0x7FC, 0x11111111); // the page before
  run_for(vboard::FlashCtrl::kProgramTime);
  wr(kFlash + 0x000, 0x523); // any address in the page
  wr(kFlash + 0x008, 0xA4420002);
  EXPECT_EQ(rd(kFlash + 0x008), 2u);
  run_for(vboard::FlashCtrl::kEraseTime);
  EXPECT_EQ(flash(0x400), 0xFFFFFFFFu);
  EXPECT_EQ(flash(0x3FC), 0xFFFFFFFFu);
  EXPECT_EQ(flash(0x7FC), 0xFFFFFFFFu);

  // FMPPE0 bit 1 cleared protects 0x800-0xFFF; the bit cannot be set again.
  wr(kSysCtl + 0x400, 0xFFFFFFFD);
  wr(kSysCtl + 0x400, 0xFFFFFFFF);
  EXPECT_EQ(rd(kSysCtl + 0x400), 0xFFFFFFFDu);
  program(0x800, 0);
  EXPECT_EQ(flash(0x800), 0xFFFFFFFFu);
  EXPECT_EQ(rd(kFlash + 0x00C) & 1, 1u); // ARIS
  program(0x1000, 0);
  run_for(vboard::FlashCtrl::kProgramTime);
  EXPECT_EQ(flash(0x1000), 0u);

  // The write buffer: the words flagged in FWBVAL go to the 128-byte row at FMA.
  wr(kFlash + 0x100, 0xAAAA0000);
  wr(kFlash + 0x108, 0xBBBB0002);
  EXPECT_EQ(rd(kFlash + 0x030), 0x5u);
  wr(kFlash + 0x000, 0x2040);
  wr(kFlash + 0x020, 0xA4420001);
  EXPECT_EQ(rd(kFlash + 0x020), 1u);
  run_for(2 * vboard::FlashCtrl::kProgramTime);
  EXPECT_EQ(rd(kFlash + 0x020), 0u);
  EXPECT_EQ(flash(0x2000), 0xAAAA0000u);
  EXPECT_EQ(flash(0x2004), 0xFFFFFFFFu);
  EXPECT_EQ(flash(0x2008), 0xBBBB0002u);
  EXPECT_EQ(rd(kFlash + 0x030), 0u);

  EXPECT_EQ(rd(kFlash + 0xFC0), 0x7Fu); // FSIZE: 256 KiB
  EXPECT_EQ(rd(kFlash + 0xFC4), 0x7Fu); // SSIZE: 32 KiB
}

// ---- EEPROM.

// Words by block and offset; EERDWRINC steps the offset and wraps within the block; a write keeps
// WORKING set for its time and a second one meanwhile is refused with WRBUSY; contents survive a
// reset; a mass erase needs EEDBGME's key.
TEST_F(SystemModels, EepromWordsTimingAndErase) {
  wr(kRcgcEeprom, 1);
  EXPECT_EQ(rd(kEeprom + 0x000), 0x00200200u); // 32 blocks, 512 words
  EXPECT_EQ(rd(kEeprom + 0x018), 0u);
  wr(kEeprom + 0x004, 5);
  wr(kEeprom + 0x008, 15);
  wr(kEeprom + 0x014, 0x0F0F0F0F);
  EXPECT_EQ(rd(kEeprom + 0x008), 0u); // wrapped
  EXPECT_EQ(rd(kEeprom + 0x018) & 1, 1u);
  wr(kEeprom + 0x010, 0x12345678); // refused
  EXPECT_EQ(rd(kEeprom + 0x018), 0x21u);
  run_for(vboard::Eeprom::kWriteTime);
  EXPECT_EQ(rd(kEeprom + 0x018) & 1, 0u);
  wr(kEeprom + 0x008, 15);
  EXPECT_EQ(rd(kEeprom + 0x010), 0x0F0F0F0Fu);
  wr(kEeprom + 0x008, 0);
  EXPECT_EQ(rd(kEeprom + 0x010), 0xFFFFFFFFu); // the refused write left it erased

  board.reset();
  wr(kRcgcEeprom, 1);
  wr(kEeprom + 0x004, 5);
  wr(kEeprom + 0x008, 15);
  EXPECT_EQ(rd(kEeprom + 0x010), 0x0F0F0F0Fu);
  wr(kEeprom + 0x080, 0x00000001); // no key
  EXPECT_EQ(rd(kEeprom + 0x010), 0x0F0F0F0Fu);
  wr(kEeprom + 0x080, 0xE37B0001);
  run_for(vboard::Eeprom::kEraseTime);
  EXPECT_EQ(rd(kEeprom + 0x010), 0xFFFFFFFFu);
}

// ---- Trace blocks and the SCB.

// CYCCNT counts the processor's cycles only with DEMCR.TRCENA and CYCCNTENA both set, and goes on
// at the new rate when the clock changes.
TEST_F(SystemModels, CycleCounterCountsProcessorCycles) {
  constexpr uint32_t kDemcr = 0xE000EDFC, kCtrl = 0xE0001000, kCyccnt = 0xE0001004;
  wr(kCtrl, 1);
  run_for(10 * kUs);
  EXPECT_EQ(rd(kCyccnt), 0u);     // TRCENA off
  EXPECT_EQ(rd(kCtrl) >> 28, 4u); // four comparators
  wr(kDemcr, 1u << 24);
  run_for(10 * kUs);
  EXPECT_EQ(rd(kCyccnt), 160u);
  board.sched.set_cpu_hz(80'000'000);
  run_for(10 * kUs);
  EXPECT_EQ(rd(kCyccnt), 960u);
  wr(kCtrl, 0);
  run_for(10 * kUs);
  EXPECT_EQ(rd(kCyccnt), 960u);
  wr(kCyccnt, 0xFFFFFFF0);
  wr(kCtrl, 1);
  run_for(1 * kUs);
  EXPECT_EQ(rd(kCyccnt), 64u); // wrapped
}

// A stimulus port sends only with TRCENA, ITMENA and its enable set; the control registers take
// writes only once the lock is open.
TEST_F(SystemModels, ItmStimulusPortsAndLock) {
  std::vector<std::pair<int, uint32_t>> out;
  board.itm.set_sink([&](int port, uint32_t v, unsigned) { out.emplace_back(port, v); });
  constexpr uint32_t kStim = 0xE0000000, kTer = 0xE0000E00, kTcr = 0xE0000E80, kLar = 0xE0000FB0;
  wr(0xE000EDFC, 1u << 24);
  wr(kTcr, 1); // locked: ignored
  EXPECT_EQ(rd(kTcr), 0u);
  wr(kLar, 0xC5ACCE55);
  wr(kTcr, 1);
  wr(kTer, 1u << 3);
  EXPECT_EQ(rd(kStim), 1u); // FIFOREADY
  wr(kStim + 0, 'x');       // port 0 not enabled
  board.bus.write(kStim + 12, 0x1234, 2);
  wr(0xE000EDFC, 0); // TRCENA off
  wr(kStim + 12, 0x55);
  EXPECT_EQ(out, (std::vector<std::pair<int, uint32_t>>{{3, 0x1234}}));
}

// What start-up code reads of the processor: its identity, the MPU's size, the FPU's features;
// AIRCR's reset request takes its key.
TEST_F(SystemModels, ScbIdentificationMpuAndResetRequest) {
  struct Reg {
    uint32_t addr, value;
  } regs[] = {
      {0xE000ED00, 0x410FC241}, // CPUID: Cortex-M4 r0p1
      {0xE000ED90, 0x00000800}, // MPU_TYPE: 8 regions
      {0xE000ED94, 0},          // MPU_CTRL
      {0xE000EDFC, 0},          // DEMCR
      {0xE000ED60, 0x01101110}, // ID_ISAR0
      {0xE000EF40, 0x10110021}, // MVFR0: single precision
      {0xE000EF34, 0xC0000000}, // FPCCR: ASPEN, LSPEN
      {0xE000E004, 0x4},        // ICTR: up to 160 interrupt lines
      {0xE0040004, 0x1},        // TPIU_CSPSR: a one-bit port
      {0xE00400F0, 0x1},        // TPIU_SPPR: Manchester after reset
  };
  for (const Reg &r : regs) {
    EXPECT_EQ(rd(r.addr), r.value) << vboard::hex32(r.addr);
  }
  wr(0xE000ED98, 5); // MPU_RNR
  wr(0xE000EDA0, 0x0303002B);
  wr(0xE000ED98, 0);
  EXPECT_EQ(rd(0xE000EDA0), 0u);
  wr(0xE000ED98, 5);
  EXPECT_EQ(rd(0xE000EDA0), 0x0303002Bu);

  wr(0xE000ED0C, 0x00000004); // no key
  EXPECT_FALSE(board.system_reset_pending());
  wr(0xE000ED0C, 0x05FA0004);
  EXPECT_TRUE(board.system_reset_pending());
}

// ---- System control.

// GPIOHBCTL says which ports are on the high-performance bus; a software reset register puts a
// peripheral back to its reset state (per-module SRCR and the legacy SRCR0 view of it).
TEST_F(SystemModels, BusAperturesAndSoftwareReset) {
  wr(kSysCtl + 0x06C, 0x21);
  EXPECT_TRUE(board.sysctl.gpio_on_ahb(0));
  EXPECT_FALSE(board.sysctl.gpio_on_ahb(1));
  EXPECT_TRUE(board.sysctl.gpio_on_ahb(5));
  EXPECT_EQ(rd(kSysCtl + 0x06C), 0x21u);

  struct Case {
    const char *what;
    uint32_t reg, bit;
  } cases[] = {{"SRCRWD", kSysCtl + 0x500, 1u << 0}, {"SRCR0", kSysCtl + 0x040, 1u << 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    wr(kRcgcWd, 1);
    wr(kWdt0, 1234);
    wr(c.reg, c.bit);
    EXPECT_EQ(rd(c.reg), c.bit);
    wr(c.reg, 0);
    EXPECT_EQ(rd(kWdt0), 0xFFFFFFFFu);
    EXPECT_EQ(rd(kSysCtl + 0x05C), SysCtl::kRescPor); // not a chip reset
  }
}

// The blocks the board leaves out stop the run, naming themselves and the register.
TEST_F(SystemModels, UsbAndCanAreNotModelled) {
  struct Case {
    uint32_t addr;
    const char *text;
  } cases[] = {{0x40050004, "USB0: read of the register at 0x40050004 (offset 0x00000004)"},
               {0x40040000, "CAN0: read of the register at 0x40040000"},
               {0xE0002008, "FPB: read of the register at 0xE0002008"}};
  for (const Case &c : cases) {
    try {
      rd(c.addr);
      ADD_FAILURE() << "no stop at " << vboard::hex32(c.addr);
    } catch (const vboard::NotModelled &e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

} // namespace
