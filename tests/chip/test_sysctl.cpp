// System control: the clock the chip layer sets and reports, when the processor actually switches,
// the clock gates the bus enforces, presence and reset cause.
#include <gtest/gtest.h>

#include "driverlib/gpio.h"
#include "driverlib/hw_ints.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/hw_sysctl.h"
#include "driverlib/sysctl.h"
#include "machine/board.h"
#include "support/native_board.h"

namespace {

using vboard::kMs;
using vboard::kUs;

constexpr uint32_t kClock80MHz = SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_XTAL_16MHZ | SYSCTL_OSC_MAIN;

int g_hard_faults = 0;
void OnHardFault() { ++g_hard_faults; }

struct SysCtlTest : ::testing::Test {
  NativeBoard board;
  vboard::Handler vectors[NUM_INTERRUPTS] = {};
  void SetUp() override {
    g_hard_faults = 0;
    vectors[FAULT_HARD] = OnHardFault;
    board.core.set_vectors(vectors, NUM_INTERRUPTS);
    board.diag.set_quiet(true);
  }
  // Runs the firmware call as the foreground, as main does.
  void run(const std::function<void()> &fn) { ASSERT_TRUE(board.core.run(fn, vboard::kSecond)); }
};

// The clock registers as the chip leaves reset and after the start-up's clock call: the values the
// hardware acts on, and the rate the chip layer derives from them.
TEST_F(SysCtlTest, ClockRegistersAndReportedRate) {
  struct Case {
    const char *what;
    bool set;
    uint32_t rcc, rcc2, rate;
  } cases[] = {
      {"reset", false, 0x078E3AD1, 0x07C06810, 16'000'000},
      // RCC: main oscillator on, 16 MHz crystal (0x15), PLL powered, divider in use (its value in
      // RCC2), bypass clear; PWM divider and reserved bit 12 as at reset.
      // RCC2 in use: DIV400, SYSDIV2 2 with LSB 0 (400 MHz / 5), PLL powered, bypass clear.
      {"80 MHz from the PLL", true, 0x004E1540, 0xC1004000, 80'000'000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.set) {
      run([] { SysCtlClockSet(kClock80MHz); });
    }
    EXPECT_EQ(HWREG(SYSCTL_RCC), c.rcc);
    EXPECT_EQ(HWREG(SYSCTL_RCC2), c.rcc2);
    EXPECT_EQ(SysCtlClockGet(), c.rate);
    EXPECT_EQ(board.sched.cpu_hz(), c.rate);
  }
  EXPECT_EQ(kClock80MHz, 0xC1000540u);
}

// The processor keeps running on the oscillator while the PLL locks and only then moves to 80 MHz.
TEST_F(SysCtlTest, ProcessorSwitchesTo80MHzOnlyOnceThePllHasLocked) {
  std::vector<std::pair<vboard::Picos, uint32_t>> changes;
  board.sched.on_clock_change([&] { changes.push_back({board.sched.now(), board.sched.cpu_hz()}); });
  vboard::Picos start = board.sched.now();
  run([] { SysCtlClockSet(kClock80MHz); });

  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().second, 80'000'000u);
  // The crystal starts, then the PLL locks; no change to a PLL rate comes before that.
  vboard::Picos locked = start + vboard::SysCtl::kMoscStartTime + vboard::SysCtl::kPllLockTime;
  for (const auto &[when, hz] : changes) {
    if (hz == 80'000'000u) {
      EXPECT_GE(when, locked);
      EXPECT_LT(when, locked + 10 * kUs);
      break;
    }
    EXPECT_LE(hz, 16'000'000u) << "at " << uint64_t(when / kUs) << " us";
  }
  EXPECT_TRUE(HWREG(SYSCTL_RIS) & SYSCTL_INT_PLL_LOCK);
  EXPECT_EQ(HWREG(SYSCTL_PLLSTAT), 1u);
  EXPECT_TRUE(board.diag.messages().empty()) << board.diag.messages().front();

  // The same setting again finds the PLL locked already and returns at once.
  vboard::Picos again = board.sched.now();
  run([] { SysCtlClockSet(kClock80MHz); });
  EXPECT_LT(board.sched.now() - again, 20 * kUs);
  EXPECT_EQ(board.sched.cpu_hz(), 80'000'000u);
}

// Clearing the bypass before the lock does not speed the processor up early: it keeps the
// oscillator's clock until the lock arrives, and the model says why.
TEST_F(SysCtlTest, PllSelectedBeforeLockTakesEffectAtLock) {
  HWREG(SYSCTL_RCC2) = 0xC1004010; // RCC2 in use: PLL powered, PIOSC reference, 400 MHz / 5
  HWREG(SYSCTL_RCC) = 0x078E3AD1 | SYSCTL_RCC_USESYSDIV;
  EXPECT_EQ(board.sched.cpu_hz(), 16'000'000u);
  EXPECT_FALSE(board.diag.messages().empty());
  board.core.idle(vboard::SysCtl::kPllLockTime - 10 * kUs);
  EXPECT_EQ(board.sched.cpu_hz(), 16'000'000u);
  EXPECT_FALSE(HWREG(SYSCTL_RIS) & SYSCTL_INT_PLL_LOCK);
  board.core.idle(20 * kUs);
  EXPECT_EQ(board.sched.cpu_hz(), 80'000'000u);
  EXPECT_EQ(board.sysctl.system_clock_hz(), 80'000'000u);
}

// Other settings through the same operations: the rate the chip layer reports is the rate the
// processor gets (a wrong field on either side shows as a mismatch).
TEST_F(SysCtlTest, OtherClockSettingsReportWhatTheProcessorRuns) {
  struct Case {
    uint32_t config, rate;
  } cases[] = {
      {SYSCTL_SYSDIV_4 | SYSCTL_USE_PLL | SYSCTL_XTAL_16MHZ | SYSCTL_OSC_MAIN, 50'000'000},
      {SYSCTL_SYSDIV_5 | SYSCTL_USE_PLL | SYSCTL_XTAL_16MHZ | SYSCTL_OSC_MAIN, 40'000'000},
      {SYSCTL_SYSDIV_1 | SYSCTL_USE_OSC | SYSCTL_XTAL_16MHZ | SYSCTL_OSC_MAIN, 16'000'000},
      {SYSCTL_SYSDIV_4 | SYSCTL_USE_OSC | SYSCTL_OSC_INT, 4'000'000},
      {SYSCTL_SYSDIV_1 | SYSCTL_USE_OSC | SYSCTL_OSC_INT4, 4'000'000},
      {SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_XTAL_16MHZ | SYSCTL_OSC_MAIN, 80'000'000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.config);
    uint32_t config = c.config;
    run([config] { SysCtlClockSet(config); });
    EXPECT_EQ(SysCtlClockGet(), c.rate);
    EXPECT_EQ(board.sched.cpu_hz(), c.rate);
  }
  EXPECT_TRUE(board.diag.messages().empty()) << board.diag.messages().front();
}

// A wrong crystal setting runs the PLL off its target: the processor's rate shows the error
// although the chip layer computes the nominal rate from the registers.
TEST_F(SysCtlTest, WrongCrystalSettingShowsInTheProcessorRate) {
  run([] { SysCtlClockSet(SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_XTAL_8MHZ | SYSCTL_OSC_MAIN); });
  EXPECT_EQ(SysCtlClockGet(), 80'000'000u);
  EXPECT_EQ(board.sched.cpu_hz(), 160'000'000u);
}

// The clock gates of every peripheral the firmware uses: the per-module register bit, the legacy
// bit where there is one, readiness, presence and the gate the bus applies.
TEST_F(SysCtlTest, PeripheralEnableSetsTheGateRegistersTheChipUses) {
  using M = vboard::SysCtl::Module;
  struct Case {
    const char *what;
    uint32_t periph;
    uint32_t rcgc_offset; // RCGCxxx, 0x600 + 4 * module
    int bit;
    int legacy; // RCGC0..2, or -1
    int legacy_bit;
    M module;
  } cases[] = {
      {"GPIOA", SYSCTL_PERIPH_GPIOA, 0x608, 0, 2, 0, M::kGpio},
      {"GPIOB", SYSCTL_PERIPH_GPIOB, 0x608, 1, 2, 1, M::kGpio},
      {"GPIOF", SYSCTL_PERIPH_GPIOF, 0x608, 5, 2, 5, M::kGpio},
      {"HIBERNATE", SYSCTL_PERIPH_HIBERNATE, 0x614, 0, 0, 6, M::kHibernate},
      {"SSI2", SYSCTL_PERIPH_SSI2, 0x61C, 2, -1, 0, M::kSsi},
      {"UDMA", SYSCTL_PERIPH_UDMA, 0x60C, 0, 2, 13, M::kDma},
      {"UART0", SYSCTL_PERIPH_UART0, 0x618, 0, 1, 0, M::kUart},
      {"UART1", SYSCTL_PERIPH_UART1, 0x618, 1, 1, 1, M::kUart},
      {"UART2", SYSCTL_PERIPH_UART2, 0x618, 2, 1, 2, M::kUart},
      {"TIMER0", SYSCTL_PERIPH_TIMER0, 0x604, 0, 1, 16, M::kTimer},
      {"TIMER1", SYSCTL_PERIPH_TIMER1, 0x604, 1, 1, 17, M::kTimer},
  };
  EXPECT_EQ(SYSCTL_PERIPH_UART0, 0x10000001u);
  EXPECT_EQ(SYSCTL_PERIPH_UART1, 0x10000002u);
  EXPECT_EQ(SYSCTL_PERIPH_UART2, 0x10000004u);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t rcgc = SYSCTL_BASE + c.rcgc_offset;
    uint32_t pr = SYSCTL_BASE + 0xA00 + (c.rcgc_offset - 0x600);
    EXPECT_TRUE(SysCtlPeripheralPresent(c.periph));
    EXPECT_FALSE(board.sysctl.clocked(c.module, c.bit));
    EXPECT_FALSE(SysCtlPeripheralReady(c.periph));
    SysCtlPeripheralEnable(c.periph);
    EXPECT_EQ((HWREG(rcgc) >> c.bit) & 1, 1u);
    EXPECT_EQ((HWREG(pr) >> c.bit) & 1, 1u);
    if (c.legacy >= 0) {
      EXPECT_EQ((HWREG(SYSCTL_RCGC0 + 4 * c.legacy) >> c.legacy_bit) & 1, 1u);
    }
    EXPECT_TRUE(board.sysctl.clocked(c.module, c.bit));
    EXPECT_TRUE(SysCtlPeripheralReady(c.periph));
  }
  // Disabling through either view turns the one gate off.
  SysCtlPeripheralDisable(SYSCTL_PERIPH_UART0);
  EXPECT_EQ(HWREG(SYSCTL_BASE + 0x618), 0x6u);
  HWREG(SYSCTL_BASE + 0x608) = 0x3; // RCGCGPIO: ports A and B only
  EXPECT_EQ(HWREG(SYSCTL_RCGC2) & 0x3F, 0x3u);
  EXPECT_FALSE(board.sysctl.clocked(M::kGpio, 5));
}

// A register access to a peripheral whose clock is off is a bus fault; once enabled it works.
TEST_F(SysCtlTest, AccessBeforeEnableFaultsAfterEnableWorks) {
  run([] { (void)(uint32_t)HWREG(GPIO_PORTF_BASE + 0x400); });
  ASSERT_TRUE(board.core.fault().has_value());
  EXPECT_NE(board.core.fault()->find("0x40025400"), std::string::npos) << *board.core.fault();
  EXPECT_NE(board.core.fault()->find("not clocked"), std::string::npos) << *board.core.fault();
  EXPECT_EQ(g_hard_faults, 1);

  run([] {
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOF);
    HWREG(GPIO_PORTF_BASE + 0x400) = 0x0E;
  });
  EXPECT_EQ(g_hard_faults, 1);
  EXPECT_EQ(HWREG(GPIO_PORTF_BASE + 0x400), 0x0Eu);
}

// Reset causes accumulate until cleared; a power-on reset starts over.
TEST_F(SysCtlTest, ResetCauseGetAndClear) {
  EXPECT_EQ(SysCtlResetCauseGet(), SYSCTL_CAUSE_POR);
  SysCtlResetCauseClear(SysCtlResetCauseGet());
  EXPECT_EQ(SysCtlResetCauseGet(), 0u);
  EXPECT_EQ(board.sysctl.reset_cause(), 0u);

  struct Step {
    uint32_t cause, expected;
  } steps[] = {
      {SYSCTL_CAUSE_SW, SYSCTL_CAUSE_SW},
      {SYSCTL_CAUSE_EXT, SYSCTL_CAUSE_SW | SYSCTL_CAUSE_EXT},
      {SYSCTL_CAUSE_WDOG0, SYSCTL_CAUSE_SW | SYSCTL_CAUSE_EXT | SYSCTL_CAUSE_WDOG0},
      {SYSCTL_CAUSE_POR, SYSCTL_CAUSE_POR},
  };
  for (const auto &s : steps) {
    board.sysctl.set_reset_cause(s.cause);
    board.reset();
    EXPECT_EQ(SysCtlResetCauseGet(), s.expected) << s.cause;
  }
  SysCtlResetCauseClear(SYSCTL_CAUSE_POR | SYSCTL_CAUSE_EXT);
  EXPECT_EQ(SysCtlResetCauseGet(), 0u);
}

// The delay loop takes three processor cycles per pass.
TEST_F(SysCtlTest, DelayTakesThreeCyclesPerPass) {
  vboard::Picos start = board.sched.now();
  run([] { SysCtlDelay(1000); });
  EXPECT_EQ(board.sched.now() - start, board.sched.cycles(3000)); // 187.5 us at 16 MHz
}

} // namespace
