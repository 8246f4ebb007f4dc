// An asynchronous serial line as both ends see it: the frame of one character (start bit, 5 to 8
// data bits LSB first, optional parity, 1 or 2 stop bits), the bit clock, and a receiver that
// decodes the line from its level changes the way a UART does: a falling edge starts a character,
// each bit is sampled at its middle, a low stop bit is a framing error.
//
// The receiver needs ONE scheduled event per character (at the middle of the stop bit); the level
// at each sample time is looked up in the recorded edges, so serial traffic stays cheap.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>

#include "base/scheduler.h"

namespace vboard {

enum class Parity { kNone, kOdd, kEven, kMark, kSpace };

struct SerialFormat {
  int data_bits = 8;
  Parity parity = Parity::kNone;
  int stop_bits = 1;

  int parity_bits() const { return parity == Parity::kNone ? 0 : 1; }
  // Bits of one frame, start and stop bits included.
  int frame_bits() const { return 1 + data_bits + parity_bits() + stop_bits; }
};

// The levels of one frame, bit i (0 = start bit) in bit i of `levels`.
struct FrameBits {
  uint32_t levels = 0;
  int count = 0;
  bool level(int i) const { return ((levels >> i) & 1) != 0; }
};
FrameBits encode_frame(uint8_t data, const SerialFormat &format);
// The parity bit a frame carries for `data`.
bool parity_bit(uint8_t data, const SerialFormat &format);

// The bit period as an exact fraction of picoseconds, so that edges a whole frame away do not
// collect rounding errors.
struct BitClock {
  unsigned __int128 num = 0; // bit period = num / den picoseconds
  uint64_t den = 1;

  // A line at `baud` bits per second.
  static BitClock from_baud(uint32_t baud);
  // A UART clocked at `clock_hz` with a divisor of `divisor_64ths` / 64 and `clk_div` (16 or 8)
  // clocks per bit: bit period = clk_div * divisor / clock.
  static BitClock from_divisor(uint32_t clock_hz, uint32_t divisor_64ths, uint32_t clk_div);

  bool valid() const { return num != 0; }
  bool operator==(const BitClock &) const = default;
  // Time from the start of a frame to `half_bits` half bit periods into it.
  Picos half_bits(uint64_t half_bits) const {
    return static_cast<Picos>((num * half_bits) / (static_cast<unsigned __int128>(den) * 2));
  }
  Picos bits(uint64_t n) const { return half_bits(2 * n); }
};

class SerialReceiver {
public:
  struct Frame {
    uint8_t data = 0;
    Picos start = 0;  // falling edge of the start bit
    Picos sample = 0; // middle of the (first) stop bit, when the character is complete
    bool framing_error = false;
    bool parity_error = false;
    bool break_error = false; // the line stayed low for the whole frame
  };

  struct Hooks {
    // Asked at each start edge: whether the receiver takes this character.
    std::function<bool()> listening;
    // Line format and bit clock of the character that starts now.
    std::function<SerialFormat()> format;
    std::function<BitClock()> clock;
    // Each character, when its stop bit has been sampled.
    std::function<void(const Frame &)> frame;
  };

  SerialReceiver(Scheduler &sched, Hooks hooks);
  ~SerialReceiver();
  SerialReceiver(const SerialReceiver &) = delete;
  SerialReceiver &operator=(const SerialReceiver &) = delete;

  // A change of the line's level at `when` (now, or later for a shifter that hands over a whole
  // frame at once; never before an earlier change).
  void edge(bool level, Picos when);
  // Forgets the character in progress; the line is idle at `level`.
  void reset(bool level);
  bool busy() const { return event_ != 0; }

private:
  bool level_at(Picos t) const;
  void start(Picos when);
  void sample();
  void forget_before(Picos t);

  Scheduler &sched_;
  Hooks hooks_;
  // Level changes not yet consumed, in time order, and the level before the first of them.
  std::deque<std::pair<Picos, bool>> edges_;
  bool level_before_ = true;
  // The character in progress.
  EventId event_ = 0;
  Picos start_ = 0;
  SerialFormat format_;
  BitClock clock_;
  // clock_.half_bits(k) for the sample points of a frame, worked out when the clock changes.
  std::array<Picos, 2 * 12 + 2> half_bits_{};
  BitClock half_bits_of_;
};

} // namespace vboard
