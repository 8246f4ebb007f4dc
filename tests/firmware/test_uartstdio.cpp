// The console's port, transmit ring and flushes: configuration as the UART sees it, writing at the
// ring's limits, and the foreground and the handler sharing the rings at every point the native
// core can interrupt.
#include <set>
#include <string>

#include "console_fixture.h"
#include "driverlib/cpu.h"
#include "driverlib/interrupt.h"
#include "support/native_board.h"

namespace console_test {
namespace {

uint32_t uart(uint32_t offset) { return HWREG(UART0_BASE + offset); }

TEST_F(Console, ConfigurationSetsUpUart0For115200EightNOne) {
  EXPECT_EQ(uart(UART_O_IBRD), 43u);
  EXPECT_EQ(uart(UART_O_FBRD), 26u);
  EXPECT_EQ(uart(UART_O_LCRH), uint32_t(UART_LCRH_WLEN_8 | UART_LCRH_FEN));
  EXPECT_EQ(uart(UART_O_CTL), uint32_t(UART_CTL_UARTEN | UART_CTL_TXE | UART_CTL_RXE));
  EXPECT_EQ(uart(UART_O_IFLS), uint32_t(UART_IFLS_TX1_8 | UART_IFLS_RX1_8));
  EXPECT_EQ(uart(UART_O_IM), uint32_t(UART_INT_RX | UART_INT_RT)) << "transmit interrupt off until output";
  EXPECT_TRUE(board.nvic.enabled(INT_UART0));
  EXPECT_EQ(UARTTxBytesFree(), 1024);
  EXPECT_EQ(UARTRxBytesAvail(), 0);
  UARTwrite("ok", 2);
  EXPECT_NE(uart(UART_O_IM) & UART_INT_TX, 0u);
  EXPECT_EQ(wire(), "ok");
}

TEST(ConsoleUnconfigured, WritingBeforeConfigurationTakesNothingAndTouchesNoRegister) {
  NativeBoard board;
  // Every register access costs bus cycles: unchanged time means no register was touched (and the
  // UART's clock is off, so touching it would fault).
  Picos t0 = board.sched.now();
  EXPECT_EQ(UARTwrite("hello\n", 6), 0);
  UARTprintf("%d %s\n", 42, "x");
  EXPECT_EQ(board.sched.now(), t0);
  EXPECT_EQ(UARTTxBytesFree(), 1024);
  EXPECT_FALSE(board.core.fault().has_value());
}

TEST_F(Console, APortNumberPastTheTablesIsTreatedAsAbsent) {
  hold();
  UARTwrite("0123456789abcdefwaiting", 23); // 16 in the FIFO, 7 in the ring
  ASSERT_EQ(UARTTxBytesFree(), 1024 - 7);
  for (uint32_t port : {3u, 4u, 0xFFFFFFFFu}) {
    UARTStdioConfig(port, 9600, SysCtlClockGet());
    UARTStdioInit(port);
  }
  EXPECT_EQ(UARTTxBytesFree(), 1024 - 7) << "rings untouched";
  EXPECT_EQ(uart(UART_O_IBRD), 43u) << "UART0 untouched";
  release();
  UARTwrite("!", 1);
  EXPECT_EQ(wire(), "0123456789abcdefwaiting!");
}

TEST_F(Console, TheTransmitRingTakes1023CharactersAndCountsOneSlotMore) {
  hold();
  const std::string fifo = "FIFO:0123456789a"; // fills the stopped UART's FIFO
  ASSERT_EQ(UARTwrite(fifo.data(), 16), 16);
  EXPECT_EQ(UARTTxBytesFree(), 1024);
  std::string queued;
  for (int i = 0; i < 1023; ++i) {
    char c = char('a' + i % 26);
    ASSERT_EQ(UARTwrite(&c, 1), 1) << i;
    queued += c;
  }
  EXPECT_EQ(UARTwrite("!", 1), 0);
  EXPECT_EQ(UARTTxBytesFree(), 1);
  release();
  EXPECT_EQ(wire(), fifo + queued);
}

TEST_F(Console, ALineFeedGoesOutAsCarriageReturnLineFeed) {
  EXPECT_EQ(UARTwrite("a\nb", 3), 3);
  EXPECT_EQ(show(wire()), show("a\r\nb"));
  EXPECT_EQ(UARTwrite(std::string("x\0y", 3).data(), 3), 3);
  EXPECT_EQ(show(wire()), show(std::string("x\0y", 3))) << "NUL goes out like any character";
}

TEST_F(Console, WithOneFreeSlotALineFeedQueuesOnlyItsCarriageReturn) {
  hold();
  UARTwrite("FIFO:0123456789a", 16);
  std::string queued(1022, '.');
  ASSERT_EQ(UARTwrite(queued.data(), 1022), 1022);
  ASSERT_EQ(UARTTxBytesFree(), 2);
  EXPECT_EQ(UARTwrite("\nz", 2), 0);
  EXPECT_EQ(UARTTxBytesFree(), 1);
  release();
  std::string out = wire();
  EXPECT_EQ(out.size(), 16u + 1023u);
  EXPECT_EQ(out.back(), '\r');
}

TEST_F(Console, AnEmptyWriteStillPrimesWaitingOutput) {
  hold();
  UARTwrite("0123456789abcdefRING", 20); // 16 in the FIFO, 4 in the ring
  UARTIntDisable(UART0_BASE, UART_INT_TX);
  release();
  EXPECT_EQ(wire(10 * vboard::kMs), "0123456789abcdef") << "with the transmit interrupt off the ring waits";
  EXPECT_EQ(UARTwrite("", 0), 0);
  EXPECT_EQ(wire(), "RING");
}

TEST_F(Console, FlushesEmptyTheRingsAndKeepTheInterruptMask) {
  hold();
  UARTwrite("0123456789abcdefdiscarded", 25);
  UARTFlushTx(1);
  EXPECT_EQ(UARTTxBytesFree(), 1024);
  release();
  EXPECT_EQ(wire(), "0123456789abcdef") << "what is already in the FIFO still goes";

  // Waiting: returns once the ring is in the UART, before the line has carried all of it.
  std::string text(200, '=');
  UARTwrite(text.data(), 200);
  UARTFlushTx(0);
  EXPECT_EQ(UARTTxBytesFree(), 1024);
  EXPECT_LT(board.console.text().size() - seen_, 200u);
  EXPECT_EQ(wire(), text);

  type("abc");
  ASSERT_EQ(UARTRxBytesAvail(), 3);
  UARTFlushRx();
  EXPECT_EQ(UARTRxBytesAvail(), 0);

  // A flush with interrupts masked leaves them masked; unmasked, unmasked.
  IntMasterDisable();
  UARTFlushRx();
  UARTFlushTx(1);
  EXPECT_EQ(CPUprimask(), 1u);
  IntMasterEnable();
  UARTFlushRx();
  EXPECT_EQ(CPUprimask(), 0u);
}

// At the k-th preemption point from now on, puts `bytes` into UART0's receive FIFO, so that its
// interrupt is taken right there. Returns whether the k-th point was reached.
struct LandAt {
  NativeBoard &board;
  int k;
  std::string bytes;
  int points = 0;
  bool landed = false;
  void arm() {
    board.core.set_hook([this] {
      if (++points == k && !landed) {
        landed = true;
        for (char c : bytes) {
          board.uart0.inject_rx(uint8_t(c));
        }
      }
    });
  }
  void disarm() { board.core.set_hook({}); }
};

TEST_F(Console, AnEchoLandingDuringPrintingIsNeitherLostNorDoubled) {
  // UARTprintf writes this as five pieces; each piece is appended whole, so an echo that comes up
  // while one is being appended follows it.
  const char *const kPieces[] = {"The quick ", "brown", " fox\r\njumps over ", "12", " lazy dogs."};
  std::string expected;
  std::set<size_t> boundaries;
  for (const char *p : kPieces) {
    expected += p;
    boundaries.insert(expected.size());
  }
  std::set<size_t> places;
  for (int k = 1;; ++k) {
    LandAt land{board, k, "<>"};
    land.arm();
    UARTprintf("The quick %s fox\njumps over %d lazy dogs.", "brown", 12);
    land.disarm();
    if (!land.landed) {
      break;
    }
    std::string out = wire();
    size_t at = out.find("<>");
    ASSERT_NE(at, std::string::npos) << "k=" << k << ": " << show(out);
    EXPECT_EQ(show(out.substr(0, at) + out.substr(at + 2)), show(expected)) << "k=" << k;
    places.insert(at);
    ASSERT_EQ(UARTRxBytesAvail(), 2);
    UARTFlushRx();
  }
  EXPECT_EQ(places, boundaries) << "the echo lands after each piece, never inside one";
}

TEST_F(Console, ABackspaceLandingDuringAReadersTakeKeepsTheRingWhole) {
  std::set<char> outcomes;
  for (int k = 1;; ++k) {
    // The reader waits for an 'a' that the receive time-out hands to the handler; a backspace and
    // a 'q' land at the k-th point from the start of the wait to the end of the take.
    ASSERT_EQ(UARTRxBytesAvail(), 0);
    board.uart0.inject_rx('a');
    LandAt land{board, k, "\bq"};
    land.arm();
    char got = char(UARTgetc());
    land.disarm();
    if (!land.landed) {
      EXPECT_EQ(got, 'a');
      break;
    }
    outcomes.insert(got);
    // Before the take the backspace erases 'a' and the reader gets 'q'; after it, the backspace
    // finds the ring empty and 'q' waits.
    if (got == 'q') {
      EXPECT_EQ(UARTRxBytesAvail(), 0) << "k=" << k;
    } else {
      EXPECT_EQ(got, 'a') << "k=" << k;
      ASSERT_EQ(UARTRxBytesAvail(), 1) << "k=" << k;
      EXPECT_EQ(UARTgetc(), 'q');
    }
    wire();
  }
  EXPECT_EQ(outcomes, (std::set<char>{'a', 'q'})) << "both orders were exercised";
}

} // namespace
} // namespace console_test
