// Fuzz target: typed input through the console's receive path. The input's characters are typed
// on UART0's receive line through the virtual board at times the input chooses; the firmware's
// interrupt handler stores, echoes and edits them. A reference line editor follows along:
//   - at every event of the run the rings' fill levels stay inside their sizes;
//   - whenever the handler has taken all that was typed, the receive ring holds what the
//     reference holds (count and positions, and the characters themselves when the foreground
//     takes them);
//   - at the end the line carries the reference's echo, without framing errors.
//
// The input is a list of pairs (control, character). Control bits 0-3: idle bit times on the line
// before the character; bit 4: type the next character right behind this one, before the handler
// has taken this one (several characters wait in the UART's FIFO); bit 5: echo toggled before the
// character; bits 6-7: that many characters taken by the foreground before the character.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console_rig.h"
#include "driverlib/gpio.h"
#include "driverlib/hw_ints.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/sysctl.h"
#include "driverlib/uart.h"
#include "machine/board.h"
#include "machine/native_core.h"
#include "utils/uartstdio.h"

namespace {

using vboard::Picos;

// One bit at 115200 baud.
constexpr Picos kBit = 8'681'250;
// At most three echo bytes a character: this many leave the transmit ring room for all of them,
// so the echo is never cut and can be compared as a whole.
constexpr size_t kMaxChars = (UART_TX_BUFFER_SIZE - 1) / 3;

#define FUZZ_CHECK(cond, ...)                                                                                \
  do {                                                                                                       \
    if (!(cond)) {                                                                                           \
      std::fprintf(stderr, "console_input: " __VA_ARGS__);                                                   \
      std::fputc('\n', stderr);                                                                              \
      std::abort();                                                                                          \
    }                                                                                                        \
  } while (0)

// The line editor as the console describes it: backspace erases the newest character, a line
// feed right after a carriage return is dropped, CR, LF and ESC end a line (echoed as CR LF CR),
// a full ring drops what comes; with echo off everything is stored as it comes.
struct Reference {
  std::string ring;
  std::string echo;
  bool echo_on = true;
  bool after_cr = false;

  void receive(uint8_t c) {
    bool pair = after_cr && c == '\n';
    after_cr = c == '\r';
    bool full = ring.size() == UART_RX_BUFFER_SIZE - 1;
    if (!echo_on) {
      if (!full) {
        ring.push_back(char(c));
      }
      return;
    }
    if (c == '\b') {
      if (!ring.empty()) {
        ring.pop_back();
        echo += "\b \b";
      }
      return;
    }
    if (pair) {
      return;
    }
    char shown = char(c);
    if (c == '\r' || c == '\n' || c == 0x1b) {
      shown = '\r';
      echo += "\r\n";
    }
    if (!full) {
      ring.push_back(char(c));
      echo.push_back(shown);
    }
  }
};

struct Rig : ConsoleRig {
  Rig() {
    // The handler's memory of the last character outlives a configuration: one character typed
    // and dropped gives every input the same start.
    UARTEchoSet(0);
    type("x", 0);
    settle();
    UARTFlushRx();
    UARTEchoSet(1);
    core.set_hook([] {
      int32_t used = UARTRxBytesAvail();
      int32_t free = UARTTxBytesFree();
      FUZZ_CHECK(used >= 0 && used < UART_RX_BUFFER_SIZE, "receive ring holds %d", int(used));
      FUZZ_CHECK(free >= 1 && free <= UART_TX_BUFFER_SIZE, "transmit ring has %d free", int(free));
    });
  }

  // When the last stop bit typed so far ends.
  Picos typed_until = 0;

  void type(const std::string &text, Picos gap) {
    typed_until = board.console.type(text, board.sched.now() + gap);
  }

  // Runs until everything typed has been received and taken by the handler (the receiver has the
  // character once its stop bit has been sampled, after the line's last edge).
  void settle() {
    bool done = core.run_until(
        [this] { return board.sched.now() >= typed_until + kBit && board.uart0.rx_fifo_level() == 0; },
        typed_until - board.sched.now() + 100 * kBit);
    FUZZ_CHECK(done, "typed characters left in the receive FIFO");
  }

  // Runs until every echo has left the line.
  void drain() {
    bool done = core.run_until(
        [this] {
          return UARTTxBytesFree() == UART_TX_BUFFER_SIZE && board.uart0.tx_fifo_level() == 0 &&
                 !board.uart0.shifting();
        },
        (UART_TX_BUFFER_SIZE + 16) * 10 * kBit);
    FUZZ_CHECK(done, "echo still waiting to leave");
  }
};

void compare(const Reference &ref) {
  FUZZ_CHECK(UARTRxBytesAvail() == int32_t(ref.ring.size()), "ring holds %d, the reference %zu",
             int(UARTRxBytesAvail()), ref.ring.size());
  // Where each character first stands: the same in the ring as in the reference.
  for (size_t i = 0; i < ref.ring.size(); ++i) {
    unsigned char c = uint8_t(ref.ring[i]);
    FUZZ_CHECK(UARTPeek(c) == int32_t(ref.ring.find(char(c))), "0x%02x at %d, the reference at %zu", c,
               int(UARTPeek(c)), ref.ring.find(char(c)));
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Rig rig;
  size_t echo_start = rig.board.console.text().size();
  Reference ref;

  size_t chars = std::min(size / 2, kMaxChars);
  bool pending = false; // characters typed that the handler may not have taken yet
  for (size_t i = 0; i < chars; ++i) {
    uint8_t control = data[2 * i];
    uint8_t c = data[2 * i + 1];
    if (!pending) {
      if (control & 0x20) {
        ref.echo_on = !ref.echo_on;
        UARTEchoSet(ref.echo_on);
      }
      for (int take = control >> 6; take > 0 && !ref.ring.empty(); --take) {
        unsigned char got = UARTgetc();
        FUZZ_CHECK(got == uint8_t(ref.ring.front()), "took 0x%02x, the reference 0x%02x", got,
                   uint8_t(ref.ring.front()));
        ref.ring.erase(0, 1);
      }
    }
    rig.type(std::string(1, char(c)), Picos(control & 0x0F) * kBit);
    ref.receive(c);
    pending = (control & 0x10) != 0 && i + 1 < chars;
    if (!pending) {
      rig.settle();
      compare(ref);
    }
  }

  // Everything left comes out in order.
  while (!ref.ring.empty()) {
    unsigned char got = UARTgetc();
    FUZZ_CHECK(got == uint8_t(ref.ring.front()), "took 0x%02x, the reference 0x%02x", got,
               uint8_t(ref.ring.front()));
    ref.ring.erase(0, 1);
  }
  FUZZ_CHECK(UARTRxBytesAvail() == 0, "ring not empty after every character was taken");

  rig.drain();
  std::string echo = rig.board.console.text().substr(echo_start);
  FUZZ_CHECK(echo == ref.echo, "echo of %zu bytes, the reference %zu", echo.size(), ref.echo.size());
  for (const auto &b : rig.board.console.received()) {
    FUZZ_CHECK(!b.framing_error, "framing error on the echo");
  }
  return 0;
}
