// A shifter's whole character handed to a pin in one call (Gpio::drive_alt_bits): what the pin
// does with it through the pad, and that listeners of the batch form see exactly the edges that
// listeners of the one-edge form see of the same character driven bit by bit.
#include <gtest/gtest.h>

#include <vector>

#include "support/native_board.h"
#include "machine/board.h"
#include "driverlib/gpio.h"
#include "driverlib/hw_gpio.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/sysctl.h"

namespace {

using vboard::Drive;
using vboard::kNs;
using vboard::kUs;
using vboard::Picos;

// Edges relative to the character's start; the RIS bit of the pin afterwards.
struct Seen {
  std::vector<std::pair<bool, Picos>> edges;
  bool ris = false;
  bool operator==(const Seen &) const = default;
};

struct Pad {
  const char *what;
  uint32_t type;
  bool board_pullup;
  Drive external;
  bool routed;
};

const Pad kPads[] = {
    {"open drain, board pull-up", GPIO_PIN_TYPE_OD, true, Drive::kNone, true},
    {"push-pull", GPIO_PIN_TYPE_STD, false, Drive::kNone, true},
    {"open drain, no pull: the line stays low", GPIO_PIN_TYPE_OD, false, Drive::kNone, true},
    {"open drain, the board holds the line low", GPIO_PIN_TYPE_OD, true, Drive::kLow, true},
    {"push-pull against the board holding it low", GPIO_PIN_TYPE_STD, false, Drive::kLow, true},
    {"pin handed to another function", GPIO_PIN_TYPE_OD, true, Drive::kNone, false},
};

// 1100 1000 1110 0001, first bit first.
constexpr uint32_t kLevels = 0xC8E1;
constexpr int kCount = 16;
constexpr Picos kBit = 300 * kNs;

struct GpioBatch : ::testing::Test {
  NativeBoard board;
  std::vector<std::pair<bool, Picos>> batch_view, edge_view;

  void SetUp() override {
    board.diag.set_quiet(true);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
    GPIOPinTypeSSI(GPIO_PORTB_BASE, GPIO_PIN_7);
    HWREG(GPIO_PORTB_BASE + GPIO_O_IBE) = GPIO_PIN_7; // both edges latch in RIS; the pin is masked
    board.gpiob.on_changes([this](int pin, const vboard::PinEdge *edges, size_t count) {
      for (size_t i = 0; pin == 7 && i < count; ++i) {
        batch_view.push_back({edges[i].level, edges[i].when});
      }
    });
  }

  // Drives the character on PB7 under `pad`, `as_batch` in one call or bit by bit.
  Seen Shift(const Pad &pad, bool as_batch, std::vector<std::pair<bool, Picos>> &view) {
    board.gpiob.set_external(7, Drive::kNone);
    board.gpiob.drive_alt(7, 2, false);
    GPIOPinConfigure(pad.routed ? GPIO_PB7_SSI2TX : GPIO_PIN_FUNCTION(1, 7, 7));
    GPIOPadConfigSet(GPIO_PORTB_BASE, GPIO_PIN_7, GPIO_STRENGTH_8MA_SC, pad.type);
    board.gpiob.set_board_pullup(7, pad.board_pullup);
    board.gpiob.set_external(7, pad.external);
    board.core.idle(10 * kUs);
    HWREG(GPIO_PORTB_BASE + GPIO_O_ICR) = 0xFF;
    view.clear();

    Picos start = board.sched.now() + 5 * kNs;
    if (as_batch) {
      board.gpiob.drive_alt_bits(7, 2, kLevels, kCount, start, kBit);
    } else {
      for (int i = 0; i < kCount; ++i) {
        board.gpiob.drive_alt_at(7, 2, (kLevels >> (kCount - 1 - i)) & 1, start + Picos(i) * kBit);
      }
    }
    Seen seen;
    for (auto [level, when] : view) {
      seen.edges.push_back({level, when - start});
    }
    seen.ris = (HWREG(GPIO_PORTB_BASE + GPIO_O_RIS) & GPIO_PIN_7) != 0;
    return seen;
  }
};

TEST_F(GpioBatch, TheLineFollowsTheCharacterThroughThePad) {
  Seen seen = Shift(kPads[0], true, batch_view);
  std::vector<std::pair<bool, Picos>> expected = {{true, 0},         {false, 2 * kBit}, {true, 4 * kBit},
                                                  {false, 5 * kBit}, {true, 8 * kBit},  {false, 11 * kBit},
                                                  {true, 15 * kBit}};
  EXPECT_EQ(seen.edges, expected);
  EXPECT_TRUE(seen.ris);
  EXPECT_TRUE(board.gpiob.level(7));
  EXPECT_EQ(HWREG(GPIO_PORTB_BASE + (GPIO_PIN_7 << 2)), GPIO_PIN_7);
}

// Each pad first with batch listeners only (the character goes through the pad once), then again
// once a listener of the one-edge form has joined (the character goes bit by bit): every view is
// the same.
TEST_F(GpioBatch, BatchAndEdgeByEdgeGiveTheSameView) {
  std::vector<Seen> batched;
  for (const Pad &pad : kPads) {
    batched.push_back(Shift(pad, true, batch_view));
  }
  board.gpiob.on_change([this](int pin, bool level, Picos when) {
    if (pin == 7) {
      edge_view.push_back({level, when});
    }
  });
  for (size_t i = 0; i < std::size(kPads); ++i) {
    SCOPED_TRACE(kPads[i].what);
    Seen by_edge = Shift(kPads[i], false, edge_view);
    EXPECT_EQ(by_edge, batched[i]);
    Seen mixed = Shift(kPads[i], true, batch_view);
    EXPECT_EQ(mixed, batched[i]);
  }
  EXPECT_FALSE(batched[0].edges.empty());
  EXPECT_TRUE(batched[2].edges.empty());
  EXPECT_TRUE(batched[3].edges.empty());
}

} // namespace
