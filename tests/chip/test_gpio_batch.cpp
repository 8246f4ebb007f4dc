// A shifter's whole character handed to a pin in one call (Gpio::drive_alt_bits): what the pin
// does with it through the pad, and that listeners of the batch form see exactly the edges that
// listeners of the one-edge form see of the same character driven bit by bit.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "driverlib/gpio.h"
#include "driverlib/hw_gpio.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/sysctl.h"
#include "machine/board.h"
#include "support/native_board.h"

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

// The signal's edges for those levels, from a low signal.
std::vector<vboard::Edge> SignalEdges(Picos start) {
  std::vector<vboard::Edge> edges;
  bool level = false;
  for (int i = 0; i < kCount; ++i) {
    bool b = (kLevels >> (kCount - 1 - i)) & 1;
    if (b != level) {
      level = b;
      edges.push_back({start + Picos(i) * kBit, b});
    }
  }
  return edges;
}

struct GpioBatch : ::testing::Test {
  NativeBoard board;
  std::vector<std::pair<bool, Picos>> view;

  void SetUp() override {
    board.diag.set_quiet(true);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
    GPIOPinTypeSSI(GPIO_PORTB_BASE, GPIO_PIN_7);
    HWREG(GPIO_PORTB_BASE + GPIO_O_IBE) = GPIO_PIN_7; // both edges latch in RIS; the pin is masked
    board.gpiob.pin(7).connect([this](const vboard::Edge *edges, size_t count) {
      for (size_t i = 0; i < count; ++i) {
        view.push_back({edges[i].level, edges[i].when});
      }
    });
  }

  // Drives the character on PB7 under `pad`, `as_batch` in one call or edge by edge.
  Seen Shift(const Pad &pad, bool as_batch) {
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
    auto edges = SignalEdges(start);
    if (as_batch) {
      board.gpiob.drive_alt_edges(7, 2, edges.data(), edges.size());
    } else {
      for (const auto &e : edges) {
        board.gpiob.drive_alt_edges(7, 2, &e, 1);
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
  Seen seen = Shift(kPads[0], true);
  std::vector<std::pair<bool, Picos>> expected = {{true, 0},         {false, 2 * kBit}, {true, 4 * kBit},
                                                  {false, 5 * kBit}, {true, 8 * kBit},  {false, 11 * kBit},
                                                  {true, 15 * kBit}};
  EXPECT_EQ(seen.edges, expected);
  EXPECT_TRUE(seen.ris);
  EXPECT_TRUE(board.gpiob.level(7));
  EXPECT_EQ(HWREG(GPIO_PORTB_BASE + (GPIO_PIN_7 << 2)), GPIO_PIN_7);
}

// Each pad with the character in one batch (it goes through the pad once) and edge by edge: the
// pin shows the same either way.
TEST_F(GpioBatch, BatchAndEdgeByEdgeGiveTheSameView) {
  std::vector<Seen> batched;
  for (const Pad &pad : kPads) {
    batched.push_back(Shift(pad, true));
  }
  for (size_t i = 0; i < std::size(kPads); ++i) {
    SCOPED_TRACE(kPads[i].what);
    Seen by_edge = Shift(kPads[i], false);
    EXPECT_EQ(by_edge, batched[i]);
  }
  EXPECT_FALSE(batched[0].edges.empty());
  EXPECT_TRUE(batched[2].edges.empty());
  EXPECT_TRUE(batched[3].edges.empty());
}


// DATA writes re-resolve only the pins their address selects. A port with a trace output, a pin
// the board holds low against the pad, a level-sensitive input and the strip's line taking
// batches: every pin's edges, the port's reads and warnings are the same as when each write is
// followed by a re-resolve of the whole port.
struct PortView {
  std::vector<std::vector<std::pair<bool, Picos>>> pins = std::vector<std::vector<std::pair<bool, Picos>>>(8);
  std::vector<uint32_t> reads;
  std::vector<std::string> warnings;
};

PortView WritesBesideTheLine(bool whole) {
  NativeBoard board;
  board.diag.set_quiet(true);
  SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
  GPIOPinTypeSSI(GPIO_PORTB_BASE, GPIO_PIN_7);
  GPIOPinConfigure(GPIO_PB7_SSI2TX);
  GPIOPadConfigSet(GPIO_PORTB_BASE, GPIO_PIN_7, GPIO_STRENGTH_8MA_SC, GPIO_PIN_TYPE_OD);
  board.gpiob.set_board_pullup(7, true);
  GPIOPinTypeGPIOOutput(GPIO_PORTB_BASE, GPIO_PIN_4 | GPIO_PIN_0);
  GPIOPinTypeGPIOInput(GPIO_PORTB_BASE, GPIO_PIN_2);
  GPIOPadConfigSet(GPIO_PORTB_BASE, GPIO_PIN_2, GPIO_STRENGTH_2MA, GPIO_PIN_TYPE_STD_WPU);
  HWREG(GPIO_PORTB_BASE + GPIO_O_IS) = GPIO_PIN_2; // level sensitive, high
  HWREG(GPIO_PORTB_BASE + GPIO_O_IEV) = GPIO_PIN_2;
  board.gpiob.set_external(0, Drive::kLow);
  PortView seen;
  for (int p : {0, 2, 4, 7}) {
    board.gpiob.pin(p).connect([&seen, p](const vboard::Edge *edges, size_t count) {
      for (size_t i = 0; i < count; ++i) {
        seen.pins[size_t(p)].push_back({edges[i].level, edges[i].when});
      }
    });
  }
  const size_t warned = board.diag.messages().size();
  // (address mask, value): the trace pin, the held pin, an unconnected pin, all of them, none.
  const std::pair<uint8_t, uint8_t> writes[] = {{GPIO_PIN_4, 0xFF}, {GPIO_PIN_0, 0xFF}, {GPIO_PIN_4, 0},
                                                {GPIO_PIN_3, 0xFF}, {0xFF, 0x00},       {0, 0xFF},
                                                {0xFF, 0x11},       {GPIO_PIN_0, 0}};
  for (const auto &[mask, value] : writes) {
    auto edges = SignalEdges(board.sched.now() + 5 * kNs);
    board.gpiob.drive_alt_edges(7, 2, edges.data(), edges.size());
    HWREG(GPIO_PORTB_BASE + (uint32_t(mask) << 2)) = value;
    if (whole) {
      board.gpiob.set_board_pullup(7, true); // no change, no bus cycles: the whole port again
    }
    board.core.idle(10 * kUs);
    seen.reads.push_back(HWREG(GPIO_PORTB_BASE + (0xFF << 2)));
    seen.reads.push_back(HWREG(GPIO_PORTB_BASE + GPIO_O_RIS));
  }
  seen.warnings.assign(board.diag.messages().begin() + long(warned), board.diag.messages().end());
  return seen;
}

TEST(GpioData, MaskedWritesLeaveTheOtherPinsAsAWholeResolveWould) {
  const PortView masked = WritesBesideTheLine(false);
  const PortView whole = WritesBesideTheLine(true);
  EXPECT_EQ(masked.pins, whole.pins);
  EXPECT_EQ(masked.reads, whole.reads);
  EXPECT_EQ(masked.warnings, whole.warnings);
  EXPECT_EQ(masked.pins[4].size(), 3u); // the trace pin: up, down, up (0x11 sets it)
  EXPECT_FALSE(masked.pins[7].empty());
  EXPECT_FALSE(masked.warnings.empty()); // the held pin driven high against the board
}

} // namespace
