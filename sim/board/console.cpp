#include "board/console.h"

#include <algorithm>
#include <cmath>

namespace vboard {

namespace {
constexpr SerialFormat k8N1{};

// The rates a terminal offers.
constexpr uint32_t kStandardRates[] = {300,    600,    1200,   2400,    4800,    9600,    14400,
                                       19200,  28800,  38400,  57600,   76800,   115200,  230400,
                                       250000, 460800, 500000, 921600,  1000000, 1500000, 2000000,
                                       3000000, 4000000};
// How far a terminal's rate may lie from the sender's and still read every character: a receiver
// sampling at the middle of each bit of a 10-bit frame drifts half a bit over 9.5 bits (about
// 5 %); lines are held to well within that.
constexpr double kRateTolerance = 0.02;

double baud_of(const BitClock &c) {
  return double(c.den) * 1e12 / double(c.num);
}

} // namespace

Console::Console(Scheduler &sched, PinDrive rx, TimedLine &tx, PinDriveAhead rx_ahead)
    : sched_(sched),
      receiver_(sched, SerialReceiver::Hooks{
                           .listening = {},
                           .format = [] { return k8N1; },
                           .clock = [this] { return clock(); },
                           .frame =
                               [this](const SerialReceiver::Frame &f) {
                                 if (received_.size() == kHistory) {
                                   received_.pop_front();
                                 }
                                 received_.push_back({f.data, f.start, f.framing_error});
                                 for (auto &l : listeners_) {
                                   l(f.data, f.sample);
                                 }
                               },
                       }) {
  attach(std::move(rx), tx, std::move(rx_ahead));
}

void Console::attach(PinDrive rx, TimedLine &tx, PinDriveAhead rx_ahead) {
  if (tx_ != nullptr) {
    rx_(Drive::kNone);
  }
  rx_ = std::move(rx);
  rx_ahead_ = std::move(rx_ahead);
  tx_ = &tx;
  // A line keeps its sinks: the console hears only the line it is attached to now.
  tx.connect([this, line = &tx](const Edge *edges, size_t count) {
    if (line != tx_) {
      return;
    }
    for (size_t i = 0; i < count; ++i) {
      receiver_.edge(edges[i].level, edges[i].when);
    }
  });
  // The terminal's transmit line idles high.
  rx_(Drive::kHigh);
}

// The terminal's bit clock: fixed, or the UART's rate as a user would set the terminal to it.
BitClock Console::clock() const {
  if (fixed_baud_ != 0) {
    return BitClock::from_baud(fixed_baud_);
  }
  BitClock uart = uart_rate_ ? uart_rate_() : BitClock{};
  if (!uart.valid()) {
    return BitClock::from_baud(kBaud);
  }
  // The rate a user picks for the UART's: worked out again only when the UART's rate changes.
  if (uart == followed_uart_) {
    return followed_;
  }
  followed_uart_ = uart;
  followed_ = uart;
  const double baud = baud_of(uart);
  for (uint32_t standard : kStandardRates) {
    if (std::fabs(baud - standard) <= kRateTolerance * standard) {
      followed_ = BitClock::from_baud(standard);
      break;
    }
  }
  return followed_;
}

uint32_t Console::baud() const { return uint32_t(std::lround(baud_of(clock()))); }

void Console::check_rate(const std::string &sender) {
  if (warned_ || fixed_baud_ == 0 || !uart_rate_ || !warn_) {
    return;
  }
  BitClock uart = uart_rate_();
  if (!uart.valid()) {
    return;
  }
  const double sent = baud_of(uart);
  if (std::fabs(sent - fixed_baud_) > kRateTolerance * fixed_baud_) {
    warned_ = true;
    warn_("console: the terminal is set to " + std::to_string(fixed_baud_) + " baud, " + sender + " sends at " +
          std::to_string(std::lround(sent)) + " baud: expect framing errors and garbage");
  }
}

size_t Console::queued() const {
  Picos now = sched_.now();
  if (typed_until_ <= now) {
    return 0;
  }
  Picos c = char_time();
  return size_t((typed_until_ - now + c - 1) / c);
}

std::string Console::text() const {
  std::string s;
  s.reserve(received_.size());
  for (const Byte &b : received_) {
    s += char(b.value);
  }
  return s;
}

Picos Console::char_time() const { return clock().bits(k8N1.frame_bits()); }

// Each character is put on the line at the rate the terminal has when the character starts (a
// firmware that sets its UART's rate after the typing was asked for gets it at that rate); the
// time returned is worked out at the rate now.
Picos Console::type(std::string_view text, Picos at, Picos gap) {
  if (text.empty()) {
    return typed_until_;
  }
  const Picos t = std::max({at, typed_until_, sched_.now()});
  const auto n = Picos(text.size());
  typed_until_ = t + n * char_time() + (n - 1) * gap;
  texts_.push_back({std::string(text), 0, at, gap});
  if (line_event_ == 0) {
    drive_next();
  }
  return typed_until_;
}

// Puts the next character on the line when it is due and waits for the one after: its level
// changes in one call where the pin takes them ahead, else one event per change, since the board's
// side of a pin is then driven in real time. A character's changes are worked out when it starts.
void Console::drive_next() {
  line_event_ = 0;
  for (;;) {
    while (line_next_ < line_count_ && line_[line_next_].when <= sched_.now()) {
      rx_(line_[line_next_].level ? Drive::kHigh : Drive::kLow);
      ++line_next_;
    }
    if (line_next_ < line_count_) {
      line_event_ = sched_.at(line_[line_next_].when, [this] { drive_next(); });
      return;
    }
    if (texts_.empty()) {
      return;
    }
    Text &text = texts_.front();
    const Picos start = text.next == 0 ? std::max({text.earliest, last_end_, sched_.now()})
                                       : std::max(last_end_ + text.gap, sched_.now());
    if (start > sched_.now()) {
      line_event_ = sched_.at(start, [this] { drive_next(); });
      return;
    }
    const BitClock bit_clock = clock();
    if (!(bit_clock == bits_of_)) {
      for (size_t i = 0; i < bit_times_.size(); ++i) {
        bit_times_[i] = bit_clock.bits(i);
      }
      bits_of_ = bit_clock;
    }
    FrameBits bits = encode_frame(uint8_t(text.chars[text.next]), k8N1);
    line_count_ = line_next_ = 0;
    bool level = true; // the stop bit before it, or the idle line
    for (int i = 0; i < bits.count; ++i) {
      if (bits.level(i) != level) {
        level = bits.level(i);
        line_[line_count_++] = Edge{start + bit_times_[size_t(i)], level};
      }
    }
    last_end_ = start + bit_times_[size_t(bits.count)];
    if (++text.next == text.chars.size()) {
      texts_.pop_front();
    }
    if (rx_ahead_ && rx_ahead_(line_.data(), line_count_)) {
      line_next_ = line_count_;
    }
  }
}

} // namespace vboard
