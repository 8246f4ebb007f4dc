#include "board/strip.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <utility>

namespace vboard {

namespace {

// The steps of a bit that the exact path (rising, falling), the batch loop of the edges and the
// courses of the runs share.

// Each LED keeps the first 24 bits after a reset and passes the rest on down the chain: the
// chain's bits of a frame are kept in order (bit `index` of the frame in bit 63 - index % 64 of
// word index / 64), and LED i shows bits 24 i to 24 i + 23 at the latch. Bits past the chain's go
// on down the line.
inline void shift_in(std::array<uint64_t, 7> &bits, int index, bool bit) {
  if (index < Strip::kLeds * Strip::kBitsPerLed) {
    bits[unsigned(index) / 64] |= uint64_t(bit ? 1 : 0) << (63 - unsigned(index) % 64);
  }
}

// Appends the low `count` bits (1 to 64) of `value`, most significant first, from bit `index` on,
// as shift_in one by one.
inline void push_bits(std::array<uint64_t, 7> &bits, int &index, uint64_t value, int count) {
  if (count > 0 && index < Strip::kLeds * Strip::kBitsPerLed) {
    const uint64_t v = value << (64 - count); // first bit in bit 63
    const size_t word = unsigned(index) / 64;
    const unsigned offset = unsigned(index) % 64;
    bits[word] |= v >> offset;
    if (offset + count > 64) {
      bits[word + 1] |= v << (64 - offset); // word + 1 <= 6: index < 360
    }
  }
  index += count;
}

// The frame's bits as bytes in order: LED i's green, red and blue are bytes 3 i to 3 i + 2.
inline std::array<uint8_t, 56> frame_bytes(const std::array<uint64_t, 7> &bits) {
  std::array<uint8_t, 56> out;
  for (size_t w = 0; w < bits.size(); ++w) {
    for (size_t k = 0; k < 8; ++k) {
      out[8 * w + k] = uint8_t(bits[w] >> (56 - 8 * k));
    }
  }
  return out;
}

// Eight frames of a run from `p` on, the first in the low byte.
inline uint64_t frames_at(const uint8_t *p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) {
    w = __builtin_bswap64(w);
  }
  return w;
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
  ++touched_;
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
        shift_in(frame_bits_, bits, bit);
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
  // The edges the run stands for, in time order, without making them: where the line is low
  // between bits in a frame, the frames from there go by their courses (take_courses); a frame
  // they cannot take goes edge by edge through the exact path (take_edges). The usual run, whole
  // by its courses, takes the first branch only.
  if (r.bit != course_bit_ || r.frame != course_frame_) {
    course_bit_ = r.bit;
    course_frame_ = r.frame;
    ++course_gen_;
  }
  size_t n = 0;
  if (!r.before && ready()) {
    n = take_courses(r, 0);
    if (n == r.count) {
      return;
    }
  }
  take_edges(r, n);
}

void Strip::take_edges(const FrameRun &r, size_t n) {
  // From frame n on (the line at its level before frame n), each frame that the courses cannot
  // take edge by edge, and the courses again where they can.
  bool line = r.level_before(n);
  while (n < r.count) {
    if (!line && ready()) {
      n = take_courses(r, n);
      if (n == r.count) {
        break;
      }
    }
    const ByteEdges &x = kByteEdges.e[line ? 1 : 0][r.data[n]];
    touched_ += x.count != 0 ? 1 : 0;
    for (int k = 0; k < x.count; ++k) {
      line = !line;
      on_edge(line, r.edge_time(n, x.at[k]));
    }
    ++n;
  }
}

void Strip::reset_courses() {
  ++course_gen_;
  if (courses_.empty()) {
    courses_.resize(size_t(1) << kCourseBits);
  } else if ((course_gen_ >> 54) != (tables_gen_ >> 54)) {
    // The tags hold the generation's low 54 bits: those of an older generation may come again.
    std::fill(courses_.begin(), courses_.end(), Course{});
  }
  tables_gen_ = course_gen_;
  tables_full_ = false;
  ++touched_; // the states' numbers start over
  state_count_ = pulse_count_ = 0;
  frame_pulses_ = 0; // the pulses' numbers start over (bringing a length in again changes nothing)
}

int Strip::run_state(int64_t since_fall, int64_t since_rise, bool last) {
  for (size_t i = 0; i < state_count_; ++i) {
    const RunState &s = states_[i];
    if (s.since_fall == since_fall && s.since_rise == since_rise && s.last == last) {
      return int(i);
    }
  }
  if (state_count_ == kStates) {
    tables_full_ = true;
    return -1;
  }
  states_[state_count_] = RunState{since_fall, since_rise, last};
  return int(state_count_++);
}

int Strip::pulse(PulseKind kind, int64_t length) {
  for (size_t i = 0; i < pulse_count_; ++i) {
    if (pulses_[i].length == length && pulses_[i].kind == kind) {
      return int(i);
    }
  }
  if (pulse_count_ == kPulses) {
    tables_full_ = true;
    return -1;
  }
  pulses_[pulse_count_] = Pulse{length, kind};
  return int(pulse_count_++);
}

bool Strip::make_course(int from, uint8_t data, Course &out) {
  // What rising() and falling() would do with the frame's edges, without doing it: every pulse must
  // pass its check (no violation, no latch, no stuck high) and the line end low.
  const ByteEdges &x = kByteEdges.e[0][data];
  if (x.count % 2 != 0) {
    return false;
  }
  const Timing &t = timing(part_);
  const RunState s = states_[from];
  const int64_t bit = int64_t(course_bit_), frame = int64_t(course_frame_);
  int64_t fall = -s.since_fall, rise = -s.since_rise;
  bool last = s.last;
  auto passes = [](int64_t v, Picos lo, Picos hi) { return Picos(v) >= lo && Picos(v) <= hi; };
  Course c;
  for (int i = 0; i < x.count; i += 2) {
    const int64_t up = x.at[i] * bit, down = x.at[i + 1] * bit;
    const int64_t low = up - fall, period = up - rise, high = down - up;
    if (Picos(low) >= t.reset_min || Picos(high) >= t.reset_min) {
      return false;
    }
    const bool b = Picos(high) >= t.threshold;
    if (!(last ? passes(low, t.t1l_min, t.t1l_max) : passes(low, t.t0l_min, t.t0l_max)) ||
        (t.period_max != 0 && !passes(period, t.period_min, t.period_max)) ||
        !(b ? passes(high, t.t1h_min, t.t1h_max) : passes(high, t.t0h_min, t.t0h_max))) {
      return false;
    }
    const int ids[] = {pulse(last ? kLow1 : kLow0, low), pulse(kPeriod, period), pulse(b ? kHigh1 : kHigh0, high)};
    for (int id : ids) {
      if (id < 0) {
        return false;
      }
      c.pulses |= uint64_t(1) << id;
    }
    c.lows += uint64_t(1) << (last ? 32 : 0);
    c.highs += uint64_t(1) << (b ? 32 : 0);
    c.msb_first = c.msb_first << 1 | (b ? 1 : 0);
    ++c.bits;
    last = b;
    fall = down;
    rise = up;
  }
  const int to = run_state(frame - fall, frame - rise, last);
  if (to < 0) {
    return false;
  }
  c.to = uint8_t(to);
  c.frames = 1;
  out = c;
  return true;
}

const Strip::Course *Strip::course(int from, size_t frames, uint64_t data) {
  // Made of shorter ones (four frames at most, then each frame's own), as many frames as have
  // one: nullptr if the first has none. The caller found none for these frames.
  Course c;
  auto join = [&c](const Course &part) {
    c.lows += part.lows;
    c.highs += part.highs;
    c.pulses |= part.pulses;
    c.msb_first = c.msb_first << part.bits | part.msb_first;
    c.bits = uint8_t(c.bits + part.bits);
    c.to = part.to;
  };
  const Course *low = nullptr, *high = nullptr;
  if (frames == 8 && (low = find_course(from, 4, data & 0xFFFFFFFF)) != nullptr &&
      (high = find_course(low->to, 4, data >> 32)) != nullptr) {
    // The usual case: both halves known (a run's frames take few values four at a time).
    join(*low);
    join(*high);
  } else if (frames == 1) {
    if (!make_course(from, uint8_t(data), c)) {
      return nullptr;
    }
  } else {
    const size_t step = frames > 4 ? 4 : 1;
    int at = from;
    size_t k = 0;
    while (k < frames) {
      const size_t n = std::min(step, frames - k);
      const uint64_t part_data = (data >> (8 * k)) & ((uint64_t(1) << (8 * n)) - 1); // n <= 4
      const Course *part = find_course(at, n, part_data);
      if (part == nullptr) {
        part = course(at, n, part_data);
        if (part == nullptr) {
          break;
        }
      }
      join(*part);
      at = part->to;
      k += part->frames;
      if (part->frames < n) {
        break;
      }
    }
    if (k == 0) {
      return nullptr;
    }
    if (k < frames) {
      // The frames that have a course, kept as such.
      const uint64_t head = data & ((uint64_t(1) << (8 * k)) - 1);
      const Course *found = find_course(from, k, head);
      return found != nullptr ? found : course(from, k, head);
    }
  }
  c.frames = uint8_t(frames);
  c.data = data;
  c.tag = course_tag(from, frames);
  Course &slot = courses_[course_slot(c.data, c.tag)];
  slot = c;
  return &slot;
}

size_t Strip::take_courses(const FrameRun &r, size_t n) {
  // The frames from n on by their courses, up to the run's end or a frame that has none (which is
  // taken edge by edge). Needs the line low between bits in a frame.
  if (tables_gen_ != course_gen_ || tables_full_) {
    reset_courses();
  }
  constexpr uint64_t kFar = uint64_t(1) << 40; // far longer than any frame or pulse the courses take
  const Timing &t = timing(part_);
  if (r.frame >= kFar || r.bit > r.frame / 8) {
    return n; // a grid the courses do not measure (a frame shorter than its 8 bits is none)
  }
  const int64_t frame = int64_t(r.frame);
  const Picos at = r.start + Picos(uint64_t(n) * r.frame);
  int s;
  if (resume_touched_ == touched_ && resume_at_ == at) {
    s = resume_state_;
  } else {
    if (fall_ > at || rise_ > at || at - fall_ >= t.reset_min || at - rise_ >= Picos(kFar)) {
      return n;
    }
    s = run_state(int64_t(at - fall_), int64_t(at - rise_), last_bit_);
    if (s < 0) {
      return n;
    }
  }
  const uint8_t *data = r.data;
  // At most 2^28 frames in one go, so that the 32-bit counts cannot overflow (the frame there is
  // then taken edge by edge, which gives the same).
  const size_t count = std::min(r.count, n + (size_t(1) << 28));
  const Course *const table = courses_.data();
  const uint64_t tag8 = course_tag(0, 8);
  size_t m = n, held = n; // where state s holds
  int bits = bits_;
  uint64_t acc = 0, lows = 0, highs = 0, pulses = 0; // acc: bits not yet shifted in (`pending` of them)
  int pending = 0;
  for (;;) {
    uint64_t w = 0;
    size_t k = 8;
    if (m + 8 <= count) [[likely]] {
      w = frames_at(data + m);
    } else if (m < count) {
      k = count - m;
      if (count >= 8) {
        w = frames_at(data + count - 8) >> (8 * (8 - k));
      } else {
        for (size_t i = 0; i < k; ++i) {
          w |= uint64_t(data[m + i]) << (8 * i);
        }
      }
    } else {
      held = m;
      break;
    }
    if ((w & 0xFF) == 0) [[unlikely]] {
      // No edge: only time goes by.
      size_t z = m + 1;
      while (z < count && data[z] == 0) {
        ++z;
      }
      const RunState from = states_[s];
      const int64_t gap = int64_t(z - m) * frame; // within a run, far from 2^63
      const int next = z == count || Picos(from.since_fall) + Picos(gap) >= t.reset_min
                           ? -1
                           : run_state(from.since_fall + gap, from.since_rise + gap, from.last);
      if (next < 0) {
        held = m;
        m = z;
        break;
      }
      s = next;
      m = z;
      continue;
    }
    const uint64_t tag = k == 8 ? tag8 | uint64_t(s) << 4 : course_tag(s, k);
    const Course *c = &table[course_slot(w, tag)];
    if (c->tag != tag || c->data != w) [[unlikely]] {
      c = course(s, k, w);
      if (c == nullptr) {
        held = m;
        break;
      }
    }
    acc = acc << c->bits | c->msb_first;
    pending += c->bits;
    if (pending > 32) {
      push_bits(frame_bits_, bits, acc, pending);
      pending = 0;
    }
    lows += c->lows;
    highs += c->highs;
    pulses |= c->pulses;
    s = c->to;
    m += c->frames;
  }
  push_bits(frame_bits_, bits, acc, pending);
  if (pulses & ~frame_pulses_) {
    merge_pulses(pulses & ~frame_pulses_);
  }
  current_.t0l.count += lows & 0xFFFFFFFF;
  current_.t1l.count += lows >> 32;
  current_.t0h.count += highs & 0xFFFFFFFF;
  current_.t1h.count += highs >> 32;
  current_.period.count += (lows & 0xFFFFFFFF) + (lows >> 32);
  if (bits != bits_) {
    bits_ = bits;
    const RunState &st = states_[s];
    const Picos held_at = r.start + Picos(uint64_t(held) * r.frame);
    fall_ = held_at - Picos(st.since_fall);
    prev_rise_ = rise_ = held_at - Picos(st.since_rise);
    last_bit_ = st.last;
    current_.last_edge = fall_;
  }
  if (held == r.count) {
    resume_at_ = r.start + Picos(uint64_t(held) * r.frame);
    resume_state_ = s;
    resume_touched_ = touched_;
  }
  return m;
}

void Strip::merge_pulses(uint64_t fresh) {
  // Each kind's shortest and longest in this frame take in lengths new to it; a kind with no pulse
  // counted yet starts at the first.
  frame_pulses_ |= fresh;
  PulseStats *const stats[] = {&current_.t0l, &current_.t1l, &current_.t0h, &current_.t1h, &current_.period};
  bool set[5];
  for (int i = 0; i < 5; ++i) {
    set[i] = stats[i]->count != 0;
  }
  for (; fresh != 0; fresh &= fresh - 1) {
    const Pulse &p = pulses_[std::countr_zero(fresh)];
    PulseStats &st = *stats[p.kind];
    const Picos len = Picos(p.length);
    if (!set[p.kind]) {
      st.min = st.max = len;
      set[p.kind] = true;
    } else {
      st.min = std::min(st.min, len);
      st.max = std::max(st.max, len);
    }
  }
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
  frame_pulses_ = 0;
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
  }
  shift_in(frame_bits_, bits_, bit);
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
  ++touched_;
  if (latch_pending_) {
    latch_pending_ = false;
    sched_.defer_after(*this, kNever);
  }
  const std::array<uint8_t, 56> bytes = frame_bytes(frame_bits_);
  for (int led = 0; led < kLeds; ++led) {
    int got = bits_ - led * kBitsPerLed;
    if (got >= kBitsPerLed) {
      const uint8_t *grb = &bytes[3 * size_t(led)];
      shown_[led] = Rgb{grb[1], grb[0], grb[2]};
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
  frame_bits_ = {};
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
