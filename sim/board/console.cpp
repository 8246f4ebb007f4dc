#include "board/console.h"

#include <algorithm>

namespace vboard {

namespace {
constexpr SerialFormat k8N1{};
} // namespace

Console::Console(Scheduler &sched, PinDrive rx, TimedLine &tx)
    : sched_(sched), rx_(std::move(rx)), clock_(BitClock::from_baud(kBaud)),
      receiver_(sched, SerialReceiver::Hooks{
                           .listening = {},
                           .format = [] { return k8N1; },
                           .clock = [this] { return clock_; },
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
  tx.connect([this](const Edge *edges, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      receiver_.edge(edges[i].level, edges[i].when);
    }
  });
  // The terminal's transmit line idles high.
  rx_(Drive::kHigh);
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

Picos Console::char_time() { return BitClock::from_baud(kBaud).bits(k8N1.frame_bits()); }

Picos Console::type(std::string_view text, Picos at, Picos gap) {
  Picos t = std::max({at, typed_until_, sched_.now()});
  if (!text.empty()) {
    Picos per_char = clock_.bits(k8N1.frame_bits()) + gap;
    texts_.push_back(Text{std::string(text), 0, t, gap});
    t += per_char * Picos(text.size()) - gap;
  }
  typed_until_ = t;
  if (line_event_ == 0) {
    drive_next();
  }
  return typed_until_;
}

// The level changes of the next character typed, onto the line; false when nothing is left.
bool Console::next_character() {
  if (texts_.empty()) {
    return false;
  }
  Text &t = texts_.front();
  FrameBits bits = encode_frame(uint8_t(t.chars[t.next]), k8N1);
  for (int i = 0; i < bits.count; ++i) {
    if (bits.level(i) != level_) {
      level_ = bits.level(i);
      line_.emplace_back(t.at + clock_.bits(i), level_);
    }
  }
  t.at += clock_.bits(bits.count) + t.gap;
  if (++t.next == t.chars.size()) {
    texts_.pop_front();
  }
  return true;
}

// Drives the level changes that are due and waits for the next one: one event per change, since
// the board's side of a pin is driven in real time.
void Console::drive_next() {
  line_event_ = 0;
  for (;;) {
    while (!line_.empty() && line_.front().first <= sched_.now()) {
      rx_(line_.front().second ? Drive::kHigh : Drive::kLow);
      line_.pop_front();
    }
    if (!line_.empty() || !next_character()) {
      break;
    }
  }
  if (!line_.empty()) {
    line_event_ = sched_.at(line_.front().first, [this] { drive_next(); });
  }
}

} // namespace vboard
