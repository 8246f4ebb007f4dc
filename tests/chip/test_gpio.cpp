// GPIO: register layout after the chip-layer calls the firmware makes, address-masked data, the
// commit protection of PF0, pad drive and pulls, alternate-function routing.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <vector>

#include "driverlib/gpio.h"
#include "driverlib/hw_gpio.h"
#include "driverlib/hw_ints.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/interrupt.h"
#include "driverlib/sysctl.h"
#include "machine/board.h"
#include "support/native_board.h"

namespace {

int g_port_f_entries = 0;
void OnPortF() {
  ++g_port_f_entries;
  HWREG(GPIO_PORTF_BASE + GPIO_O_ICR) = HWREG(GPIO_PORTF_BASE + GPIO_O_MIS);
}

struct GpioTest : ::testing::Test {
  NativeBoard board;
  vboard::Handler vectors[NUM_INTERRUPTS] = {};
  void SetUp() override {
    board.core.set_vectors(vectors, NUM_INTERRUPTS);
    board.diag.set_quiet(true);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOF);
  }
  static uint32_t reg(uint32_t base, uint32_t off) { return HWREG(base + off); }
  static void unlock_pf0() {
    HWREG(GPIO_PORTF_BASE + GPIO_O_LOCK) = GPIO_LOCK_KEY_DD;
    HWREG(GPIO_PORTF_BASE + GPIO_O_CR) |= 0x01;
    HWREG(GPIO_PORTF_BASE + GPIO_O_LOCK) = 0;
  }
};

// The pad and direction registers after each configuration the firmware makes, port by port.
TEST_F(GpioTest, PadRegistersAfterTheFirmwaresConfigurations) {
  struct Case {
    const char *what;
    uint32_t base;
    std::function<void()> configure;
    // DIR, AFSEL, DR2R, DR4R, DR8R, SLR, ODR, PUR, PDR, DEN, AMSEL
    uint32_t dir, afsel, dr2r, dr4r, dr8r, slr, odr, pur, pdr, den, amsel;
  } cases[] = {
      {"console PA0/PA1", GPIO_PORTA_BASE, [] { GPIOPinTypeUART(GPIO_PORTA_BASE, GPIO_PIN_0 | GPIO_PIN_1); },
       0x00, 0x03, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00},
      {"trace pin PB4", GPIO_PORTB_BASE,
       [] {
         GPIODirModeSet(GPIO_PORTB_BASE, GPIO_PIN_4, GPIO_DIR_MODE_OUT);
         GPIOPadConfigSet(GPIO_PORTB_BASE, GPIO_PIN_4, GPIO_STRENGTH_8MA_SC, GPIO_PIN_TYPE_STD);
       },
       0x10, 0x00, 0xEF, 0x00, 0x10, 0x10, 0x00, 0x00, 0x00, 0x10, 0x00},
      {"strip data PB7 (with PB4)", GPIO_PORTB_BASE,
       [] {
         GPIOPinTypeSSI(GPIO_PORTB_BASE, GPIO_PIN_7);
         GPIOPadConfigSet(GPIO_PORTB_BASE, GPIO_PIN_7, GPIO_STRENGTH_8MA_SC, GPIO_PIN_TYPE_OD);
       },
       0x10, 0x80, 0x6F, 0x00, 0x90, 0x90, 0x80, 0x00, 0x00, 0x90, 0x00},
      {"buttons PF0/PF4", GPIO_PORTF_BASE,
       [] {
         unlock_pf0();
         GPIODirModeSet(GPIO_PORTF_BASE, 0x11, GPIO_DIR_MODE_IN);
         GPIOPadConfigSet(GPIO_PORTF_BASE, 0x11, GPIO_STRENGTH_2MA, GPIO_PIN_TYPE_STD_WPU);
       },
       0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x11, 0x00},
      {"LED PF1-PF3 (with the buttons)", GPIO_PORTF_BASE,
       [] {
         for (unsigned char pin : {GPIO_PIN_3, GPIO_PIN_2, GPIO_PIN_1}) {
           GPIOPinTypeTimer(GPIO_PORTF_BASE, pin);
           GPIOPadConfigSet(GPIO_PORTF_BASE, pin, GPIO_STRENGTH_8MA_SC, GPIO_PIN_TYPE_STD);
         }
       },
       0x00, 0x0E, 0xF1, 0x00, 0x0E, 0x0E, 0x00, 0x11, 0x00, 0x1F, 0x00},
      {"LED pins back to inputs", GPIO_PORTF_BASE,
       [] {
         for (unsigned char pin : {GPIO_PIN_1, GPIO_PIN_3, GPIO_PIN_2}) {
           GPIOPinTypeGPIOInput(GPIO_PORTF_BASE, pin);
         }
       },
       0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x1F, 0x00},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    c.configure();
    EXPECT_EQ(reg(c.base, GPIO_O_DIR), c.dir);
    EXPECT_EQ(reg(c.base, GPIO_O_AFSEL), c.afsel);
    EXPECT_EQ(reg(c.base, GPIO_O_DR2R), c.dr2r);
    EXPECT_EQ(reg(c.base, GPIO_O_DR4R), c.dr4r);
    EXPECT_EQ(reg(c.base, GPIO_O_DR8R), c.dr8r);
    EXPECT_EQ(reg(c.base, GPIO_O_SLR), c.slr);
    EXPECT_EQ(reg(c.base, GPIO_O_ODR), c.odr);
    EXPECT_EQ(reg(c.base, GPIO_O_PUR), c.pur);
    EXPECT_EQ(reg(c.base, GPIO_O_PDR), c.pdr);
    EXPECT_EQ(reg(c.base, GPIO_O_DEN), c.den);
    EXPECT_EQ(reg(c.base, GPIO_O_AMSEL), c.amsel);
  }
}

// PCTL after each pin function the firmware selects: one 4-bit field per pin, the others kept.
TEST_F(GpioTest, PinConfigureWritesThePinsPctlField) {
  struct Case {
    const char *what;
    uint32_t config, base, pctl;
  } cases[] = {
      {"PA0 U0RX", GPIO_PA0_U0RX, GPIO_PORTA_BASE, 0x00000001},
      {"PA1 U0TX", GPIO_PA1_U0TX, GPIO_PORTA_BASE, 0x00000011},
      {"PB7 SSI2TX", GPIO_PB7_SSI2TX, GPIO_PORTB_BASE, 0x20000000},
      {"PF3 T1CCP1", GPIO_PF3_T1CCP1, GPIO_PORTF_BASE, 0x00007000},
      {"PF2 T1CCP0", GPIO_PF2_T1CCP0, GPIO_PORTF_BASE, 0x00007700},
      {"PF1 T0CCP1", GPIO_PF1_T0CCP1, GPIO_PORTF_BASE, 0x00007770},
  };
  HWREG(GPIO_PORTB_BASE + GPIO_O_PCTL) = 0x0F000000; // PB6's field: replaced only in PB7's
  cases[2].pctl |= 0x0F000000;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    GPIOPinConfigure(c.config);
    EXPECT_EQ(reg(c.base, GPIO_O_PCTL), c.pctl);
  }
  HWREG(GPIO_PORTB_BASE + GPIO_O_PCTL) = 0xF0000000;
  GPIOPinConfigure(GPIO_PB7_SSI2TX);
  EXPECT_EQ(reg(GPIO_PORTB_BASE, GPIO_O_PCTL), 0x20000000u);
}

// DATA: address bits 9:2 select the bits a write changes and a read returns.
TEST_F(GpioTest, DataAccessIsAddressMasked) {
  GPIOPinTypeGPIOOutput(GPIO_PORTB_BASE, 0xFF);
  GPIOPinWrite(GPIO_PORTB_BASE, 0xFF, 0xA5);
  GPIOPinWrite(GPIO_PORTB_BASE, GPIO_PIN_4 | GPIO_PIN_1, 0xFF); // only PB4 and PB1 change
  EXPECT_EQ(GPIOPinRead(GPIO_PORTB_BASE, 0xFF), 0xB7);
  HWREG(GPIO_PORTB_BASE + GPIO_O_DATA + (GPIO_PIN_4 << 2)) = 0; // the trace pin alone
  EXPECT_EQ(GPIOPinRead(GPIO_PORTB_BASE, 0xFF), 0xA7);
  EXPECT_EQ(GPIOPinRead(GPIO_PORTB_BASE, GPIO_PIN_7 | GPIO_PIN_4), 0x80);
  EXPECT_EQ(GPIOPinRead(GPIO_PORTB_BASE, 0), 0);
  EXPECT_EQ(board.gpiob.level(7), true);
  EXPECT_EQ(board.gpiob.level(4), false);

  // Inputs read the pin; disabled pins read 0 whatever the line does.
  board.gpioa.set_external(2, vboard::Drive::kHigh);
  board.gpioa.set_external(3, vboard::Drive::kHigh);
  GPIOPinTypeGPIOInput(GPIO_PORTA_BASE, GPIO_PIN_2);
  EXPECT_EQ(GPIOPinRead(GPIO_PORTA_BASE, 0xFF), 0x04);
}

// PF0 is guarded by the commit register: pad settings do not take until it is unlocked and
// committed, exactly as the button driver does it.
TEST_F(GpioTest, Pf0TakesPadSettingsOnlyAfterUnlockAndCommit) {
  board.gpiof.set_external(0, vboard::Drive::kNone);
  board.gpiof.set_external(4, vboard::Drive::kNone);
  EXPECT_EQ(reg(GPIO_PORTF_BASE, GPIO_O_LOCK), 1u);
  EXPECT_EQ(reg(GPIO_PORTF_BASE, GPIO_O_CR), 0xFEu);

  GPIODirModeSet(GPIO_PORTF_BASE, 0x11, GPIO_DIR_MODE_IN);
  GPIOPadConfigSet(GPIO_PORTF_BASE, 0x11, GPIO_STRENGTH_2MA, GPIO_PIN_TYPE_STD_WPU);
  EXPECT_EQ(reg(GPIO_PORTF_BASE, GPIO_O_PUR), 0x10u);
  EXPECT_EQ(reg(GPIO_PORTF_BASE, GPIO_O_DEN), 0x10u);
  EXPECT_EQ(GPIOPinRead(GPIO_PORTF_BASE, 0x11), 0x10); // PF0 not enabled: reads 0

  HWREG(GPIO_PORTF_BASE + GPIO_O_CR) |= 0x01; // ignored while locked
  EXPECT_EQ(reg(GPIO_PORTF_BASE, GPIO_O_CR), 0xFEu);

  HWREG(GPIO_PORTF_BASE + GPIO_O_LOCK) = GPIO_LOCK_KEY_DD;
  EXPECT_EQ(reg(GPIO_PORTF_BASE, GPIO_O_LOCK), 0u);
  HWREG(GPIO_PORTF_BASE + GPIO_O_CR) |= 0x01;
  HWREG(GPIO_PORTF_BASE + GPIO_O_LOCK) = 0;
  EXPECT_EQ(reg(GPIO_PORTF_BASE, GPIO_O_LOCK), 1u);
  EXPECT_EQ(reg(GPIO_PORTF_BASE, GPIO_O_CR), 0xFFu);

  GPIOPadConfigSet(GPIO_PORTF_BASE, 0x11, GPIO_STRENGTH_2MA, GPIO_PIN_TYPE_STD_WPU);
  EXPECT_EQ(reg(GPIO_PORTF_BASE, GPIO_O_PUR), 0x11u);
  EXPECT_EQ(reg(GPIO_PORTF_BASE, GPIO_O_DEN), 0x11u);
  EXPECT_EQ(GPIOPinRead(GPIO_PORTF_BASE, 0x11), 0x11);
  board.gpiof.set_external(0, vboard::Drive::kLow); // right button pressed
  EXPECT_EQ(GPIOPinRead(GPIO_PORTF_BASE, 0x11), 0x10);

  // Clearing the commit bit again guards PF0's settings once more.
  HWREG(GPIO_PORTF_BASE + GPIO_O_LOCK) = GPIO_LOCK_KEY_DD;
  HWREG(GPIO_PORTF_BASE + GPIO_O_CR) = 0;
  EXPECT_EQ(reg(GPIO_PORTF_BASE, GPIO_O_CR), 0xFEu); // the other pins' bits are fixed
  HWREG(GPIO_PORTF_BASE + GPIO_O_DEN) = 0;
  EXPECT_EQ(reg(GPIO_PORTF_BASE, GPIO_O_DEN), 0x01u);
}

// The level on the line from the pad's drive and the pulls: open drain only pulls low and needs
// the board's pull-up for the high level, as on the strip's line.
TEST_F(GpioTest, LineLevelFromPadDriveAndPulls) {
  struct Case {
    const char *what;
    uint32_t pad_type;
    bool board_pullup, signal, level;
  } cases[] = {
      {"open drain, low", GPIO_PIN_TYPE_OD, true, false, false},
      {"open drain, released, board pull-up", GPIO_PIN_TYPE_OD, true, true, true},
      {"open drain, released, no pull: floats low", GPIO_PIN_TYPE_OD, false, true, false},
      {"open drain, released, pad pull-up", GPIO_PIN_TYPE_OD_WPU, false, true, true},
      {"push-pull high", GPIO_PIN_TYPE_STD, false, true, true},
      {"push-pull low against the board pull-up", GPIO_PIN_TYPE_STD, true, false, false},
      {"released with pad pull-down", GPIO_PIN_TYPE_OD_WPD, false, true, false},
      {"released, pad pull-down and board pull-up", GPIO_PIN_TYPE_OD_WPD, true, true, true},
  };
  GPIOPinTypeSSI(GPIO_PORTB_BASE, GPIO_PIN_7);
  GPIOPinConfigure(GPIO_PB7_SSI2TX);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    GPIOPadConfigSet(GPIO_PORTB_BASE, GPIO_PIN_7, GPIO_STRENGTH_8MA_SC, c.pad_type);
    board.gpiob.set_board_pullup(7, c.board_pullup);
    board.gpiob.drive_alt(7, 2, c.signal);
    EXPECT_EQ(board.gpiob.level(7), c.level);
    EXPECT_EQ(GPIOPinRead(GPIO_PORTB_BASE, GPIO_PIN_7), c.level ? 0x80 : 0);
  }
}

// A peripheral's signal reaches the pin only while AFSEL, the pin's PCTL function and DEN select
// it; the listeners see every change with the time the shifter gave.
TEST_F(GpioTest, AlternateFunctionRouting) {
  std::vector<std::tuple<int, bool, vboard::Picos>> seen;
  board.gpiof.pin(3).connect([&](const vboard::Edge *edges, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      seen.push_back({3, edges[i].level, edges[i].when});
    }
  });
  board.gpiof.drive_alt(3, 7, true); // T1CCP1 high before the pin is handed over

  GPIOPinTypeTimer(GPIO_PORTF_BASE, GPIO_PIN_3);
  EXPECT_FALSE(board.gpiof.routed(3, 7)); // PCTL still selects GPIO
  EXPECT_FALSE(board.gpiof.level(3));
  GPIOPinConfigure(GPIO_PF3_T1CCP1);
  EXPECT_TRUE(board.gpiof.routed(3, 7));
  EXPECT_FALSE(board.gpiof.routed(3, 1));
  EXPECT_TRUE(board.gpiof.level(3));
  board.gpiof.drive_alt(3, 1, false); // another function's signal: not on this pin
  EXPECT_TRUE(board.gpiof.level(3));

  vboard::Picos t0 = board.sched.now();
  const vboard::Edge edges[] = {{t0 + 100 * vboard::kNs, false}, {t0 + 250 * vboard::kNs, true}};
  board.gpiof.drive_alt_edges(3, 7, edges, 2);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_tuple(3, true, t0));
  EXPECT_EQ(seen[1], std::make_tuple(3, false, t0 + 100 * vboard::kNs));
  EXPECT_EQ(seen[2], std::make_tuple(3, true, t0 + 250 * vboard::kNs));

  HWREG(GPIO_PORTF_BASE + GPIO_O_DEN) &= ~(uint32_t)GPIO_PIN_3;
  EXPECT_FALSE(board.gpiof.routed(3, 7));
  EXPECT_FALSE(board.gpiof.level(3));
}

} // namespace

namespace {

// Edge-sensitive pins latch the edge until ICR clears it; level-sensitive ones follow the pin.
// The port's line reaches the processor as interrupt 46.
TEST_F(GpioTest, PinInterruptsOnEdgesAndLevels) {
  g_port_f_entries = 0;
  vectors[INT_GPIOF] = OnPortF;
  board.gpiof.set_external(4, vboard::Drive::kNone);
  GPIOPadConfigSet(GPIO_PORTF_BASE, GPIO_PIN_4, GPIO_STRENGTH_2MA, GPIO_PIN_TYPE_STD_WPU);
  HWREG(GPIO_PORTF_BASE + GPIO_O_IM) = GPIO_PIN_4; // falling edge (IS, IBE, IEV 0)
  IntEnable(INT_GPIOF);

  board.gpiof.set_external(4, vboard::Drive::kLow);
  EXPECT_EQ(reg(GPIO_PORTF_BASE, GPIO_O_RIS), 0x10u); // the read is a preemption point...
  board.core.idle(vboard::kUs);
  EXPECT_EQ(g_port_f_entries, 1); // ...at which the handler ran and cleared it
  EXPECT_EQ(reg(GPIO_PORTF_BASE, GPIO_O_RIS), 0u);
  board.gpiof.set_external(4, vboard::Drive::kNone); // rising edge: not selected
  board.core.idle(vboard::kUs);
  EXPECT_EQ(g_port_f_entries, 1);

  IntDisable(INT_GPIOF);
  HWREG(GPIO_PORTF_BASE + GPIO_O_IS) = GPIO_PIN_4; // low level
  EXPECT_EQ(reg(GPIO_PORTF_BASE, GPIO_O_RIS), 0u);
  board.gpiof.set_external(4, vboard::Drive::kLow);
  HWREG(GPIO_PORTF_BASE + GPIO_O_ICR) = GPIO_PIN_4;
  EXPECT_EQ(reg(GPIO_PORTF_BASE, GPIO_O_MIS), 0x10u); // still low: still pending
  board.gpiof.set_external(4, vboard::Drive::kNone);
  EXPECT_EQ(reg(GPIO_PORTF_BASE, GPIO_O_RIS), 0u);
}

} // namespace
