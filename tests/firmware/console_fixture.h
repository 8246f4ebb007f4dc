// The console module on the virtual board: UART0 on PA0/PA1 at 115200 from an 80 MHz clock, its
// interrupt taken through a small vector table, the board's console at the other end of the line.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/native_board.h"
#include "machine/board.h"
#include "driverlib/gpio.h"
#include "driverlib/hw_ints.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/hw_uart.h"
#include "driverlib/sysctl.h"
#include "driverlib/uart.h"
#include "utils/uartstdio.h"

namespace console_test {

using vboard::Picos;

// One bit at 115200 baud on the line.
constexpr Picos kBit = 8'681'250;

struct Console : ::testing::Test {
  NativeBoard board;
  vboard::Handler vectors[NUM_INTERRUPTS] = {};
  size_t seen_ = 0;

  void SetUp() override {
    vectors[INT_UART0] = UARTStdioIntHandler;
    board.core.set_vectors(vectors, NUM_INTERRUPTS);
    SysCtlClockSet(0xC1000540); // 80 MHz from the PLL
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);
    GPIOPinConfigure(GPIO_PA0_U0RX);
    GPIOPinConfigure(GPIO_PA1_U0TX);
    GPIOPinTypeUART(GPIO_PORTA_BASE, GPIO_PIN_0 | GPIO_PIN_1);
    UARTStdioInit(0);
  }

  // Everything queued has left the UART.
  bool drained() const {
    return UARTTxBytesFree() == UART_TX_BUFFER_SIZE && board.uart0.tx_fifo_level() == 0 &&
           !board.uart0.shifting();
  }

  // Lets the console's output leave the line; returns what the console received since the last
  // call. Waits at most `limit` (output can be stuck on purpose).
  std::string wire(Picos limit = 500 * vboard::kMs) {
    board.core.run_until([this] { return drained(); }, limit);
    std::string s = board.console.text().substr(seen_);
    seen_ = board.console.text().size();
    return s;
  }

  // Types `text` at the console and waits until the handler has taken every character (the last
  // one at the latest by the receive time-out, 32 bit times after it).
  void type(std::string_view text) {
    Picos end = board.console.type(text);
    Picos settled = end + 40 * kBit;
    board.core.run_until([this, settled] { return board.sched.now() >= settled; },
                         settled - board.sched.now() + vboard::kMs);
  }

  // The receive ring's contents, taken out in order.
  std::string ring() {
    std::string s;
    for (int32_t n = UARTRxBytesAvail(); n > 0; --n) {
      s.push_back(char(UARTgetc()));
    }
    return s;
  }

  // Stops the UART's transmitter so that nothing leaves the FIFO; `release` lets it go again.
  void hold() { HWREG(UART0_BASE + UART_O_CTL) &= ~uint32_t(UART_CTL_TXE); }
  void release() { HWREG(UART0_BASE + UART_O_CTL) |= UART_CTL_TXE; }
};

// Readable bytes for failure messages.
inline std::string show(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(char(c));
    } else {
      static const char *const kHex = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

} // namespace console_test
