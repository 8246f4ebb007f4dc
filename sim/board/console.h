// The console at the far end of UART0's line: a terminal at 115200 baud, 8-N-1. It types onto the
// chip's receive pin with real character timing and decodes what the chip sends on its transmit
// pin, bit by bit at its own baud rate, so a wrong divisor on the chip shows up here as garbage
// or framing errors, as on a real terminal.
#pragma once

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

  // `rx` drives the chip's receive pin; `tx` is the chip's transmit pin.
  Console(Scheduler &sched, PinDrive rx, TimedLine &tx);
  Console(const Console &) = delete;
  Console &operator=(const Console &) = delete;

  // Types `text` from `at` (or from the end of what is still being typed, if that is later), the
  // characters back to back with `gap` of idle line between them. Returns the time the last stop
  // bit ends.
  Picos type(std::string_view text, Picos at, Picos gap = 0);
  Picos type(std::string_view text) { return type(text, sched_.now()); }
  // Length of one character on the line: 10 bit times.
  static Picos char_time();
  // True while typed characters are still going out.
  bool typing() const { return !line_.empty() || !texts_.empty(); }
  // Characters typed that have not yet fully left the line.
  size_t queued() const;

  // What the chip has sent: the most recent kHistory characters, and the same as text.
  static constexpr size_t kHistory = 65536;
  const std::deque<Byte> &received() const { return received_; }
  std::string text() const;
  // Called with each decoded character as it completes (terminal view, pseudo-terminal).
  void on_byte(std::function<void(uint8_t byte, Picos when)> listener) {
    listeners_.push_back(std::move(listener));
  }

private:
  // Text typed and not yet on the line: each character's level changes are worked out only when
  // the one before has been driven, so a long text costs its characters and no more.
  struct Text {
    std::string chars;
    size_t next = 0;
    Picos at = 0; // when its next character starts
    Picos gap = 0;
  };

  void drive_next();
  bool next_character();

  Scheduler &sched_;
  PinDrive rx_;
  BitClock clock_;
  SerialReceiver receiver_;

  // Level changes still to be driven onto the chip's receive pin, in time order: those of one
  // character at most.
  std::deque<std::pair<Picos, bool>> line_;
  std::deque<Text> texts_;
  bool level_ = true; // the level of the last change worked out
  EventId line_event_ = 0;
  Picos typed_until_ = 0;

  std::deque<Byte> received_;
  std::vector<std::function<void(uint8_t, Picos)>> listeners_;
};

} // namespace vboard
