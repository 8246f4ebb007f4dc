// UART0 at register level and on its pins: reset values, divisors and line control, the waveform on
// PA1, reception from PA0 through the pin mux, FIFO levels, interrupts and receive errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driverlib/gpio.h"
#include "driverlib/hw_gpio.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/hw_uart.h"
#include "driverlib/sysctl.h"
#include "driverlib/uart.h"
#include "machine/board.h"
#include "support/native_board.h"

namespace {

using vboard::Picos;

constexpr uint32_t kBase = UART0_BASE;
constexpr uint32_t k8N1 = UART_CONFIG_WLEN_8 | UART_CONFIG_STOP_ONE | UART_CONFIG_PAR_NONE;
// One bit at 115200 baud from 80 MHz: 16 * (43 + 26/64) clocks.
constexpr Picos kBit = 8'681'250;
constexpr int kUart0 = 21;

uint32_t reg(uint32_t offset) { return HWREG(kBase + offset); }

struct Uart0 : ::testing::Test {
  NativeBoard board;
  // Level changes of PA1, as a logic analyser on the pin would record them.
  std::vector<std::pair<Picos, bool>> pa1;

  void SetUp() override {
    SysCtlClockSet(0xC1000540); // 80 MHz from the PLL
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_UART0);
    GPIOPinConfigure(GPIO_PA0_U0RX);
    GPIOPinConfigure(GPIO_PA1_U0TX);
    GPIOPinTypeUART(GPIO_PORTA_BASE, GPIO_PIN_0 | GPIO_PIN_1);
    board.gpioa.pin(1).connect([this](const vboard::Edge *edges, size_t count) {
      for (size_t i = 0; i < count; ++i) {
        pa1.push_back({edges[i].when, edges[i].level});
      }
    });
  }

  bool pa1_at(Picos t) const {
    bool level = true; // idle before the first change
    for (const auto &[when, l] : pa1) {
      if (when <= t) {
        level = l;
      }
    }
    return level;
  }

  void wait_until(const std::function<bool()> &done, Picos limit = 50 * vboard::kMs) {
    ASSERT_TRUE(board.core.run_until(done, limit));
  }
  void wait_idle() {
    wait_until([] { return !UARTBusy(kBase); });
  }
};

TEST_F(Uart0, RegistersComeOutOfResetWithTheirDocumentedValues) {
  const struct {
    uint32_t offset, value;
  } kReset[] = {
      {UART_O_FR, 0x90},   {UART_O_IBRD, 0}, {UART_O_FBRD, 0}, {UART_O_LCRH, 0}, {UART_O_CTL, 0x300},
      {UART_O_IFLS, 0x12}, {UART_O_IM, 0},   {UART_O_RIS, 0},  {UART_O_MIS, 0},  {UART_O_RSR, 0},
      {UART_O_DMACTL, 0},  {UART_O_PP, 0x3}, {UART_O_CC, 0},   {0xFE0, 0x60},    {0xFE8, 0x18},
      {0xFEC, 0x01},       {0xFF0, 0x0D},    {0xFF4, 0xF0},    {0xFF8, 0x05},    {0xFFC, 0xB1},
  };
  for (const auto &r : kReset) {
    EXPECT_EQ(reg(r.offset), r.value) << "offset 0x" << std::hex << r.offset;
  }
  EXPECT_TRUE(board.diag.messages().empty());
}

TEST_F(Uart0, APolledUnimplementedRegisterIsReportedOnce) {
  board.diag.set_quiet(true);
  for (int i = 0; i < 1000; ++i) {
    (void)reg(0x008); // reserved
  }
  (void)reg(0x0AC); // reserved
  ASSERT_EQ(board.diag.messages().size(), 2u);
  EXPECT_NE(board.diag.messages()[0].find("offset 0x00000008"), std::string::npos)
      << board.diag.messages()[0];
  EXPECT_NE(board.diag.messages()[1].find("offset 0x000000AC"), std::string::npos)
      << board.diag.messages()[1];
}

TEST(Uart0Gate, AccessWhileItsClockIsOffIsABusFault) {
  NativeBoard board;
  board.diag.set_quiet(true);
  EXPECT_FALSE(board.core.run([] { (void)reg(UART_O_FR); }, vboard::kMs));
  ASSERT_TRUE(board.core.fault().has_value());
  EXPECT_NE(board.core.fault()->find("read from 0x4000C018"), std::string::npos) << *board.core.fault();
}

TEST_F(Uart0, ConfigurationSetsDivisorsAndLineControl) {
  const struct {
    uint32_t baud, config;
    uint32_t ibrd, fbrd, lcrh;
    bool hse;
  } kCases[] = {
      {115200, k8N1, 43, 26, 0x70, false},
      {9600, k8N1, 520, 53, 0x70, false},
      {57600, UART_CONFIG_WLEN_7 | UART_CONFIG_PAR_EVEN | UART_CONFIG_STOP_TWO, 86, 52, 0x5E, false},
      {19200, UART_CONFIG_WLEN_5 | UART_CONFIG_PAR_ONE, 260, 27, 0x92, false},
      // Above clock / 16 the baud clock divides by 8: 6 Mbaud is 80 MHz / (8 * 1.671875).
      {6000000, k8N1, 1, 43, 0x70, true},
  };
  for (const auto &c : kCases) {
    UARTConfigSetExpClk(kBase, SysCtlClockGet(), c.baud, c.config);
    EXPECT_EQ(reg(UART_O_IBRD), c.ibrd) << c.baud;
    EXPECT_EQ(reg(UART_O_FBRD), c.fbrd) << c.baud;
    EXPECT_EQ(reg(UART_O_LCRH), c.lcrh) << c.baud;
    EXPECT_EQ(reg(UART_O_CTL), 0x301u | (c.hse ? UART_CTL_HSE : 0)) << c.baud;
    uint32_t baud = 0, config = 0;
    UARTConfigGetExpClk(kBase, SysCtlClockGet(), &baud, &config);
    EXPECT_NEAR(double(baud), double(c.baud), c.baud * 0.005) << c.baud;
    EXPECT_EQ(config, c.config) << c.baud;
  }
}

TEST_F(Uart0, CharactersLeaveOnPa1BitByBitAtTheDividedRate) {
  // Levels of each frame, start bit first: data LSB first, then parity and stop bits.
  const struct {
    uint32_t config;
    uint8_t byte;
    const char *frame;
  } kCases[] = {
      {k8N1, 0x55, "0101010101"},
      {k8N1, 0x00, "0000000001"},
      {UART_CONFIG_WLEN_7 | UART_CONFIG_PAR_EVEN, 0x41, "0100000101"},
      {UART_CONFIG_WLEN_8 | UART_CONFIG_PAR_ODD | UART_CONFIG_STOP_TWO, 0x03, "011000000111"},
      {UART_CONFIG_WLEN_5 | UART_CONFIG_PAR_ZERO, 0x1F, "01111101"},
  };
  for (const auto &c : kCases) {
    UARTConfigSetExpClk(kBase, SysCtlClockGet(), 115200, c.config);
    size_t sent = board.uart0.transmitted().size();
    UARTCharPut(kBase, c.byte);
    wait_idle();
    ASSERT_EQ(board.uart0.transmitted().size(), sent + 1);
    const auto &tx = board.uart0.transmitted().back();
    std::string frame(c.frame);
    EXPECT_EQ(tx.byte, c.byte);
    EXPECT_EQ(tx.end - tx.start, frame.size() * kBit) << c.frame;
    EXPECT_TRUE(pa1_at(tx.start - 1)) << "idle high before the start bit";
    std::string seen;
    for (size_t i = 0; i < frame.size(); ++i) {
      seen += pa1_at(tx.start + i * kBit + kBit / 2) ? '1' : '0';
    }
    EXPECT_EQ(seen, frame);
    EXPECT_TRUE(pa1_at(tx.end)) << "idle high after the stop bit";
  }
}

TEST_F(Uart0, BackToBackCharactersReachTheConsole) {
  UARTConfigSetExpClk(kBase, SysCtlClockGet(), 115200, k8N1);
  for (char c : std::string("Hi!\r\n")) {
    UARTCharPut(kBase, c);
  }
  wait_idle();
  EXPECT_EQ(board.console.text(), "Hi!\r\n");
  const auto &tx = board.uart0.transmitted();
  ASSERT_EQ(tx.size(), 5u);
  for (size_t i = 1; i < tx.size(); ++i) {
    EXPECT_EQ(tx[i].start, tx[i - 1].end) << "no idle time between queued characters";
  }
  for (const auto &b : board.console.received()) {
    EXPECT_FALSE(b.framing_error);
  }
}

TEST_F(Uart0, ADivisorForTheWrongClockShowsAsGarbageOnTheConsole) {
  // Divisors worked out for 16 MHz while the chip runs at 80 MHz: five times too fast, for a
  // terminal set to 115200.
  board.attach_console(0, 115200);
  UARTConfigSetExpClk(kBase, 16000000, 115200, k8N1);
  for (char c : std::string("Hello")) {
    UARTCharPut(kBase, c);
  }
  wait_idle();
  board.core.idle(20 * kBit);
  EXPECT_EQ(board.uart0.transmitted_text(), "Hello");
  EXPECT_NE(board.console.text(), "Hello");
}

TEST_F(Uart0, TransmitInterruptComesWhenTheFifoDrainsThroughItsLevel) {
  UARTConfigSetExpClk(kBase, SysCtlClockGet(), 115200, k8N1);
  UARTFIFOLevelSet(kBase, UART_FIFO_TX1_8, UART_FIFO_RX1_8); // at or below 2 characters
  UARTIntEnable(kBase, UART_INT_TX);
  const Picos kChar = 10 * kBit;

  // A FIFO that never rises above the level never passes through it.
  UARTCharPut(kBase, 'a');
  UARTCharPut(kBase, 'b');
  wait_idle();
  EXPECT_EQ(UARTIntStatus(kBase, false) & UART_INT_TX, 0u);

  // Five characters: the first goes to the shifter at once; the FIFO falls from 3 to 2 when the
  // third starts, two character times later.
  Picos t0 = board.sched.now();
  for (char c : std::string("12345")) {
    UARTCharPut(kBase, c);
  }
  wait_until([] { return (UARTIntStatus(kBase, false) & UART_INT_TX) != 0; });
  EXPECT_NEAR(double(board.sched.now() - t0), double(2 * kChar), double(kBit));
  EXPECT_EQ(board.uart0.tx_fifo_level(), 2u);
  EXPECT_EQ(UARTIntStatus(kBase, true), UART_INT_TX);
  EXPECT_TRUE(board.nvic.line(kUart0));

  UARTIntClear(kBase, UART_INT_TX);
  EXPECT_EQ(UARTIntStatus(kBase, false) & UART_INT_TX, 0u);
  EXPECT_FALSE(board.nvic.line(kUart0));
  wait_idle();

  // Set again, then cleared by writing the FIFO above the level.
  for (char c : std::string("12345")) {
    UARTCharPut(kBase, c);
  }
  wait_until([] { return (UARTIntStatus(kBase, false) & UART_INT_TX) != 0; });
  board.core.idle(kChar); // one more character gone: 1 waits
  UARTCharPut(kBase, '6');
  EXPECT_NE(UARTIntStatus(kBase, false) & UART_INT_TX, 0u) << "2 waiting is not above the level";
  UARTCharPut(kBase, '7');
  EXPECT_EQ(UARTIntStatus(kBase, false) & UART_INT_TX, 0u);
  wait_idle();

  // Without FIFOs the interrupt comes each time the holding register empties.
  UARTFIFODisable(kBase);
  UARTIntClear(kBase, UART_INT_TX);
  UARTCharPutNonBlocking(kBase, 'x');
  EXPECT_NE(UARTIntStatus(kBase, false) & UART_INT_TX, 0u);
}

TEST_F(Uart0, ReceiveInterruptAtTheLevelAndTimeOutAfter32IdleBits) {
  UARTConfigSetExpClk(kBase, SysCtlClockGet(), 115200, k8N1);
  UARTFIFOLevelSet(kBase, UART_FIFO_TX1_8, UART_FIFO_RX1_8); // at or above 2 characters
  UARTIntEnable(kBase, UART_INT_RX | UART_INT_RT);
  EXPECT_EQ(UARTCharGetNonBlocking(kBase), -1);

  // One character: in the FIFO once its stop bit has been sampled, 9.5 bit times after its start.
  Picos t0 = board.sched.now();
  board.console.type("a", t0);
  wait_until([] { return UARTCharsAvail(kBase) != 0; });
  EXPECT_NEAR(double(board.sched.now() - t0), 9.5 * double(kBit), double(kBit) / 16);
  EXPECT_EQ(UARTIntStatus(kBase, false), 0u) << "one character is below the level";

  Picos stored = board.sched.now();
  board.core.idle(stored + 31 * kBit - board.sched.now());
  EXPECT_EQ(UARTIntStatus(kBase, false), 0u);
  board.core.idle(2 * kBit);
  EXPECT_EQ(UARTIntStatus(kBase, true), UART_INT_RT);
  EXPECT_TRUE(board.nvic.line(kUart0));
  UARTIntClear(kBase, UART_INT_RT);
  EXPECT_FALSE(board.nvic.line(kUart0));

  // The second character brings the FIFO to the level.
  board.console.type("bc");
  wait_until([] { return (UARTIntStatus(kBase, false) & UART_INT_RX) != 0; });
  EXPECT_EQ(board.uart0.rx_fifo_level(), 2u);
  EXPECT_EQ(UARTCharGetNonBlocking(kBase), 'a');
  EXPECT_EQ(UARTIntStatus(kBase, false) & UART_INT_RX, 0u) << "read below the level";
  board.core.idle(20 * kBit);
  EXPECT_EQ(UARTCharGetNonBlocking(kBase), 'b');
  EXPECT_EQ(UARTCharGetNonBlocking(kBase), 'c');
  EXPECT_EQ(UARTCharGetNonBlocking(kBase), -1);
  EXPECT_EQ(UARTRxErrorGet(kBase), 0u);

  // Reading the FIFO empty also ends the time-out.
  board.console.type("d");
  wait_until([] { return (UARTIntStatus(kBase, false) & UART_INT_RT) != 0; });
  EXPECT_EQ(UARTCharGetNonBlocking(kBase), 'd');
  EXPECT_EQ(UARTIntStatus(kBase, false), 0u);
  EXPECT_FALSE(board.nvic.line(kUart0));
}

TEST_F(Uart0, ReceiveErrorsArriveWithTheirCharacter) {
  UARTConfigSetExpClk(kBase, SysCtlClockGet(), 115200, k8N1);
  // The board drives PA0 bit by bit: a frame whose stop bit is low, then a break.
  auto drive = [this](const std::string &bits) {
    Picos t = board.sched.now() + kBit;
    for (size_t i = 0; i < bits.size(); ++i) {
      bool high = bits[i] == '1';
      board.sched.at(t + i * kBit, [this, high] {
        board.gpioa.set_external(0, high ? vboard::Drive::kHigh : vboard::Drive::kLow);
      });
    }
    board.core.idle((bits.size() + 4) * kBit);
  };
  drive("0100000100"
        "1");
  EXPECT_EQ(UARTCharGetNonBlocking(kBase), int32_t(UART_DR_FE | 0x41));
  EXPECT_EQ(UARTRxErrorGet(kBase), uint32_t(UART_RXERROR_FRAMING));
  EXPECT_NE(UARTIntStatus(kBase, false) & UART_INT_FE, 0u);
  UARTRxErrorClear(kBase);
  EXPECT_EQ(UARTRxErrorGet(kBase), 0u);

  drive("000000000000000"
        "1");
  EXPECT_EQ(UARTCharGetNonBlocking(kBase), int32_t(UART_DR_BE | UART_DR_FE));
  EXPECT_NE(UARTIntStatus(kBase, false) & UART_INT_BE, 0u);
  EXPECT_EQ(UARTCharGetNonBlocking(kBase), -1) << "one break, one character";

  // Parity: the UART expects even parity where the console (8-N-1) sends its stop bit.
  UARTConfigSetExpClk(kBase, SysCtlClockGet(), 115200, UART_CONFIG_WLEN_8 | UART_CONFIG_PAR_EVEN);
  board.console.type("\x03");
  board.core.idle(20 * kBit);
  EXPECT_EQ(UARTCharGetNonBlocking(kBase), int32_t(UART_DR_PE | 0x03));

  // Overrun: the 17th character is lost; the next one stored carries the overrun bit.
  UARTRxErrorClear(kBase);
  for (int i = 0; i < 17; ++i) {
    board.uart0.inject_rx(uint8_t('A' + i));
  }
  EXPECT_EQ(UARTRxErrorGet(kBase), uint32_t(UART_RXERROR_OVERRUN));
  EXPECT_NE(UARTIntStatus(kBase, false) & UART_INT_OE, 0u);
  EXPECT_NE(HWREG(kBase + UART_O_FR) & UART_FR_RXFF, 0u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(UARTCharGetNonBlocking(kBase), 'A' + i);
  }
  board.uart0.inject_rx('z');
  EXPECT_EQ(UARTCharGetNonBlocking(kBase), int32_t(UART_DR_OE | 'z'));
}

TEST_F(Uart0, NothingIsReceivedUnlessPa0IsRoutedAndTheReceiverEnabled) {
  UARTConfigSetExpClk(kBase, SysCtlClockGet(), 115200, k8N1);
  GPIOPinTypeGPIOInput(GPIO_PORTA_BASE, GPIO_PIN_0);
  board.console.type("x");
  board.core.idle(20 * kBit);
  EXPECT_EQ(UARTCharGetNonBlocking(kBase), -1);

  GPIOPinTypeUART(GPIO_PORTA_BASE, GPIO_PIN_0);
  HWREG(kBase + UART_O_CTL) &= ~uint32_t(UART_CTL_RXE);
  board.console.type("y");
  board.core.idle(20 * kBit);
  EXPECT_EQ(UARTCharGetNonBlocking(kBase), -1);

  HWREG(kBase + UART_O_CTL) |= UART_CTL_RXE;
  board.console.type("z");
  board.core.idle(20 * kBit);
  EXPECT_EQ(UARTCharGetNonBlocking(kBase), 'z');
  EXPECT_TRUE(board.uart0.received().size() == 1 && board.uart0.received()[0].byte == 'z');
}

// The console hands PA0 a whole character at a time while the pin is the UART's and nothing else
// watches it, and drives it edge by edge while the pin's interrupt is unmasked: the pin and the
// UART see the same either way, each character at its time.
TEST_F(Uart0, TypedCharactersArriveAlikeWholeOrEdgeByEdge) {
  UARTConfigSetExpClk(kBase, SysCtlClockGet(), 115200, k8N1);
  std::vector<std::pair<Picos, bool>> pa0;
  board.gpioa.pin(0).connect([&pa0](const vboard::Edge *edges, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      pa0.push_back({edges[i].when, edges[i].level});
    }
  });
  struct Seen {
    std::vector<std::pair<Picos, bool>> edges;
    std::vector<std::pair<Picos, int>> chars;
    bool operator==(const Seen &) const = default;
  };
  const std::string text("Hi\x7f~\0U", 6);
  auto type = [&](bool watched) {
    HWREG(GPIO_PORTA_BASE + GPIO_O_IM) = watched ? GPIO_PIN_0 : 0;
    board.core.idle(3 * kBit);
    pa0.clear();
    const size_t before = board.uart0.received().size();
    const Picos t0 = board.sched.now();
    board.console.type(text, t0 + kBit / 3);
    board.core.idle(70 * kBit);
    Seen seen;
    for (auto [when, level] : pa0) {
      seen.edges.push_back({when - t0, level});
    }
    for (size_t i = before; i < board.uart0.received().size(); ++i) {
      const auto &c = board.uart0.received()[i];
      seen.chars.push_back({c.when - t0, c.byte | int(c.errors << 8)});
    }
    return seen;
  };
  Seen whole = type(false);
  Seen by_edge = type(true);
  EXPECT_EQ(whole, by_edge);
  ASSERT_EQ(whole.chars.size(), text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    EXPECT_EQ(whole.chars[i].second, uint8_t(text[i])) << i;
  }
  ASSERT_FALSE(whole.edges.empty());
  EXPECT_EQ(whole.edges.front(), std::make_pair(Picos(kBit / 3), false));
}

// A character that started while PA0 was a plain input reaches the UART from where the pin was
// handed over, as on the board: 'U' (0x55) from its fourth bit on reads as 0xF5.
TEST_F(Uart0, ACharacterTypedBeforePa0IsTheUartsArrivesFromTheMiddle) {
  UARTConfigSetExpClk(kBase, SysCtlClockGet(), 115200, k8N1);
  GPIOPinTypeGPIOInput(GPIO_PORTA_BASE, GPIO_PIN_0);
  const Picos t0 = board.sched.now() + kBit;
  board.console.type("U", t0);
  board.core.idle(t0 + 7 * kBit / 2 - board.sched.now());
  GPIOPinTypeUART(GPIO_PORTA_BASE, GPIO_PIN_0);
  board.core.idle(20 * kBit);
  EXPECT_EQ(UARTCharGetNonBlocking(kBase), 0xF5);
  EXPECT_EQ(UARTCharGetNonBlocking(kBase), -1);
}

} // namespace
