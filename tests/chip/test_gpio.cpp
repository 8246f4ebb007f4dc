// GPIO: register layout after the chip-layer calls the firmware makes, address-masked data, the
// commit protection of PF0, pad drive and pulls, alternate-function routing.
#include <gtest/gtest.h>

#include "core/board.h"
#include "driverlib/gpio.h"
#include "driverlib/hw_gpio.h"
#include "driverlib/hw_ints.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/sysctl.h"

namespace {

struct GpioTest : ::testing::Test {
  vboard::Board board;
  vboard::Handler vectors[NUM_INTERRUPTS] = {};
  void SetUp() override {
    board.core.set_vectors(vectors, NUM_INTERRUPTS);
    board.diag.set_quiet(true);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOF);
  }
  static uint32_t reg(uint32_t base, uint32_t off) { return HWREG(base + off); }
};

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
}

} // namespace
