// The six GPIO ports at register level, with the addresses and values of the chip's register map
// (no chip-layer calls): both bus apertures as GPIOHBCTL selects them, interrupts on every port,
// the lock and commit of the guarded pins, and GPIOICR in a read-modify-write.
#include <gtest/gtest.h>

#include <string>

#include "driverlib/hw_types.h"
#include "machine/board.h"
#include "support/native_board.h"

namespace {

constexpr uint32_t kRcgcGpio = 0x400FE608, kGpioHbctl = 0x400FE06C;
constexpr uint32_t kData = 0x3FC, kDir = 0x400, kIs = 0x404, kIbe = 0x408, kIev = 0x40C, kIm = 0x410,
                   kRis = 0x414, kMis = 0x418, kIcr = 0x41C, kDen = 0x51C, kPur = 0x510, kLock = 0x520,
                   kCr = 0x524;
constexpr uint32_t kKey = 0x4C4F434B;

struct Port {
  char letter;
  uint32_t apb, ahb;
  int exception;
};
constexpr Port kPorts[] = {
    {'A', 0x40004000, 0x40058000, 16}, {'B', 0x40005000, 0x40059000, 17}, {'C', 0x40006000, 0x4005A000, 18},
    {'D', 0x40007000, 0x4005B000, 19}, {'E', 0x40024000, 0x4005C000, 20}, {'F', 0x40025000, 0x4005D000, 46},
};

struct GpioPorts : ::testing::Test {
  NativeBoard board;
  void SetUp() override {
    board.diag.set_quiet(true);
    HWREG(kRcgcGpio) = 0x3F;
  }
  // What a processor read of `addr` faults with ("" if it does not).
  std::string fault_reading(uint32_t addr) {
    try {
      (void)board.bus.read(addr, 4);
    } catch (const vboard::BusFault &f) {
      return f.what();
    }
    return {};
  }
};

// Each port answers on its legacy aperture after reset and on the high-performance one once its
// GPIOHBCTL bit is set; the aperture not selected faults. Pin 4 (PC4 is not a JTAG pin) driven high
// through either aperture reaches the pin.
TEST_F(GpioPorts, EachPortOnTheApertureGpiohbctlSelects) {
  for (int n = 0; n < 6; ++n) {
    const Port &p = kPorts[n];
    SCOPED_TRACE(std::string("port ") + p.letter);
    std::string fault = fault_reading(p.ahb + kDir);
    EXPECT_NE(fault.find("not on this aperture"), std::string::npos) << fault;
    HWREG(p.apb + kDen) = 0x10;
    HWREG(p.apb + kDir) = 0x10;
    HWREG(p.apb + kData) = 0x10;
    EXPECT_TRUE(board.pin({p.letter, 4}).level());

    HWREG(kGpioHbctl) = HWREG(kGpioHbctl) | (1u << n);
    EXPECT_NE(fault_reading(p.apb + kDir), "");
    EXPECT_EQ(HWREG(p.ahb + kDir), 0x10u); // the same registers behind the other aperture
    HWREG(p.ahb + (0x10 << 2)) = 0;        // address-masked write of PX4 only
    EXPECT_FALSE(board.pin({p.letter, 4}).level());
  }
}

// Edge and level detection on every port, each raising its own exception: a falling edge, both
// edges, and a high level that stays raw-pending until the pin goes low (ICR does not clear it).
TEST_F(GpioPorts, InterruptsOnEveryPortWithTheirExceptions) {
  for (const Port &p : kPorts) {
    SCOPED_TRACE(std::string("port ") + p.letter);
    vboard::Gpio &g = board.port(p.letter);
    HWREG(p.apb + kDen) = 0x20 | 0x08 | 0x04;
    HWREG(p.apb + kPur) = 0x20 | 0x08 | 0x04;
    HWREG(p.apb + kIbe) = 0x08;  // pin 3: both edges
    HWREG(p.apb + kIs) = 0x04;   // pin 2: level
    HWREG(p.apb + kIev) = 0x04;  // pin 2: high level; pin 5: falling edge
    HWREG(p.apb + kIcr) = 0xFF;  // pins 2, 3 and 5 are high through the pull-ups
    EXPECT_EQ(HWREG(p.apb + kRis), 0x04u);
    HWREG(p.apb + kIm) = 0x20 | 0x08;
    EXPECT_FALSE(board.nvic.pending(p.exception));

    g.set_external(5, vboard::Drive::kLow);
    EXPECT_EQ(HWREG(p.apb + kMis), 0x20u);
    EXPECT_TRUE(board.nvic.pending(p.exception));
    HWREG(p.apb + kIcr) = 0x20;
    board.nvic.clear_pending(p.exception);
    g.set_external(5, vboard::Drive::kNone); // rising: not an edge pin 5 looks for
    EXPECT_EQ(HWREG(p.apb + kRis) & 0x20, 0u);

    g.set_external(3, vboard::Drive::kLow);
    HWREG(p.apb + kIcr) = 0x08;
    g.set_external(3, vboard::Drive::kNone);
    EXPECT_EQ(HWREG(p.apb + kRis) & 0x08, 0x08u); // both edges: the rising one too

    HWREG(p.apb + kIcr) = 0x04;
    EXPECT_EQ(HWREG(p.apb + kRis) & 0x04, 0x04u); // a level holds
    g.set_external(2, vboard::Drive::kLow);
    EXPECT_EQ(HWREG(p.apb + kRis) & 0x04, 0u);
  }
}

// GPIOICR reads as 0 and may be written by a read-modify-write, as code commonly does; it is no
// unimplemented register.
TEST_F(GpioPorts, IcrReadModifyWriteClearsAndIsNoUnimplementedRegister) {
  const uint32_t f = kPorts[5].apb;
  HWREG(f + kDen) = 0x10;
  HWREG(f + kPur) = 0x10;
  board.gpiof.set_external(4, vboard::Drive::kLow);
  ASSERT_EQ(HWREG(f + kRis), 0x10u);
  EXPECT_EQ(HWREG(f + kIcr), 0u);
  HWREG(f + kIcr) = HWREG(f + kIcr) | 0x10;
  EXPECT_EQ(HWREG(f + kRis), 0u);
  EXPECT_TRUE(board.diag.messages().empty()) << board.diag.messages().front();
}

// PF0 and PD7 keep their configuration until GPIOLOCK is given the key and GPIOCR lets the bit be
// committed; the other pins of those ports are free. A wrong key leaves the port locked.
TEST_F(GpioPorts, GuardedPinsNeedTheKeyAndTheCommit) {
  struct Guarded {
    uint32_t base;
    uint8_t bit;
    uint32_t cr_reset;
  } cases[] = {{kPorts[5].apb, 0x01, 0xFE}, {kPorts[3].apb, 0x80, 0x7F}};
  for (const Guarded &c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(HWREG(c.base + kLock), 1u);
    EXPECT_EQ(HWREG(c.base + kCr), c.cr_reset);
    HWREG(c.base + kDen) = 0xFF;
    EXPECT_EQ(HWREG(c.base + kDen), c.cr_reset); // all but the guarded pin
    HWREG(c.base + kLock) = 0x12345678;
    HWREG(c.base + kCr) = 0xFF;
    EXPECT_EQ(HWREG(c.base + kCr), c.cr_reset);
    HWREG(c.base + kLock) = kKey;
    EXPECT_EQ(HWREG(c.base + kLock), 0u);
    HWREG(c.base + kCr) = 0xFF;
    HWREG(c.base + kDen) = 0xFF;
    EXPECT_EQ(HWREG(c.base + kDen), 0xFFu);
  }
}

} // namespace
