#include "board/strip.h"

#include <cstdio>
#include <utility>

namespace vboard {

namespace {

// The steps of a bit that the exact path (rising, falling) and the memoised run in take() share.

// Each LED keeps the first 24 bits after a reset and passes the rest on down the chain: bit
// `index` of the frame goes into the shift register of its LED, if it is one of the chain's.
inline void shift_in(std::array<uint32_t, Strip::kLeds> &shift, int index, bool bit) {
  if (index < Strip::kLeds * Strip::kBitsPerLed) {
    uint32_t &s = shift[size_t(index / Strip::kBitsPerLed)];
    s = (s << 1) | (bit ? 1u : 0u);
  }
}

// A high as long as the last high of a 0 (`high0`) or of a 1 (`high1`) that passed is that bit
// again, with nothing new to compare: sets `bit`; false for neither.
template <class Length> bool remembered_bit(Length high, Length high0, Length high1, bool &bit) {
  if (high == high1) {
    bit = true;
    return true;
  }
  if (high == high0) {
    bit = false;
    return true;
  }
  return false;
}

// Durations of the timing tables: never negative, so adding one half rounds to nearest (lround
// is not constexpr).
constexpr Picos ns(double v) { return Picos(v * 1000.0 + 0.5); }      // NOLINT(bugprone-incorrect-roundings)
constexpr Picos us(double v) { return Picos(v * 1'000'000.0 + 0.5); } // NOLINT(bugprone-incorrect-roundings)

// Timing tables, from each part's datasheet ("data transfer time" table):
//   WS2812 (WS2812 datasheet): T0H 0.35 us, T1H 0.7 us, T0L 0.8 us, T1L 0.6 us, each
//     +-150 ns; TH + TL 1.25 us +-600 ns; RES above 50 us.
//   WS2812B (WS2812B datasheet): T0H 0.4 us, T1H 0.8 us, T0L 0.85 us, T1L 0.45 us, each
//     +-150 ns; TH + TL 1.25 us +-600 ns; RES above 50 us.
//   WS2812B-V5 (WS2812B-V5 datasheet): T0H 220-380 ns, T1H 580 ns-1 us, T0L 580 ns-1 us,
//     T1L 580 ns-1 us; no limit on the bit period; RES above 280 us.
//   SK6812 (SK6812 datasheet): T0H 0.3 us, T1H 0.6 us, T0L 0.9 us, T1L 0.6 us, each
//     +-150 ns; TH + TL 1.25 us +-600 ns; Trst at least 80 us.
// The decision threshold (where the LED tells a 0 from a 1 by the high time) lies halfway between
// the longest 0 code and the shortest 1 code.
const Strip::Timing kTimings[] = {
    {"ws2812", ns(200), ns(500), ns(550), ns(850), ns(650), ns(950), ns(450), ns(750), ns(650), ns(1850),
     us(50), ns(525)},
    {"ws2812b", ns(250), ns(550), ns(650), ns(950), ns(700), ns(1000), ns(300), ns(600), ns(650), ns(1850),
     us(50), ns(600)},
    {"ws2812b-v5", ns(220), ns(380), ns(580), ns(1000), ns(580), ns(1000), ns(580), ns(1000), 0, 0, us(280),
     ns(480)},
    {"sk6812", ns(150), ns(450), ns(450), ns(750), ns(750), ns(1050), ns(450), ns(750), ns(650), ns(1850),
     us(80), ns(450)},
};

std::string time_text(Picos t) {
  char buf[32];
  if (t >= 10 * kUs) {
    std::snprintf(buf, sizeof buf, "%.1f us", double(t) / double(kUs));
  } else {
    std::snprintf(buf, sizeof buf, "%g ns", double(t) / double(kNs));
  }
  return buf;
}

} // namespace

void PulseStats::add(Picos t) {
  if (count == 0 || t < min) {
    min = t;
  }
  if (count == 0 || t > max) {
    max = t;
  }
  ++count;
}

const Strip::Timing &Strip::timing(Part part) { return kTimings[int(part)]; }

std::optional<Strip::Part> Strip::part_from_name(std::string_view name) {
  for (int i = 0; i < int(std::size(kTimings)); ++i) {
    if (kTimings[i].name == name) {
      return Part(i);
    }
  }
  return std::nullopt;
}

void Strip::connect(TimedLine &data) {
  level_ = data.level();
  rise_seen_ = false;
  data.connect(
      [this](const Edge *edges, size_t count) {
        take(edges, count);
        arm_latch();
      },
      [this](const FrameRun &run) {
        take(run);
        arm_latch();
      });
}

void Strip::clear() {
  frames_.clear();
  frame_count_ = violation_count_ = 0;
}

void Strip::take(const Edge *e, size_t count) {
  size_t i = 0;
  while (i < count) {
    // The common case in a frame: bits whose low before them, period and high are each as long as
    // one already seen (and passed) in this frame, counted in a tight loop on local copies.
    // Times are taken from the last rise on in 64 bits (a batch spans far less than 2^64 ps).
    if (!level_ && in_frame_ && bits_ > 0 && e[count - 1].when - prev_rise_ < (Picos(1) << 63) &&
        memo_.period < kNever) {
      const Picos base = prev_rise_;
      auto rel = [base](Picos t) { return uint64_t(t - base); };
      auto len = [](Picos t) { return t < kNever ? uint64_t(t) : ~uint64_t(0); };
      const uint64_t low[2] = {len(memo_.low[0]), len(memo_.low[1])}, period = len(memo_.period);
      const uint64_t high0 = len(memo_.high[0]), high1 = len(memo_.high[1]);
      uint64_t fall = rel(fall_), prev = 0;
      int bits = bits_;
      bool last = last_bit_;
      uint64_t lows[2] = {0, 0}, highs[2] = {0, 0};
      size_t j = i;
      while (j + 1 < count && e[j].level && !e[j + 1].level) {
        const uint64_t rise = rel(e[j].when), f = rel(e[j + 1].when);
        if (rise - fall != low[last] || rise - prev != period) {
          break;
        }
        bool bit;
        if (!remembered_bit(f - rise, high0, high1, bit)) {
          break;
        }
        ++lows[last];
        ++highs[bit];
        shift_in(shift_, bits, bit);
        ++bits;
        last = bit;
        prev = rise;
        fall = f;
        j += 2;
      }
      if (j > i) {
        current_.t0l.count += lows[0];
        current_.t1l.count += lows[1];
        current_.t0h.count += highs[0];
        current_.t1h.count += highs[1];
        current_.period.count += (j - i) / 2;
        bits_ = bits;
        last_bit_ = last;
        prev_rise_ = rise_ = base + prev;
        fall_ = base + fall;
        current_.last_edge = fall_;
        i = j;
        continue;
      }
    }
    on_edge(e[i].level, e[i].when);
    ++i;
  }
}

void Strip::take(const FrameRun &r) {
  // The edges the run stands for, in time order, without making them: a pulse as long as one
  // already seen (and passed) in this frame is counted on the spot, as the memoised run in the
  // edge form counts it, on local copies of the state; anything else goes through the exact path
  // (on_edge) with its time. Times are offsets from the run's start in signed 64 bits (the run
  // spans far less than 2^62 ps; anything further away is clamped, and no pulse is that long).
  constexpr int64_t kFar = int64_t(1) << 62;
  const Picos start = r.start;
  auto rel = [start](Picos t) -> int64_t {
    if (t >= start) {
      return t - start < Picos(kFar) ? int64_t(t - start) : kFar;
    }
    return start - t < Picos(kFar) ? -int64_t(start - t) : -kFar;
  };
  auto len = [](Picos t) -> int64_t { return t < Picos(kFar) ? int64_t(t) : -1; };
  int64_t fall = 0, rise = 0, low[2] = {}, high[2] = {}, period = 0;
  bool level = false, seen = false, framed = false, last = false;
  int bits = 0;
  uint64_t lows[2] = {}, highs[2] = {}, periods = 0;
  bool rise_moved = false, fall_moved = false;
  auto load = [&] {
    fall = rel(fall_);
    rise = rel(rise_);
    low[0] = len(memo_.low[0]);
    low[1] = len(memo_.low[1]);
    high[0] = len(memo_.high[0]);
    high[1] = len(memo_.high[1]);
    period = len(memo_.period);
    level = level_;
    seen = rise_seen_;
    framed = in_frame_ && bits_ > 0;
    last = last_bit_;
    bits = bits_;
  };
  auto store = [&] {
    level_ = level;
    rise_seen_ = seen;
    last_bit_ = last;
    bits_ = bits;
    current_.t0l.count += std::exchange(lows[0], 0);
    current_.t1l.count += std::exchange(lows[1], 0);
    current_.t0h.count += std::exchange(highs[0], 0);
    current_.t1h.count += std::exchange(highs[1], 0);
    current_.period.count += std::exchange(periods, 0);
    if (rise_moved) {
      prev_rise_ = rise_ = start + Picos(rise);
      rise_moved = false;
    }
    if (fall_moved) {
      fall_ = start + Picos(fall);
      current_.last_edge = fall_;
      fall_moved = false;
    }
  };
  load();
  const int64_t frame = int64_t(r.frame);
  int64_t bit_at[8];
  for (int k = 0; k < 8; ++k) {
    bit_at[k] = int64_t(k) * int64_t(r.bit);
  }
  bool line = r.before;
  // A frame that starts with the line low, between bits, takes the same course whenever it comes
  // as long after the last fall and the last rise, after the same bit, with the same remembered
  // pulses: what it did the last time is kept per frame value and bit before (ByteCourse) and done
  // again at once. A new remembered pulse or a new bit grid starts a new generation of courses.
  if (r.bit != course_bit_ || r.frame != course_frame_) {
    course_bit_ = r.bit;
    course_frame_ = r.frame;
    ++course_gen_;
  }
  uint64_t gen = course_gen_;
  for (size_t n = 0; n < r.count; ++n) {
    if (!line && !level && !seen && framed) {
      // The frames from here that repeat a course, in a tight loop: the time since the last fall
      // and rise at each frame's start is all that moves.
      int64_t since_fall = int64_t(n) * frame - fall, since_rise = int64_t(n) * frame - rise;
      uint64_t counts = 0, counted_periods = 0; // four 16-bit counts (ByteCourse::counts); periods
      size_t m = n;
      const size_t end = std::min(r.count, n + 4096); // the 16-bit counts cannot overflow
      while (m < end) {
        const uint8_t data = r.data[m];
        if (data == 0) {
          // No edge: only the times since move on.
          since_fall += frame;
          since_rise += frame;
          ++m;
          continue;
        }
        const ByteCourse &c = courses_[last ? 1 : 0][data];
        if (c.gen != gen || c.since_fall != since_fall || c.since_rise != since_rise) {
          break;
        }
        if (c.bits != 0) {
          if (bits + c.bits <= kLeds * kBitsPerLed && bits % kBitsPerLed + c.bits <= kBitsPerLed) {
            uint32_t &sr = shift_[size_t(bits / kBitsPerLed)];
            sr = (sr << c.bits) | c.msb_first;
          } else {
            for (int i = 0; i < c.bits; ++i) {
              shift_in(shift_, bits + i, ((c.values >> i) & 1) != 0);
            }
          }
          bits += c.bits;
          last = c.new_last;
        }
        counts += c.counts;
        counted_periods += c.periods;
        since_fall = c.next_since_fall;
        since_rise = c.next_since_rise;
        ++m;
      }
      if (m > n) {
        const int64_t at = int64_t(m) * frame;
        if (at - since_fall != fall) {
          fall = at - since_fall;
          fall_moved = true;
        }
        if (at - since_rise != rise) {
          rise = at - since_rise;
          rise_moved = true;
        }
        lows[0] += counts & 0xFFFF;
        lows[1] += (counts >> 16) & 0xFFFF;
        highs[0] += (counts >> 32) & 0xFFFF;
        highs[1] += counts >> 48;
        periods += counted_periods;
        n = m - 1;
        continue;
      }
    }
    const uint8_t data = r.data[n];
    const int64_t base = int64_t(n) * frame;
    const bool ready = !line && !level && !seen && framed;
    ByteCourse &c = courses_[last ? 1 : 0][data];
    ByteCourse seen_course;
    if (ready) {
      seen_course.since_fall = base - fall;
      seen_course.since_rise = base - rise;
    }
    const uint64_t lows0[2] = {lows[0], lows[1]}, highs0[2] = {highs[0], highs[1]}, periods0 = periods;
    const int bits0 = bits;
    bool exact = false;
    const ByteEdges &x = kByteEdges.e[line ? 1 : 0][data];
    for (int k = 0; k < x.count; ++k) {
      line = !line;
      const int64_t t = base + bit_at[x.at[k]];
      if (line) {
        // A rise ends a low and a bit period (rising): both as long as the last ones that passed.
        if (!level && framed && t - fall == low[last] && t - rise == period) {
          ++lows[last];
          ++periods;
          rise = t;
          seen = level = rise_moved = true;
          continue;
        }
      } else if (level && seen && framed) {
        // A fall ends the high that tells the bit (falling): as long as the last 0 or 1 that passed.
        bool b;
        if (remembered_bit(t - rise, high[0], high[1], b)) {
          ++highs[b];
          if (bits - bits0 < 8) {
            seen_course.values = uint8_t(seen_course.values | (b ? 1u << (bits - bits0) : 0u));
          }
          shift_in(shift_, bits, b);
          ++bits;
          last = b;
          fall = t;
          seen = level = false;
          fall_moved = true;
          continue;
        }
      }
      store();
      on_edge(line, start + Picos(t));
      load();
      gen = course_gen_;
      exact = true;
    }
    if (ready && !exact && !line && !level && !seen) {
      // Wholly on remembered pulses, and low again at the end: the course to take next time.
      seen_course.gen = gen;
      seen_course.bits = uint8_t(bits - bits0);
      for (int i = 0; i < seen_course.bits; ++i) {
        seen_course.msb_first = (seen_course.msb_first << 1) | ((seen_course.values >> i) & 1u);
      }
      seen_course.new_last = last;
      seen_course.counts = (lows[0] - lows0[0]) | (lows[1] - lows0[1]) << 16 | (highs[0] - highs0[0]) << 32 |
                           (highs[1] - highs0[1]) << 48;
      seen_course.periods = uint8_t(periods - periods0);
      seen_course.next_since_fall = base + frame - fall;
      seen_course.next_since_rise = base + frame - rise;
      c = seen_course;
    }
  }
  store();
}

void Strip::on_edge(bool level, Picos when) {
  if (level == level_) {
    return;
  }
  level_ = level;
  if (level) {
    rising(when);
  } else {
    falling(when);
  }
}

void Strip::start_frame(Picos when) {
  current_ = Frame{};
  memo_ = Memo{};
  ++course_gen_;
  current_.first_edge = when;
  in_frame_ = true;
}

void Strip::rising(Picos when) {
  const Timing &t = timing(part_);
  if (in_frame_ && bits_ > 0) {
    Picos low = when - fall_;
    if (low >= t.reset_min) {
      // The reset time passed before this edge (the latch event may not have run yet when the
      // edge comes with a time ahead of now).
      latch(fall_ + t.reset_min);
    } else {
      const int prev = bits_ - 1;
      PulseStats &stats = last_bit_ ? current_.t1l : current_.t0l;
      if (low == memo_.low[last_bit_]) {
        // As long as the last low of this kind, which passed: counted, nothing new to compare.
        ++stats.count;
      } else {
        const uint64_t violations = violation_count_;
        stats.add(low);
        if (last_bit_) {
          check(when, prev, "T1L", low, t.t1l_min, t.t1l_max);
        } else {
          check(when, prev, "T0L", low, t.t0l_min, t.t0l_max);
        }
        memo_.low[last_bit_] = violations == violation_count_ ? low : kNever;
        ++course_gen_;
      }
      const Picos period = when - prev_rise_;
      if (period == memo_.period) {
        ++current_.period.count;
      } else {
        const uint64_t violations = violation_count_;
        current_.period.add(period);
        if (t.period_max != 0) {
          check(when, prev, "bit period", period, t.period_min, t.period_max);
        }
        memo_.period = violations == violation_count_ ? period : kNever;
        ++course_gen_;
      }
    }
  }
  if (!in_frame_) {
    start_frame(when);
  }
  prev_rise_ = rise_ = when;
  rise_seen_ = true;
}

void Strip::falling(Picos when) {
  if (!rise_seen_) {
    // The line was high from power-up: no pulse to measure.
    return;
  }
  rise_seen_ = false;
  const Timing &t = timing(part_);
  Picos high = when - rise_;
  fall_ = when;
  if (high >= t.reset_min) {
    // No bit. Between frames it is an idle line (after a reset the pull-up holds it high until
    // the pin is configured); within a frame it is a fault.
    if (bits_ > 0) {
      violate(when, bits_, "line held high for " + time_text(high) + ": not a bit");
    } else {
      in_frame_ = false;
    }
    return;
  }
  bool bit = false;
  if (remembered_bit(high, memo_.high[0], memo_.high[1], bit)) {
    ++(bit ? current_.t1h : current_.t0h).count;
  } else {
    bit = high >= t.threshold;
    uint64_t violations = violation_count_;
    if (bit) {
      current_.t1h.add(high);
      check(when, bits_, "T1H", high, t.t1h_min, t.t1h_max);
    } else {
      current_.t0h.add(high);
      check(when, bits_, "T0H", high, t.t0h_min, t.t0h_max);
    }
    memo_.high[bit] = violations == violation_count_ ? high : kNever;
    ++course_gen_;
  }
  shift_in(shift_, bits_, bit);
  ++bits_;
  last_bit_ = bit;
  current_.last_edge = when;
}

void Strip::arm_latch() {
  if (!in_frame_ || level_) {
    return; // a rising edge: the check, if one is pending, finds the line high and lets it be
  }
  Picos due = fall_ + timing(part_).reset_min;
  if (latch_pending_ && latch_due_ == due) {
    return;
  }
  latch_pending_ = true;
  latch_due_ = due;
  latch_armed_ = sched_.now();
  sched_.defer_after(*this, due);
}

void Strip::settle(Picos t) {
  latch_pending_ = false;
  sched_.defer_after(*this, kNever);
  if (!in_frame_ || level_) {
    return; // the next falling edge arms the check again
  }
  Picos due = fall_ + timing(part_).reset_min;
  if (due <= t) {
    sched_.step_to(due);
    latch(due);
  } else {
    arm_latch();
  }
}

void Strip::latch(Picos when) {
  if (latch_pending_) {
    latch_pending_ = false;
    sched_.defer_after(*this, kNever);
  }
  for (int led = 0; led < kLeds; ++led) {
    int got = bits_ - led * kBitsPerLed;
    if (got >= kBitsPerLed) {
      uint32_t v = shift_[led];
      shown_[led] = Rgb{uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v)};
    } else if (got > 0) {
      violate(when, led * kBitsPerLed + got,
              "LED " + std::to_string(led) + " received " + std::to_string(got) +
                  " of 24 bits before the reset; it keeps its colour");
    }
  }
  if (bits_ == 0) {
    // Nothing but a stuck-high pulse since the last reset: no frame to show.
    current_ = Frame{};
    in_frame_ = false;
    return;
  }
  current_.time = when;
  current_.bits = bits_;
  current_.leds = shown_;
  if (frames_.capacity() < kHistory) {
    frames_.reserve(kHistory);
  }
  if (frames_.size() >= kHistory) {
    frames_.erase(frames_.begin(), frames_.begin() + std::ptrdiff_t((frames_.size() + 1) / 2));
  }
  frames_.push_back(std::move(current_));
  ++frame_count_;
  current_ = Frame{};
  in_frame_ = false;
  bits_ = 0;
  shift_ = {};
  for (auto &l : listeners_) {
    l(frames_.back());
  }
}

void Strip::violate(Picos when, int bit_index, const std::string &what) {
  Violation v{when, -1, -1, what};
  if (bit_index >= 0 && bit_index < kLeds * kBitsPerLed) {
    v.led = bit_index / kBitsPerLed;
    v.bit = bit_index % kBitsPerLed;
  }
  ++current_.violation_count;
  ++violation_count_;
  if (current_.violations.size() < kFrameViolations) {
    current_.violations.push_back(std::move(v));
  }
}

void Strip::report(Picos when, int bit_index, const char *label, Picos t, Picos lo, Picos hi) {
  violate(when, bit_index,
          std::string(label) + " " + time_text(t) + " outside " + time_text(lo) + ".." + time_text(hi));
}

} // namespace vboard
