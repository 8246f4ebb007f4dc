// The LED strip: a chain of 15 WS2812-type LEDs on one data line (PB7, open drain with the board's
// pull-up). Each LED measures the high and low times of the line, takes the first 24 bits it sees
// (green, red, blue, most significant bit first) and passes the rest on; a low line longer than the
// part's reset time latches what every LED has taken. Every pulse is checked against the timing
// table of the chosen LED part.
//
// A serial port's frames can also come whole (FrameRun): the strip works out what their edges would
// tell it, with the same checks, without the edges being made.
//
// The latch is one deferred step (Scheduler::defer_after), the reset time after the last falling
// edge given: each batch of edges that ends with the line low moves it there. It is carried out
// once the line's driver has handed over its deferred frames up to the time being settled (which
// may lie past the latch: an edge after it latches the frame at its own time, see rising) and
// before any event after the latch. The frame's time and contents are an event's, and no event or
// access after the latch comes before it, but the cores need not stop there: a frame that comes
// in many batches costs no stop at all.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/scheduler.h"
#include "chip/gpio.h"

namespace vboard {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb &) const = default;
};

// A pulse outside the part's timing table, or a frame the LEDs could not take as it was meant.
struct Violation {
  Picos time = 0;   // the edge that ended the pulse (or the latch)
  int led = -1;     // LED along the chain that the bit was meant for (0 = first); -1 past the chain
  int bit = -1;     // bit within that LED's 24 (0 = green MSB), -1 if none
  std::string what; // e.g. "T1H 600 ns outside 650..950 ns"
};

// Shortest and longest of one kind of pulse seen in a frame (count 0: none seen).
struct PulseStats {
  Picos min = 0, max = 0;
  uint64_t count = 0;
  void add(Picos t);
};

struct Frame {
  Picos time = 0;                        // when the LEDs latched (the reset time after the last falling edge)
  Picos first_edge = 0;                  // the frame's first rising edge
  Picos last_edge = 0;                   // its last falling edge
  int bits = 0;                          // bits received since the previous latch
  std::array<Rgb, 15> leds{};            // what every LED shows after the latch
  std::vector<Violation> violations;     // found in this frame (the first kFrameViolations)
  uint64_t violation_count = 0;          // found in this frame, all of them
  PulseStats t0h, t0l, t1h, t1l, period; // measured high/low times of 0 and 1 bits, bit periods
};

class Strip : private Deferred {
public:
  static constexpr int kLeds = 15;
  static constexpr int kBitsPerLed = 24;
  // Violations kept with each frame; beyond these they are only counted.
  static constexpr size_t kFrameViolations = 32;

  enum class Part { kWs2812, kWs2812b, kWs2812bV5, kSk6812 };
  // Timing table of a part, in picoseconds. A low (or period) limit of 0 / high limit of 0 means
  // "not specified".
  struct Timing {
    std::string_view name;
    Picos t0h_min, t0h_max, t1h_min, t1h_max;
    Picos t0l_min, t0l_max, t1l_min, t1l_max;
    Picos period_min, period_max;
    Picos reset_min;
    // A high at least this long is read as a 1 (between the longest 0 and the shortest 1 code).
    Picos threshold;
  };

  explicit Strip(Scheduler &sched) : sched_(sched) {}

  // Starts listening to the data line; the level it has now is taken as the power-up level (a high
  // that began before is not a bit). Called once by the board's wiring, after the pull-up is in
  // place.
  void connect(TimedLine &data);

  void set_part(Part part) {
    part_ = part;
    memo_ = Memo{};
    ++course_gen_;
  }
  Part part() const { return part_; }
  static const Timing &timing(Part part);
  static std::optional<Part> part_from_name(std::string_view name);
  static std::string_view part_name(Part part) { return timing(part).name; }

  // The latched frames, oldest first: the most recent kHistory at most (when full, the older half
  // is dropped), in storage taken once, so that a long run holds no more than a short one.
  static constexpr size_t kHistory = 4096;
  const std::vector<Frame> &frames() const { return frames_; }
  uint64_t frame_count() const { return frame_count_; }
  // What the LEDs show now.
  const std::array<Rgb, 15> &leds() const { return shown_; }
  uint64_t violation_count() const { return violation_count_; }
  // Called after every latch with the new frame.
  void on_frame(std::function<void(const Frame &)> listener) { listeners_.push_back(std::move(listener)); }
  // Forget the frames and violations seen so far (the LEDs keep what they show).
  void clear();

private:
  void take(const Edge *edges, size_t count);
  void take(const FrameRun &run);
  void on_edge(bool level, Picos when);
  void rising(Picos when);
  void falling(Picos when);
  void arm_latch();
  // The latch check, due at latch_due_ (Deferred).
  void settle(Picos t) override;
  Picos scheduled(Picos due) const override {
    (void)due;
    return latch_armed_;
  }
  void latch(Picos when);
  void violate(Picos when, int bit_index, const std::string &what);
  // Every pulse is checked: the comparison inline, the report (rare) out of line.
  void check(Picos when, int bit_index, const char *label, Picos t, Picos lo, Picos hi) {
    if (t < lo || t > hi) {
      report(when, bit_index, label, t, lo, hi);
    }
  }
  void report(Picos when, int bit_index, const char *label, Picos t, Picos lo, Picos hi);
  void start_frame(Picos when);

  Scheduler &sched_;
  Part part_ = Part::kWs2812;

  bool level_ = false;
  bool rise_seen_ = false; // a rising edge since connect(): the high being measured is a pulse
  Picos rise_ = 0, fall_ = 0, prev_rise_ = 0;
  bool in_frame_ = false; // a bit has come since the last latch
  bool last_bit_ = false;
  int bits_ = 0; // bits since the last latch
  std::array<uint64_t, 7> frame_bits_{}; // the chain's bits of this frame, in order (shift_in)
  Frame current_;
  // The last pulse lengths of each kind in this frame that passed their checks: a pulse of the same
  // length (a serial shifter sends few different ones) only adds to the count (the edges' path).
  struct Memo {
    Picos high[2] = {kNever, kNever}; // of a 0, of a 1
    Picos low[2] = {kNever, kNever};
    Picos period = kNever;
  };
  Memo memo_;
  // What a stretch of 1 to 8 frames of a run (FrameRun) did when it came between bits with the line
  // low, in a given state (RunState: the time since the last fall and rise at its start, the bit
  // before): the bits it gave (most significant first), the pulses it counted (lows of a 0 and of a
  // 1 in `lows`, highs of a 0 and of a 1 in `highs`, 32 bits each; a bit period for every low), the
  // lengths among them (bits of `pulses`, see pulses_) and the state at the next frame's start.
  // Only courses whose every pulse passed its check are kept: whether a pulse passes depends on its
  // kind and length alone, so a course holds in every frame; what stays per frame (each kind's
  // shortest and longest) is brought up to date once per length and frame (frame_pulses_).
  struct RunState {
    int64_t since_fall = 0, since_rise = 0;
    bool last = false;
  };
  struct Course {
    uint64_t data = 0, tag = 0; // the frames (the first in the low byte); course_tag(); tag 0 = none
    uint64_t lows = 0, highs = 0, pulses = 0;
    uint32_t msb_first = 0;
    uint8_t bits = 0, frames = 0, to = 0;
  };
  enum PulseKind : uint8_t { kLow0, kLow1, kHigh0, kHigh1, kPeriod };
  struct Pulse {
    int64_t length = 0;
    PulseKind kind = kLow0;
  };
  static constexpr size_t kCourseBits = 12, kStates = 64, kPulses = 64;
  // Between bits in a frame with the line low: where a run's frames can go by their courses.
  bool ready() const { return !level_ && !rise_seen_ && in_frame_ && bits_ > 0; }
  size_t take_courses(const FrameRun &run, size_t n);
  void take_edges(const FrameRun &run, size_t n);
  const Course *course(int from, size_t frames, uint64_t data);
  const Course *find_course(int from, size_t frames, uint64_t data) const {
    const uint64_t tag = course_tag(from, frames);
    const Course &c = courses_[course_slot(data, tag)];
    return c.tag == tag && c.data == data ? &c : nullptr;
  }
  bool make_course(int from, uint8_t data, Course &out);
  int run_state(int64_t since_fall, int64_t since_rise, bool last);
  int pulse(PulseKind kind, int64_t length);
  void merge_pulses(uint64_t fresh);
  void reset_courses();
  uint64_t course_tag(int from, size_t frames) const { return frames | uint64_t(from) << 4 | course_gen_ << 10; }
  static size_t course_slot(uint64_t data, uint64_t tag) {
    return size_t(((data ^ (tag * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull) >> (64 - kCourseBits));
  }
  std::vector<Course> courses_; // made at the first run (a strip that only sees edges needs none)
  // The states and the pulse lengths the courses name, a few of each: when one table is full, or
  // the part or the bit grid changes, they start over with the courses (a new generation).
  RunState states_[kStates] = {};
  Pulse pulses_[kPulses] = {};
  size_t state_count_ = 0, pulse_count_ = 0;
  uint64_t frame_pulses_ = 0; // the pulses_ already in this frame's PulseStats
  uint64_t course_gen_ = 1, tables_gen_ = 0;
  bool tables_full_ = false;
  // Where the last take_courses() left off, for the next run that starts there: the time of the
  // next frame and the state then, valid while `touched_` (counting everything else that may move
  // the strip's state: batches of edges, a run's frames taken edge by edge, latches) is unchanged.
  Picos resume_at_ = 0;
  int resume_state_ = 0;
  uint64_t touched_ = 0, resume_touched_ = ~uint64_t(0);
  uint64_t course_bit_ = 0, course_frame_ = 0; // the bit grid of the courses' generation
  bool latch_pending_ = false;
  Picos latch_due_ = 0;
  Picos latch_armed_ = 0; // the clock when the check was moved to latch_due_

  std::array<Rgb, 15> shown_{};
  std::vector<Frame> frames_;
  uint64_t frame_count_ = 0, violation_count_ = 0;
  std::vector<std::function<void(const Frame &)>> listeners_;
};

} // namespace vboard
