// The console at the far end of a UART's line (UART0's on the board): a terminal, 8-N-1. It types
// onto the chip's receive pin with real character timing and decodes what the chip sends on its
// transmit pin, bit by bit at its own baud rate. By default the terminal is set to the rate the
// UART runs at (the standard rate nearest the divisors' rate, as a user picks it, within 2 %; the
// divisors' own rate otherwise; 115200 while the UART's divisor is invalid). At a fixed rate, a
// UART at another rate shows up here as garbage or framing errors, as on a real terminal, and
// the console says once that the rates differ.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/scheduler.h"
#include "chip/gpio.h"
#include "chip/serial_line.h"

namespace vboard {

class Console {
public:
  static constexpr uint32_t kBaud = 115200;

  // A character decoded from the chip's transmit line.
  struct Byte {
    uint8_t value;
    Picos start; // falling edge of its start bit
    bool framing_error;
  };

  // `rx` drives the chip's receive pin, `rx_ahead` a whole character on it where the pin can take
  // it so; `tx` is the chip's transmit pin.
  Console(Scheduler &sched, PinDrive rx, TimedLine &tx, PinDriveAhead rx_ahead = {});
  Console(const Console &) = delete;
  Console &operator=(const Console &) = delete;

  // Moves the console to another line: the old receive pin is let go, the new one idles high.
  void attach(PinDrive rx, TimedLine &tx, PinDriveAhead rx_ahead = {});
  // The rate of the UART at the other end (its bit clock now), which the terminal follows unless
  // its rate is fixed, and against which a fixed rate is checked.
  void follow(std::function<BitClock()> uart_rate) { uart_rate_ = std::move(uart_rate); }
  // A terminal at a fixed `baud` (0: follow the UART again).
  void set_fixed_baud(uint32_t baud) { fixed_baud_ = baud; }
  // Where the console says that the rates differ.
  void on_warning(std::function<void(const std::string &)> warn) { warn_ = std::move(warn); }
  // The UART (named `sender`) has started a character: a fixed rate is checked against it.
  void check_rate(const std::string &sender);
  // The terminal's rate now, in bits per second (rounded).
  uint32_t baud() const;

  // Types `text` from `at` (or from the end of what is still being typed, if that is later), the
  // characters back to back with `gap` of idle line between them. Returns the time the last stop
  // bit ends. The text waits in a queue as it is and each character is put on the line when the
  // one before has gone out: what typing holds is the text not yet sent, and a character costs
  // one event (one per level change where the pin must see them one by one).
  Picos type(std::string_view text, Picos at, Picos gap = 0);
  Picos type(std::string_view text) { return type(text, sched_.now()); }
  // Length of one character on the line: 10 bit times at the terminal's rate now.
  Picos char_time() const;
  // True while typed characters are still going out.
  bool typing() const { return !texts_.empty() || line_next_ < line_count_ || last_end_ > sched_.now(); }
  // Characters typed that have not yet fully left the line.
  size_t queued() const;
  // Whether text typed now would go out right after the last character typed before it, with no
  // idle line between: as if it were part of that text.
  bool follows_on() const { return !texts_.empty() || last_end_ >= sched_.now(); }

  // What the chip has sent: the most recent kHistory characters, and the same as text.
  static constexpr size_t kHistory = 65536;
  const std::deque<Byte> &received() const { return received_; }
  std::string text() const;
  // Called with each decoded character as it completes (terminal view, pseudo-terminal).
  void on_byte(std::function<void(uint8_t byte, Picos when)> listener) {
    listeners_.push_back(std::move(listener));
  }

private:
  void drive_next();
  BitClock clock() const;

  Scheduler &sched_;
  PinDrive rx_;
  PinDriveAhead rx_ahead_;
  const TimedLine *tx_ = nullptr;
  std::function<BitClock()> uart_rate_;
  uint32_t fixed_baud_ = 0;
  std::function<void(const std::string &)> warn_;
  bool warned_ = false;
  SerialReceiver receiver_;

  // Texts typed that have not all started: the first character of each no earlier than
  // `earliest`, the others `gap` after the end of the one before.
  struct Text {
    std::string chars;
    size_t next = 0; // the first character not yet started
    Picos earliest = 0;
    Picos gap = 0;
  };
  std::deque<Text> texts_;
  Picos last_end_ = 0; // the end of the last character started
  // The level changes of the character on the line still to be driven one by one (where the pin
  // cannot take the whole character ahead): at most one per bit of a frame.
  std::array<Edge, 16> line_{};
  size_t line_count_ = 0, line_next_ = 0;
  EventId line_event_ = 0;
  // The start of each bit of a frame at the clock `bits_of_`, and the terminal's rate for the
  // UART's rate `followed_uart_`: worked out again when the rate changes.
  std::array<Picos, 16> bit_times_{};
  BitClock bits_of_;
  mutable BitClock followed_uart_, followed_;
  Picos typed_until_ = 0;

  std::deque<Byte> received_;
  std::vector<std::function<void(uint8_t, Picos)>> listeners_;
};

} // namespace vboard
