/*
 * Builds the line levels of a serial character and decodes characters from level changes. While
 * idle, a falling edge passed to edge() leads to start(), which asks the hooks for format and
 * clock and schedules one event at the middle of the first stop bit. Edges that arrive meanwhile
 * only queue up; sample() then looks back through them, reports the frame and goes on from the
 * next queued falling edge. A nonzero event_ marks a character in progress.
 */
#include "chip/serial_line.h"

#include <bit>

namespace vboard {

bool parity_bit(uint8_t data, const SerialFormat &format) {
  // Bits above the character size must not count: with 7 data bits the mask is 0x7F, so 0xFF has 7
  // ones.
  unsigned ones = std::popcount(unsigned(data) & ((1u << format.data_bits) - 1));
  switch (format.parity) {
  case Parity::kOdd:
    return ones % 2 == 0; // makes the ones of data and parity odd
  case Parity::kEven:
    return ones % 2 == 1;
  case Parity::kMark:
    return true;
  case Parity::kSpace:
  case Parity::kNone:
    break;
  }
  return false;
}

// Data 0x55 with 8 data bits, no parity and 1 stop bit gives levels 0x2AA and count 10.
FrameBits encode_frame(uint8_t data, const SerialFormat &format) {
  FrameBits f;
  int i = 0;
  f.levels = 0; // start bit low
  ++i;
  for (int b = 0; b < format.data_bits; ++b, ++i) {
    f.levels |= uint32_t((data >> b) & 1) << i;
  }
  if (format.parity != Parity::kNone) {
    f.levels |= uint32_t(parity_bit(data, format)) << i;
    ++i;
  }
  for (int s = 0; s < format.stop_bits; ++s, ++i) {
    f.levels |= 1u << i;
  }
  f.count = i;
  return f;
}

BitClock BitClock::from_baud(uint32_t baud) {
  BitClock c;
  if (baud != 0) {
    c.num = kPsPerSecond;
    c.den = baud;
  }
  return c;
}

BitClock BitClock::from_divisor(uint32_t clock_hz, uint32_t divisor_64ths, uint32_t clk_div) {
  BitClock c;
  // A divisor below 1 (integer part 0) does not run the baud generator.
  if (clock_hz != 0 && divisor_64ths >= 64) {
    // The product can outgrow 64 bits, hence the wide type. At 16 MHz, divisor_64ths 556 (8.6875)
    // and 16 clocks per bit, the period is 8,687,500 ps.
    c.num = static_cast<unsigned __int128>(clk_div) * divisor_64ths * kPsPerSecond;
    c.den = uint64_t(64) * clock_hz;
  }
  return c;
}

SerialReceiver::SerialReceiver(Scheduler &sched, Hooks hooks) : sched_(sched), hooks_(std::move(hooks)) {}

SerialReceiver::~SerialReceiver() { sched_.cancel(event_); }

void SerialReceiver::reset(bool level) {
  sched_.cancel(event_);
  event_ = 0;
  edges_.clear();
  level_before_ = level;
}

bool SerialReceiver::level_at(Picos t) const {
  for (auto it = edges_.rbegin(); it != edges_.rend(); ++it) {
    if (it->first <= t) {
      return it->second;
    }
  }
  return level_before_;
}

void SerialReceiver::forget_before(Picos t) {
  // The level of the last edge dropped moves into level_before_, so level_at() still answers
  // correctly for times from t on.
  while (!edges_.empty() && edges_.front().first <= t) {
    level_before_ = edges_.front().second;
    edges_.pop_front();
  }
}

void SerialReceiver::edge(bool level, Picos when) {
  bool current = edges_.empty() ? level_before_ : edges_.back().second;
  // Dropping repeats keeps the queued levels alternating.
  if (level == current) {
    return;
  }
  edges_.emplace_back(when, level);
  if (event_ != 0) {
    return; // sampled when the character in progress ends
  }
  if (!level) {
    start(when);
  } else {
    edges_.clear();
    level_before_ = level;
  }
}

void SerialReceiver::start(Picos when) {
  if (hooks_.listening && !hooks_.listening()) {
    // Not listening: this start bit is ignored; the next falling edge is looked at afresh.
    level_before_ = edges_.empty() ? level_before_ : edges_.back().second;
    edges_.clear();
    return;
  }
  format_ = hooks_.format ? hooks_.format() : SerialFormat{};
  clock_ = hooks_.clock();
  if (!clock_.valid()) {
    level_before_ = edges_.empty() ? level_before_ : edges_.back().second;
    edges_.clear();
    return;
  }
  start_ = when;
  if (!(clock_ == half_bits_of_)) {
    for (size_t k = 0; k < half_bits_.size(); ++k) {
      half_bits_[k] = clock_.half_bits(k);
    }
    half_bits_of_ = clock_;
  }
  int stop_index = 1 + format_.data_bits + format_.parity_bits();
  // With 8 data bits and no parity stop_index is 9, so the event falls 19 half bits after the
  // start edge; a second stop bit is not sampled.
  event_ = sched_.at(when + half_bits_[(2 * size_t(stop_index)) + 1], [this] {
    // Cleared first, because sample() may call start(), which stores the next event here.
    event_ = 0;
    sample();
  });
}

void SerialReceiver::sample() {
  auto half_bits = [this](int k) { return half_bits_[size_t(k)]; };
  const int d = format_.data_bits;
  const int p = format_.parity_bits();
  Frame f;
  f.start = start_;
  f.sample = start_ + half_bits(2 * (1 + d + p) + 1);
  Picos resume_after = f.sample;

  if (level_at(start_ + half_bits(1))) {
    // The line was high again in the middle of the start bit: a glitch, not a character.
    resume_after = start_ + half_bits(1);
  } else {
    bool all_low = true;
    for (int i = 0; i < d; ++i) {
      if (level_at(start_ + half_bits(2 * (1 + i) + 1))) {
        f.data |= uint8_t(1u << i);
        all_low = false;
      }
    }
    if (p != 0) {
      bool bit = level_at(start_ + half_bits(2 * (1 + d) + 1));
      f.parity_error = bit != parity_bit(f.data, format_);
      all_low = all_low && !bit;
    }
    bool stop = level_at(f.sample);
    f.framing_error = !stop;
    f.break_error = all_low && !stop;
    if (hooks_.frame) {
      hooks_.frame(f);
    }
  }

  // The next character starts at the first falling edge after this one's sampling.
  forget_before(resume_after);
  for (const auto &[when, level] : edges_) {
    if (!level) {
      start(when);
      // start() may have emptied edges_, so the loop must not go on.
      return;
    }
  }
  // Only a rising edge can still be queued here; its level becomes the idle level.
  level_before_ = edges_.empty() ? level_before_ : edges_.back().second;
  edges_.clear();
}

} // namespace vboard
