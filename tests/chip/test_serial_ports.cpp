// UART0-7 and SSI0-3 at register level, with the chip's register map (no chip-layer calls): each
// port's base, clock gate, pins and PCTL function, interrupt and uDMA channel; the console on any
// UART, at the UART's rate or at a fixed one.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "driverlib/hw_types.h"
#include "machine/board.h"
#include "support/native_board.h"

namespace {

using vboard::kMs;

constexpr uint32_t kRcgcGpio = 0x400FE608, kRcgcUart = 0x400FE618, kRcgcSsi = 0x400FE61C,
                   kRcgcDma = 0x400FE60C;
constexpr uint32_t kGpioAfsel = 0x420, kGpioDen = 0x51C, kGpioPctl = 0x52C;
constexpr uint32_t kUartDr = 0x000, kUartFr = 0x018, kUartIbrd = 0x024, kUartFbrd = 0x028, kUartLcrh = 0x02C,
                   kUartCtl = 0x030, kUartIm = 0x038, kUartRis = 0x03C, kUartDmactl = 0x048;
constexpr uint32_t kSsiCr0 = 0x000, kSsiCr1 = 0x004, kSsiDr = 0x008, kSsiSr = 0x00C, kSsiCpsr = 0x010,
                   kSsiIm = 0x014;

struct UartRow {
  int n;
  uint32_t base;
  char port;
  int rx, tx;
  unsigned function;
  int exception;
  int tx_channel, tx_encoding;
};
constexpr UartRow kUarts[] = {
    {0, 0x4000C000, 'A', 0, 1, 1, 21, 9, 0},  {1, 0x4000D000, 'B', 0, 1, 1, 22, 23, 0},
    {2, 0x4000E000, 'D', 6, 7, 1, 49, 13, 1}, {3, 0x4000F000, 'C', 6, 7, 1, 75, 17, 2},
    {4, 0x40010000, 'C', 4, 5, 1, 76, 19, 2}, {5, 0x40011000, 'E', 4, 5, 1, 77, 7, 2},
    {6, 0x40012000, 'D', 4, 5, 1, 78, 11, 2}, {7, 0x40013000, 'E', 0, 1, 1, 79, 21, 2},
};

uint32_t port_base(char port) {
  constexpr uint32_t bases[] = {0x40004000, 0x40005000, 0x40006000, 0x40007000, 0x40024000, 0x40025000};
  return bases[port - 'A'];
}

struct SerialPorts : ::testing::Test {
  NativeBoard board;
  void SetUp() override {
    board.diag.set_quiet(true);
    HWREG(kRcgcGpio) = 0x3F;
    HWREG(kRcgcUart) = 0xFF;
    HWREG(kRcgcSsi) = 0xF;
  }
  // `pins` of `port` handed to PCTL function `function`.
  static void route(char port, uint8_t pins, unsigned function) {
    const uint32_t base = port_base(port);
    if ((port == 'D' && (pins & 0x80)) || (port == 'F' && (pins & 0x01))) {
      HWREG(base + 0x520) = 0x4C4F434B; // PD7 and PF0 are guarded
      HWREG(base + 0x524) = 0xFF;
    }
    HWREG(base + kGpioAfsel) = HWREG(base + kGpioAfsel) | pins;
    HWREG(base + kGpioDen) = HWREG(base + kGpioDen) | pins;
    uint32_t pctl = HWREG(base + kGpioPctl);
    for (int i = 0; i < 8; ++i) {
      if (pins & (1u << i)) {
        pctl = (pctl & ~(0xFu << (4 * i))) | (function << (4 * i));
      }
    }
    HWREG(base + kGpioPctl) = pctl;
  }
  // A UART at `baud` from the 16 MHz reset clock, 8-N-1, FIFOs on; `ctl_extra` into CTL.
  static void uart_at(uint32_t base, uint32_t baud, uint32_t ctl_extra = 0) {
    const uint32_t div64 = (16'000'000u * 4u + baud / 2) / baud; // 64ths of 16 clocks per bit
    HWREG(base + kUartCtl) = 0;
    HWREG(base + kUartIbrd) = div64 / 64;
    HWREG(base + kUartFbrd) = div64 % 64;
    HWREG(base + kUartLcrh) = 0x70; // 8 bits, FIFOs
    HWREG(base + kUartCtl) = 0x301 | ctl_extra;
  }
  void send(uint32_t base, const std::string &text) {
    for (char c : text) {
      ASSERT_TRUE(board.core.run_until([&] { return (HWREG(base + kUartFr) & 0x20) == 0; }, 10 * kMs));
      HWREG(base + kUartDr) = uint8_t(c);
    }
    ASSERT_TRUE(board.core.run_until([&] { return (HWREG(base + kUartFr) & 0x08) == 0; }, 100 * kMs));
    board.core.run_until([] { return false; }, kMs); // the console's last stop bit
  }
};

// Each UART's characters leave on its own transmit pin, where the console attached to it reads
// them; what the console types arrives on its receive pin; its receive interrupt pends its own
// exception.
TEST_F(SerialPorts, EveryUartOnItsPinsWithTheConsoleAndItsInterrupt) {
  for (const UartRow &u : kUarts) {
    SCOPED_TRACE("UART" + std::to_string(u.n));
    board.attach_console(u.n);
    route(u.port, uint8_t((1u << u.rx) | (1u << u.tx)), u.function);
    uart_at(u.base, 115200);
    send(u.base, "UART" + std::to_string(u.n));
    EXPECT_NE(board.console.text().find("UART" + std::to_string(u.n)), std::string::npos) << board.console.text();

    HWREG(u.base + kUartIm) = 0x50; // receive and receive time-out
    board.console.type("k");
    ASSERT_TRUE(board.core.run_until([&] { return (HWREG(u.base + kUartFr) & 0x10) == 0; }, 10 * kMs));
    board.core.run_until([] { return false; }, kMs);
    EXPECT_TRUE(board.nvic.pending(u.exception));
    EXPECT_EQ(HWREG(u.base + kUartDr), uint32_t('k'));
    HWREG(u.base + kUartIm) = 0;
  }
}

// Every new port's lines are probes for the trace, each name once.
TEST_F(SerialPorts, TheNewLinesAreProbesEachNamedOnce) {
  std::vector<std::string> names = board.probe_names();
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  for (const char *n : {"uart7_irq", "uart1_tx", "uart1_rts", "ssi1_tx", "ssi3_tx_dma_single", "udma_ch23_done",
                        "udma_ch9_done", "gpioe_irq", "pe5", "pd7"}) {
    EXPECT_TRUE(unique.count(n)) << n;
  }
}

// Loopback (CTL LBE): the characters come back to the receiver and the transmit pin stays idle.
TEST_F(SerialPorts, LoopbackReceivesWhatIsSentAndLeavesThePinIdle) {
  const UartRow &u = kUarts[3];
  route(u.port, uint8_t((1u << u.rx) | (1u << u.tx)), u.function);
  uart_at(u.base, 115200, 0x80);
  int edges = 0;
  board.pin({u.port, u.tx}).connect([&](const vboard::Edge *, size_t count) { edges += int(count); });
  send(u.base, "ab");
  EXPECT_EQ(HWREG(u.base + kUartDr), uint32_t('a'));
  EXPECT_EQ(HWREG(u.base + kUartDr), uint32_t('b'));
  EXPECT_EQ(edges, 0);
}

// A UART's transmit requests on the uDMA channel and encoding of the chip's table move a buffer
// into its FIFO; the completion pends the UART's own exception.
TEST_F(SerialPorts, UartTransmitThroughItsDmaChannel) {
  alignas(1024) static uint32_t table[256];
  static const char text[] = "dma!";
  for (const UartRow &u : {kUarts[1], kUarts[2], kUarts[5]}) {
    SCOPED_TRACE("UART" + std::to_string(u.n));
    HWREG(kRcgcDma) = 1;
    board.attach_console(u.n);
    route(u.port, uint8_t((1u << u.rx) | (1u << u.tx)), u.function);
    uart_at(u.base, 115200);
    const uint32_t n = sizeof text - 1;
    const int c = u.tx_channel;
    table[4 * c + 0] = uint32_t(reinterpret_cast<uintptr_t>(text + n - 1)); // source end
    table[4 * c + 1] = u.base + kUartDr;                                     // destination
    // Destination not incremented, source by bytes, byte items, arbitration 1, basic mode.
    table[4 * c + 2] = (3u << 30) | (0u << 26) | ((n - 1) << 4) | 1u;
    HWREG(0x400FF004) = 1;                                                     // CFG: master enable
    HWREG(0x400FF008) = uint32_t(reinterpret_cast<uintptr_t>(table));          // CTLBASE
    const uint32_t map = 0x400FF510 + 4 * uint32_t(c / 8);
    HWREG(map) = (HWREG(map) & ~(0xFu << (4 * (c % 8)))) | (uint32_t(u.tx_encoding) << (4 * (c % 8)));
    HWREG(0x400FF028) = 1u << c; // ENASET
    HWREG(u.base + kUartDmactl) = 0x2;
    ASSERT_TRUE(board.core.run_until([&] { return board.nvic.pending(u.exception); }, 10 * kMs));
    send(u.base, "");
    EXPECT_NE(board.console.text().find("dma!"), std::string::npos) << board.console.text();
    HWREG(0x400FF504) = 1u << c; // CHIS: clear the completion
    HWREG(u.base + kUartDmactl) = 0;
    board.nvic.clear_pending(u.exception);
  }
}

// Receive DMA: what is typed moves into memory through UART1's channel 22 (encoding 0), its
// completion pending UART1's exception; with DMAERR a receive error stops the requests until the
// error's interrupt is cleared.
TEST_F(SerialPorts, UartReceiveThroughItsDmaChannelAndDmaerr) {
  alignas(1024) static uint32_t table[256];
  static uint8_t buffer[8];
  const UartRow &u = kUarts[1];
  HWREG(kRcgcDma) = 1;
  board.attach_console(1);
  route(u.port, 0x03, 1);
  uart_at(u.base, 115200);
  const int c = 22;
  auto arm = [&](uint32_t n) {
    table[4 * c + 0] = u.base + kUartDr;                                       // source
    table[4 * c + 1] = uint32_t(reinterpret_cast<uintptr_t>(buffer + n - 1)); // destination end
    table[4 * c + 2] = (0u << 30) | (3u << 26) | ((n - 1) << 4) | 1u;         // bytes in, basic
    HWREG(0x400FF028) = 1u << c;                                               // ENASET
  };
  HWREG(0x400FF004) = 1;
  HWREG(0x400FF008) = uint32_t(reinterpret_cast<uintptr_t>(table));
  arm(4);
  HWREG(u.base + kUartDmactl) = 0x1 | 0x4; // receive DMA, DMAERR
  board.console.type("wxyz");
  ASSERT_TRUE(board.core.run_until([&] { return board.nvic.pending(u.exception); }, 10 * kMs));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 4), "wxyz");
  EXPECT_EQ(HWREG(u.base + kUartFr) & 0x10, 0x10u); // the FIFO left empty

  HWREG(0x400FF504) = 1u << c;
  board.nvic.clear_pending(u.exception);
  arm(2);
  board.uart1.inject_rx('!', 0x100); // a framing error
  board.uart1.inject_rx('?');
  board.core.run_until([] { return false; }, kMs);
  EXPECT_EQ(HWREG(u.base + kUartFr) & 0x10, 0u); // the requests stopped: both wait in the FIFO
  HWREG(u.base + 0x044) = 0x780;                  // ICR: the error interrupts
  ASSERT_TRUE(board.core.run_until([&] { return board.nvic.pending(u.exception); }, kMs));
  EXPECT_EQ(buffer[0], '!');
  EXPECT_EQ(buffer[1], '?');
}

// UART1's modem flow control on PC4 (U1RTS) and PC5 (U1CTS), function 8: with CTSEN a character
// waits while CTS is high and goes when it falls (the change raising the modem interrupt); with
// RTSEN, RTS goes high when the receive FIFO reaches its level and low again as it is read; without
// RTSEN it is CTL's RTS bit, inverted.
TEST_F(SerialPorts, Uart1FlowControl) {
  const UartRow &u = kUarts[1];
  board.attach_console(1);
  route(u.port, 0x03, 1);
  route('C', 0x30, 8);
  uart_at(u.base, 115200, 0x8000 | 0x4000); // CTSEN, RTSEN
  HWREG(u.base + 0x034) = 0;                // IFLS: receive level 1/8 (2 characters)
  EXPECT_EQ(HWREG(u.base + kUartFr) & 0x1, 0x1u);
  board.gpioc.set_external(5, vboard::Drive::kHigh);
  EXPECT_EQ(HWREG(u.base + kUartFr) & 0x1, 0u);
  EXPECT_EQ(HWREG(u.base + kUartRis) & 0x2, 0x2u);
  HWREG(u.base + kUartDr) = 'c';
  board.core.run_until([] { return false; }, 2 * kMs);
  EXPECT_EQ(board.console.text(), "");
  board.gpioc.set_external(5, vboard::Drive::kLow);
  send(u.base, "");
  EXPECT_EQ(board.console.text(), "c");

  EXPECT_FALSE(board.pin({'C', 4}).level());
  board.console.type("12");
  ASSERT_TRUE(board.core.run_until([&] { return board.pin({'C', 4}).level(); }, 10 * kMs));
  EXPECT_EQ(HWREG(u.base + kUartDr), uint32_t('1'));
  EXPECT_EQ(board.uart1.rx_fifo_level(), 1u);
  EXPECT_FALSE(board.pin({'C', 4}).level());

  HWREG(u.base + kUartCtl) = 0x301; // no RTSEN, RTS bit clear: RTS high
  EXPECT_TRUE(board.pin({'C', 4}).level());
  HWREG(u.base + kUartCtl) = 0x301 | 0x800;
  EXPECT_FALSE(board.pin({'C', 4}).level());
}

// The console follows the rate the firmware sets (921600 baud); a terminal fixed at 115200 sees
// garbage, with framing errors from a slower line (9600), and the board says once that the rates
// differ.
TEST_F(SerialPorts, ConsoleFollowsTheUartsRateOrSaysOnceThatItDiffers) {
  const UartRow &u = kUarts[0];
  route(u.port, 0x03, 1);
  uart_at(u.base, 921600);
  send(u.base, "fast");
  EXPECT_EQ(board.console.text(), "fast");
  EXPECT_EQ(board.console.baud(), 921600u);

  board.attach_console(0, 115200);
  send(u.base, "fast line");
  EXPECT_EQ(board.console.text().find("fast line"), std::string::npos) << board.console.text();
  uart_at(u.base, 9600);
  send(u.base, "slow");
  bool framing = false;
  for (const auto &b : board.console.received()) {
    framing = framing || b.framing_error;
  }
  EXPECT_TRUE(framing);
  EXPECT_EQ(board.console.text().find("slow"), std::string::npos);
  int said = 0;
  for (const std::string &m : board.diag.messages()) {
    said += m.find("console: the terminal is set to 115200 baud, UART0 sends at 92") != std::string::npos;
  }
  EXPECT_EQ(said, 1);
}

// Typing asked for before the firmware sets its rate (a scripted --type) goes out at the rate the
// UART has when each character starts.
TEST_F(SerialPorts, TypingAheadGoesOutAtTheRateSetLater) {
  const UartRow &u = kUarts[0];
  route(u.port, 0x03, 1);
  board.console.type("late", board.sched.now() + kMs);
  uart_at(u.base, 921600);
  std::string got;
  ASSERT_TRUE(board.core.run_until(
      [&] {
        while ((HWREG(u.base + kUartFr) & 0x10) == 0) {
          got += char(HWREG(u.base + kUartDr) & 0xFF);
        }
        return got.size() >= 4;
      },
      10 * kMs));
  EXPECT_EQ(got, "late");
}

// Each SSI in loopback receives its own frames; outside loopback the frames leave on its transmit
// pin; its interrupt pends its own exception.
TEST_F(SerialPorts, EverySsiOnItsPinAndInterrupt) {
  struct SsiRow {
    uint32_t base;
    char port;
    int tx;
    unsigned function;
    int exception;
  } rows[] = {{0x40008000, 'A', 5, 2, 23}, {0x40009000, 'F', 1, 2, 50}, {0x4000A000, 'B', 7, 2, 73},
              {0x4000B000, 'D', 3, 1, 74}};
  for (const SsiRow &s : rows) {
    SCOPED_TRACE(s.base);
    route(s.port, uint8_t(1u << s.tx), s.function);
    int edges = 0;
    board.pin({s.port, s.tx}).connect([&](const vboard::Edge *, size_t count) { edges += int(count); });
    HWREG(s.base + kSsiCpsr) = 2;
    HWREG(s.base + kSsiCr0) = 0x7 | (1u << 7); // 8 bits, SPI, SPH 1
    HWREG(s.base + kSsiCr1) = 0x3;            // loopback, enabled
    HWREG(s.base + kSsiDr) = 0xA5;
    ASSERT_TRUE(board.core.run_until([&] { return (HWREG(s.base + kSsiSr) & 0x10) == 0; }, kMs));
    EXPECT_EQ(HWREG(s.base + kSsiDr), 0xA5u);

    HWREG(s.base + kSsiCr1) = 0x2; // no loopback
    HWREG(s.base + kSsiDr) = 0x5A;
    ASSERT_TRUE(board.core.run_until([&] { return (HWREG(s.base + kSsiSr) & 0x10) == 0; }, kMs));
    EXPECT_GT(edges, 0);
    HWREG(s.base + kSsiIm) = 0x4; // receive FIFO half full: not yet
    EXPECT_FALSE(board.nvic.pending(s.exception));
    HWREG(s.base + kSsiIm) = 0x8; // transmit FIFO half empty
    EXPECT_TRUE(board.nvic.pending(s.exception));
    HWREG(s.base + kSsiIm) = 0;
  }
}

// The three frame formats on SSI0's transmit pin (PA5), two 8-bit frames 0x81 back to back: the
// edges in serial clock periods from the first write, and when the port goes idle.
TEST_F(SerialPorts, SsiFrameFormatsOnTheTransmitLine) {
  struct Case {
    const char *format;
    uint32_t cr0;
    std::vector<int> edges; // in bit periods; rising first
    int idle;
  } cases[] = {
      {"SPI, SPH 1", 0x87, {0, 1, 7, 9, 15, 16}, 16},
      {"SPI, SPH 0", 0x07, {0, 1, 7, 8, 9, 10, 16, 17}, 18},
      {"frame format 1", 0x17, {1, 2, 8, 10, 16, 17}, 17},
      {"frame format 2", 0x27, {0, 1, 7, 8, 18, 19, 25, 26}, 36},
  };
  route('A', 0x20, 2);
  std::vector<vboard::Picos> edges;
  board.pin({'A', 5}).connect([&](const vboard::Edge *e, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      edges.push_back(e[i].when);
    }
  });
  for (const Case &c : cases) {
    SCOPED_TRACE(c.format);
    edges.clear();
    HWREG(0x40008000 + kSsiCr1) = 0;
    HWREG(0x40008000 + kSsiCpsr) = 16; // 1 MHz from 16 MHz
    HWREG(0x40008000 + kSsiCr0) = c.cr0;
    HWREG(0x40008000 + kSsiCr1) = 0x2;
    const vboard::Picos t0 = board.sched.now(), bit = vboard::kUs;
    HWREG(0x40008000 + kSsiDr) = 0x81;
    HWREG(0x40008000 + kSsiDr) = 0x81;
    ASSERT_TRUE(board.core.run_until([] { return (HWREG(0x40008000 + kSsiSr) & 0x10) == 0; }, vboard::kMs));
    std::vector<int> at;
    for (vboard::Picos e : edges) {
      at.push_back(int((e - t0 + bit / 2) / bit));
    }
    EXPECT_EQ(at, c.edges);
    EXPECT_EQ((board.sched.now() - t0 + bit / 2) / bit, c.idle);
  }
}

} // namespace
