#include "chip/timer.h"

#include <algorithm>

namespace vboard {

namespace {
// Register offsets.
constexpr uint32_t kCfg = 0x00, kTamr = 0x04, kTbmr = 0x08, kCtl = 0x0C, kSync = 0x10, kImr = 0x18,
                   kRis = 0x1C, kMis = 0x20, kIcr = 0x24, kTailr = 0x28, kTbilr = 0x2C, kTamatchr = 0x30,
                   kTbmatchr = 0x34, kTapr = 0x38, kTbpr = 0x3C, kTapmr = 0x40, kTbpmr = 0x44, kTar = 0x48,
                   kTbr = 0x4C, kTav = 0x50, kTbv = 0x54, kRtcpd = 0x58, kTaps = 0x5C, kTbps = 0x60,
                   kTapv = 0x64, kTbpv = 0x68, kPp = 0xFC0;

// CFG values.
constexpr uint32_t kCfg32 = 0, kCfgRtc = 1, kCfg16 = 4, kCfgMask = 0x7;
// TnMR fields (the same positions in TAMR and TBMR).
constexpr uint32_t kMrMode = 0x3, kMrOneShot = 0x1, kMrPeriodic = 0x2, kMrCapture = 0x3, kMrCmr = 0x4,
                   kMrAms = 0x8, kMrCdir = 0x10, kMrMie = 0x20, kMrWot = 0x40, kMrSnaps = 0x80,
                   kMrIld = 0x100, kMrPwmie = 0x200, kMrMrsu = 0x400, kMrPlo = 0x800, kMrMask = 0xFFF;
// CTL fields: TAEN, TASTALL, TAEVENT, RTCEN, TAOTE, TAPWML and their timer B twins.
constexpr uint32_t kCtlEn[2] = {0x1, 0x100}, kCtlPwml[2] = {0x40, 0x4000}, kCtlOte[2] = {0x20, 0x2000},
                   kCtlEventShift[2] = {2, 10}, kCtlMask = 0x6F7F;
// Interrupt bits of each half: time-out, capture match, capture event, match; the real-time clock
// and the write-update error are timer A's. The lines carry A's sources and B's.
constexpr uint32_t kTimeout[2] = {0x1, 0x100}, kCapMatch[2] = {0x2, 0x200}, kCapEvent[2] = {0x4, 0x400},
                   kMatch[2] = {0x10, 0x800}, kRtcInt = 0x8, kIntMask = 0x10F1F, kLineA = 0x1001F,
                   kLineB = 0x0F00;
// TnEVENT: which edges count.
constexpr unsigned kRising = 0, kFalling = 1, kBoth = 3;

struct Advance {
  uint64_t value;
  uint64_t timeouts;
  bool stopped;
};

using Wide = unsigned __int128;

// A down counter at `v` with reload `load`, `e` cycles later. It reaches 0 (a time-out), reloads
// on the next cycle and, in one-shot mode, stops there.
Advance advance(uint64_t v, uint64_t load, uint64_t e, bool one_shot) {
  if (e == 0) {
    return {v, 0, false};
  }
  if (one_shot) {
    if (v == 0) {
      return {load, 0, true}; // timed out already: reloads on the next cycle and stops
    }
    if (e < v) {
      return {v - e, 0, false};
    }
    return {e == v ? 0 : load, 1, e > v};
  }
  if (load != ~uint64_t(0)) {
    // The period fits in 64 bits (all but a wide timer's full 64-bit count): no 128-bit division.
    uint64_t period = load + 1;
    uint64_t first = v == 0 ? period : v;
    if (e < first) {
      return {first - e, 0, false};
    }
    uint64_t r = (e - first) % period;
    return {r == 0 ? 0 : period - r, 1 + (e - first) / period, false};
  }
  Wide period = Wide(load) + 1;
  Wide first = v == 0 ? period : Wide(v); // cycles to the next 0 (from 0: reload, then count)
  if (e < first) {
    return {uint64_t(first - e), 0, false};
  }
  Wide r = (e - first) % period;
  return {r == 0 ? 0 : uint64_t(period - r), uint64_t(1 + (e - first) / period), false};
}

// Cycles until a down counter at `v` with reload `load` next stands at `target` (not counting
// now); 0: never (one-shot past it, or a target beyond the reload value).
uint64_t cycles_to(uint64_t v, uint64_t load, uint64_t target, bool one_shot) {
  if (target < v) {
    return v - target;
  }
  if (one_shot || target > load) {
    return 0;
  }
  return uint64_t(Wide(v) + (load - target) + 1);
}

// How often such a counter stands at `target` within the next `e` cycles.
uint64_t crossings(uint64_t v, uint64_t load, uint64_t target, uint64_t e, bool one_shot) {
  uint64_t d = cycles_to(v, load, target, one_shot);
  if (d == 0 || e < d) {
    return 0;
  }
  if (one_shot) {
    return 1;
  }
  return load != ~uint64_t(0) ? 1 + (e - d) / (load + 1) : uint64_t(1 + (Wide(e) - d) / (Wide(load) + 1));
}

std::string timer_name(int index, bool wide) { return (wide ? "WTIMER" : "TIMER") + std::to_string(index); }
} // namespace

Timer::Timer(int index, Scheduler &s, Diagnostics &d, bool wide)
    : irq_a(timer_name(index, wide) + ".irq_a"), irq_b(timer_name(index, wide) + ".irq_b"),
      ccp_a(timer_name(index, wide) + ".ccp_a"), ccp_b(timer_name(index, wide) + ".ccp_b"),
      ccp_drive_a(timer_name(index, wide) + ".ccp_drive_a"),
      ccp_drive_b(timer_name(index, wide) + ".ccp_drive_b"),
      adc_trigger(timer_name(index, wide) + ".adc_trigger"), chain_out(timer_name(index, wide) + ".chain"),
      dma_a(timer_name(index, wide) + ".dma_a"), dma_b(timer_name(index, wide) + ".dma_b"), index_(index),
      wide_(wide), sched_(s), diag_(d) {
  sched_.on_clock_change([this] { on_clock_change(); });
  ccp_a.on_demand([this] { start_edges(); });
  ccp_b.on_demand([this] { start_edges(); });
  reset();
}

std::string Timer::name() const { return timer_name(index_, wide_); }

void Timer::reset() {
  for (auto &h : h_) {
    sched_.cancel(h.timeout_event);
    sched_.cancel(h.period_marker);
    bool done = h.dma_done; // the uDMA controller's state, not the timer's
    h = HalfState{};
    h.dma_done = done;
    h.ilr = h.match = uint32_t(half_mask());
  }
  sched_.cancel(rtc_event_);
  rtc_event_ = 0;
  sched_.defer(*this, kNever);
  cfg_ = ctl_ = imr_ = ris_ = 0;
  base_time_ = sched_.now();
  base_cycles_ = 0;
  rtc_value_ = 0;
  rtc_ref_time_ = sched_.now();
  // Reset values of the counters: all ones in timer A's (combined) counter and timer B's half.
  h_[0].value = wide_ ? ~uint64_t(0) : 0xFFFFFFFFu;
  h_[1].value = half_mask();
  update();
}

// --- Modes.

bool Timer::enabled(Half h) const { return (ctl_ & kCtlEn[int(h)]) != 0; }

bool Timer::pwm_mode(Half h) const {
  uint32_t mr = h_[int(h)].mr;
  return split() && (mr & kMrAms) && !(mr & kMrCmr) && (mr & kMrMode) == kMrPeriodic;
}

bool Timer::capture(Half h) const {
  uint32_t mr = h_[int(h)].mr;
  return split() && !(mr & kMrAms) && (mr & kMrMode) == kMrCapture;
}

bool Timer::edge_time(Half h) const { return capture(h) && (h_[int(h)].mr & kMrCmr); }

bool Timer::edge_count(Half h) const { return capture(h) && !(h_[int(h)].mr & kMrCmr); }

bool Timer::up(Half h) const { return !pwm_mode(h) && (h_[int(h)].mr & kMrCdir); }

bool Timer::extended(Half h) const { return split() && (pwm_mode(h) || capture(h) || up(h)); }

bool Timer::one_shot(Half h) const { return !pwm_mode(h) && (h_[int(h)].mr & kMrMode) == kMrOneShot; }

bool Timer::counts(Half h) const {
  const HalfState &s = h_[int(h)];
  if (!enabled(h) || s.waiting) {
    return false;
  }
  if (concatenated() && h == Half::kB) {
    return false; // one combined timer: A alone counts
  }
  if (!concatenated() && !split()) {
    return false; // the real-time clock counts seconds of its own clock; reserved modes not at all
  }
  if (pwm_mode(h) || edge_time(h)) {
    return true;
  }
  uint32_t mode = s.mr & kMrMode;
  return (mode == kMrOneShot || mode == kMrPeriodic) && !(s.mr & kMrAms);
}

uint64_t Timer::load(Half h) const {
  const HalfState &s = h_[int(h)];
  if (!split()) {
    return (uint64_t(h_[1].ilr) << width()) | h_[0].ilr;
  }
  if (extended(h)) {
    return (uint64_t(s.pr) << width()) | s.ilr; // the prescaler extends the counter
  }
  return (uint64_t(s.ilr) + 1) * (uint64_t(s.pr) + 1) - 1; // the prescaler divides the clock
}

uint64_t Timer::mmatch(Half h) const {
  const HalfState &s = h_[int(h)];
  if (!split()) {
    return (uint64_t(h_[1].match) << width()) | h_[0].match;
  }
  return (uint64_t(s.pmr) << width()) | s.match;
}

uint64_t Timer::match_target(Half h) const {
  const HalfState &s = h_[int(h)];
  if (up(h)) {
    uint64_t m = mmatch(h);
    return m > load(h) ? ~uint64_t(0) : load(h) - m;
  }
  if (split() && !extended(h)) {
    // Divided by the prescaler: the first cycle on which the counter shows the match value.
    uint64_t ps = uint64_t(s.pr) + 1;
    return uint64_t(s.match) * ps + ps - 1;
  }
  return mmatch(h);
}

uint64_t Timer::shown(Half h) const {
  const HalfState &s = h_[int(h)];
  if (up(h) && !edge_count(h)) {
    return s.value <= load(h) ? load(h) - s.value : s.value;
  }
  return s.value;
}

bool Timer::inverted(Half h) const { return (ctl_ & kCtlPwml[int(h)]) != 0; }

unsigned Timer::event_kind(Half h) const { return (ctl_ >> kCtlEventShift[int(h)]) & 0x3; }

bool Timer::pwm_running(Half h) const { return counts(h) && pwm_mode(h); }

double Timer::duty(Half h) const {
  if (!pwm_running(h)) {
    return 0.0;
  }
  // Inverted, the output is high while the counter is below the match value; otherwise while it
  // is at or above it.
  double period = double(load(h) + 1);
  double below = double(std::min(mmatch(h), load(h) + 1));
  return inverted(h) ? below / period : 1.0 - below / period;
}

void Timer::check_mode(Half h) {
  const char *half = h == Half::kA ? "A" : "B";
  uint32_t mr = h_[int(h)].mr;
  if (mr & (kMrMrsu | kMrPlo)) {
    diag_.warn(name() + ": timer " + half + " match-register update at time-out and legacy PWM not modelled");
  }
}

// --- Time.

uint64_t Timer::cycles_now() const {
  return base_cycles_ + sched_.cpu_clock().cycles_floor(sched_.now() - base_time_);
}

Picos Timer::time_of_cycle(uint64_t cycle) const {
  return base_time_ + sched_.cpu_clock().time(cycle - base_cycles_);
}

void Timer::sync(Half h) {
  HalfState &s = h_[int(h)];
  uint64_t now = cycles_now();
  if (counts(h) && now > s.ref) {
    const int i = int(h);
    uint64_t e = now - s.ref, l = load(h);
    bool once = one_shot(h);
    if (pwm_mode(h)) {
      if (s.mr & kMrPwmie) {
        // The output's edges: one as the period starts (the counter reloads), one as the counter
        // drops below the match value.
        uint64_t m = mmatch(h);
        if (m >= 1 && m <= l) {
          bool start_rising = !inverted(h); // the output goes high at the period's start
          uint64_t starts = crossings(s.value, l, l, e, false),
                   falls = crossings(s.value, l, m - 1, e, false);
          unsigned kind = event_kind(h);
          uint64_t rising = start_rising ? starts : falls, falling = start_rising ? falls : starts;
          if ((kind != kFalling && rising) || (kind != kRising && falling)) {
            ris_ |= kCapEvent[i];
          }
        }
      }
    } else {
      if ((s.mr & kMrMie) && !edge_time(h) && crossings(s.value, l, match_target(h), e, once) > 0) {
        ris_ |= kMatch[i];
        dma_pulse(h);
      }
    }
    Advance a = advance(s.value, l, e, once);
    s.value = a.value;
    if (a.timeouts > 0 && !pwm_mode(h)) {
      ris_ |= kTimeout[i];
      if (s.mr & kMrSnaps) {
        s.captured = up(h) ? l : 0; // the counter as it stood at the time-out
      }
      timeout_outputs(h);
    }
    if (a.stopped) {
      ctl_ &= ~kCtlEn[i];
    }
  }
  s.ref = now;
}

// In split mode: whether syncing the half now or at any later time leaves the same state. It does
// not count (disabled, waiting on a trigger, or a mode without a running counter: see counts()), or
// it counts in PWM mode without its edge interrupt, where syncing only moves the counter on (no
// status bit, no pulse, and the match value plays no part). Asked on each duty change, so it reads
// the mode bits at once.
bool Timer::quiet(Half h) const {
  const HalfState &s = h_[int(h)];
  if (!enabled(h) || s.waiting) {
    return true;
  }
  const uint32_t mode = s.mr & kMrMode;
  if (s.mr & kMrAms) {
    // PWM (periodic, no CMR) counts; the other alternate modes do not.
    return mode != kMrPeriodic || (s.mr & kMrCmr) || !(s.mr & kMrPwmie);
  }
  // One-shot, periodic and edge time count; edge count and the reserved mode 0 do not.
  return mode == 0 || (mode == kMrCapture && !(s.mr & kMrCmr));
}

void Timer::sync_all() {
  sync(Half::kA);
  sync(Half::kB);
  if (rtc()) {
    uint64_t c = rtc_count(), m = mmatch(Half::kA);
    if (h_[0].value < m && c >= m) {
      ris_ |= kRtcInt;
    }
    h_[0].value = c;
  }
}

// What a half's time-out does beyond its status bit: the ADC trigger, the uDMA request, the start
// of the next timer in the daisy chain.
void Timer::timeout_outputs(Half h) {
  if (ctl_ & kCtlOte[int(h)]) {
    pulse(adc_trigger);
  }
  dma_pulse(h);
  if (split() && h == Half::kA && h_[1].waiting && enabled(Half::kB)) {
    h_[1].waiting = false;
    h_[1].ref = cycles_now();
  }
  if ((split() && h == Half::kB) || (concatenated() && h == Half::kA)) {
    pulse(chain_out);
  }
}

void Timer::pulse(Line &line) {
  line.set(true);
  line.set(false);
}

void Timer::dma_pulse(Half h) { pulse(dma(h)); }

void Timer::on_clock_change() {
  sync_all();
  base_cycles_ = cycles_now();
  base_time_ = sched_.now();
  h_[0].ref = h_[1].ref = base_cycles_;
  for (Half h : {Half::kA, Half::kB}) {
    stop_periods(h);
    reschedule(h);
  }
}

uint32_t Timer::counter_reg(Half h, bool value_reg) const {
  const HalfState &s = h_[int(h)];
  if (rtc()) {
    return h == Half::kA ? uint32_t(rtc_count()) : (wide_ ? uint32_t(rtc_count() >> 32) : 0xFFFF);
  }
  if (!split()) {
    uint64_t v = shown(Half::kA);
    if (!wide_) {
      return h == Half::kA ? uint32_t(v) : 0xFFFF;
    }
    return h == Half::kA ? uint32_t(v) : uint32_t(v >> 32);
  }
  if (!value_reg && (edge_time(h) || (s.mr & kMrSnaps))) {
    return wide_ ? uint32_t(s.captured) : uint32_t(s.captured & 0xFFFFFF);
  }
  if (extended(h)) {
    return wide_ ? uint32_t(shown(h)) : uint32_t(shown(h) & 0xFFFFFF);
  }
  // Prescaled: the prescaler's count in bits 23:16, the counter in 15:0 (a wide timer keeps the
  // prescaler's count in TnPV alone).
  uint64_t ps = uint64_t(s.pr) + 1;
  if (wide_) {
    return uint32_t(s.value / ps);
  }
  return uint32_t(((s.value % ps) << 16) | (s.value / ps));
}

uint32_t Timer::prescale_reg(Half h) const {
  const HalfState &s = h_[int(h)];
  if (!split()) {
    return 0;
  }
  if (extended(h)) {
    return uint32_t(shown(h) >> width()) & prescale_mask();
  }
  return uint32_t(s.value % (uint64_t(s.pr) + 1));
}

// A write of TnV: the counter in the register's own format.
void Timer::load_counter(Half h, uint64_t raw) {
  HalfState &s = h_[int(h)];
  if (!split()) {
    uint64_t &v = h_[0].value;
    if (wide_) {
      v = h == Half::kA ? (v & ~0xFFFFFFFFull) | raw : (v & 0xFFFFFFFFull) | (raw << 32);
    } else if (h == Half::kA) {
      v = raw & 0xFFFFFFFFu;
    }
  } else if (extended(h)) {
    uint64_t v = (raw & half_mask()) | (wide_ ? 0 : (raw & 0xFF0000));
    if (wide_) {
      v |= uint64_t(prescale_reg(h)) << 32;
    }
    s.value = up(h) && !edge_count(h) ? (v <= load(h) ? load(h) - v : v) : v;
  } else {
    uint64_t ps = wide_ ? 0 : std::min<uint64_t>((raw >> 16) & 0xFF, s.pr);
    s.value = (raw & half_mask()) * (uint64_t(s.pr) + 1) + ps;
  }
}

// The counter as a new load value leaves it: full (counting up, the register shows 0), or 0 for
// an edge count upwards.
uint64_t Timer::start_value(Half h) const { return edge_count(h) && up(h) ? 0 : load(h); }

// --- Inputs.

void Timer::ccp_edges(Half h, const Edge *edges, size_t count) {
  // A PWM half's own output comes back here from its pin at every edge: the check alone, with the
  // work in a function of its own.
  if (capture(h) && enabled(h) && !h_[int(h)].waiting) {
    capture_edges(h, edges, count);
  }
}

void Timer::capture_edges(Half h, const Edge *edges, size_t count) {
  HalfState &s = h_[int(h)];
  const int i = int(h);
  for (size_t n = 0; n < count; ++n) {
    unsigned kind = event_kind(h);
    bool counted =
        kind == kBoth || (kind == kRising && edges[n].level) || (kind == kFalling && !edges[n].level);
    if (!counted) {
      continue;
    }
    sync_all();
    if (edge_time(h)) {
      s.captured = shown(h);
      ris_ |= kCapEvent[i];
      dma_pulse(h);
      continue;
    }
    // Edge count: down from the load value to the match value, where the timer stops and
    // reloads; up from 0 to the match value, where it starts from 0 again and goes on.
    uint64_t limit = (uint64_t(s.pr) << width()) | s.ilr;
    uint64_t m = mmatch(h), mask = (uint64_t(prescale_mask()) << width()) | half_mask();
    s.value = (up(h) ? s.value + 1 : s.value - 1) & mask;
    if (s.value == m) {
      ris_ |= kCapMatch[i];
      dma_pulse(h);
      if (up(h)) {
        s.value = 0;
      } else {
        s.value = limit;
        ctl_ &= ~kCtlEn[i];
        break;
      }
    }
  }
  update();
  reschedule(h);
}

bool Timer::waits_on_chain() const { return enabled(Half::kA) && h_[0].waiting; }

void Timer::chain_input() {
  if (!waits_on_chain()) {
    return;
  }
  sync_all();
  h_[0].waiting = false;
  h_[0].ref = cycles_now();
  reschedule_all();
}

void Timer::sync_input(unsigned halves) {
  if (halves == 0) {
    return;
  }
  sync_all();
  for (Half h : {Half::kA, Half::kB}) {
    HalfState &s = h_[int(h)];
    if (!(halves & (1u << int(h))) || !counts(h) || pwm_mode(h)) {
      continue;
    }
    // A time-out now: the counter reloads and every output of a time-out follows.
    s.value = load(h);
    ris_ |= kTimeout[int(h)];
    timeout_outputs(h);
  }
  update();
  reschedule_all();
}

void Timer::set_dma_done(Half h, bool done) {
  h_[int(h)].dma_done = done;
  update();
}

void Timer::set_rtc_clock_hz(uint32_t hz) {
  rtc_rebase();
  rtc_hz_ = hz;
  reschedule_rtc();
}

// --- The real-time clock.

uint64_t Timer::rtc_count() const {
  if (!rtc() || !enabled(Half::kA) || rtc_hz_ == 0) {
    return rtc_value_;
  }
  Picos second = Picos(Wide(32768) * kSecond / rtc_hz_);
  return rtc_value_ + uint64_t((sched_.now() - rtc_ref_time_) / second);
}

// Takes the seconds counted so far into the counter, keeping the part of a second under way.
void Timer::rtc_rebase() {
  if (rtc() && enabled(Half::kA) && rtc_hz_ != 0) {
    Picos second = Picos(Wide(32768) * kSecond / rtc_hz_);
    uint64_t n = uint64_t((sched_.now() - rtc_ref_time_) / second);
    rtc_value_ += n;
    rtc_ref_time_ += Picos(n) * second;
  } else {
    rtc_ref_time_ = sched_.now();
  }
}

void Timer::reschedule_rtc() {
  sched_.cancel(rtc_event_);
  rtc_event_ = 0;
  if (!rtc() || !enabled(Half::kA) || rtc_hz_ == 0 || !(imr_ & kRtcInt) || (ris_ & kRtcInt)) {
    return;
  }
  uint64_t c = rtc_count(), m = mmatch(Half::kA);
  if (m <= c) {
    return;
  }
  Picos second = Picos(Wide(32768) * kSecond / rtc_hz_);
  rtc_event_ = sched_.at(rtc_ref_time_ + Picos(m - rtc_value_) * second, [this] {
    rtc_event_ = 0;
    sync_all();
    update();
  });
}

// --- Events.

// Whether a time-out of the half must happen at its own moment: somebody sees it then.
bool Timer::wants_timeouts(Half h) const {
  const int i = int(h);
  if ((imr_ & kTimeout[i]) && !(ris_ & kTimeout[i])) {
    return true;
  }
  if ((ctl_ & kCtlOte[i]) || (dma_wanted_ && dma_wanted_(h))) {
    return true;
  }
  if (split() && h == Half::kA && h_[1].waiting && enabled(Half::kB)) {
    return true;
  }
  bool last = (split() && h == Half::kB) || (concatenated() && h == Half::kA);
  return last && chain_wanted_ && chain_wanted_();
}

// Cycles from the half's reference to its next event that somebody sees; 0: none.
uint64_t Timer::next_event(Half h) const {
  const HalfState &s = h_[int(h)];
  const int i = int(h);
  uint64_t l = load(h), best = 0;
  auto take = [&best](uint64_t d) {
    if (d != 0 && (best == 0 || d < best)) {
      best = d;
    }
  };
  if (pwm_mode(h)) {
    uint64_t m = mmatch(h);
    if ((s.mr & kMrPwmie) && (imr_ & kCapEvent[i]) && !(ris_ & kCapEvent[i]) && m >= 1 && m <= l) {
      take(cycles_to(s.value, l, l, false));
      take(cycles_to(s.value, l, m - 1, false));
    }
    return best;
  }
  const bool dma = dma_wanted_ && dma_wanted_(h);
  bool spent = one_shot(h) && s.value == 0;
  if (!spent && wants_timeouts(h)) {
    take(s.value == 0 ? l + 1 : s.value);
  }
  if ((s.mr & kMrMie) && !edge_time(h) && (((imr_ & kMatch[i]) && !(ris_ & kMatch[i])) || dma)) {
    take(cycles_to(s.value, l, match_target(h), one_shot(h)));
  }
  return best;
}

void Timer::reschedule(Half h) {
  HalfState &s = h_[int(h)];
  // The pending event moves to the new time, as cancelling it and scheduling another would.
  uint64_t d = counts(h) ? next_event(h) : 0;
  if (d != 0) {
    s.timeout_event = sched_.reschedule(s.timeout_event, time_of_cycle(s.ref + d), [this, h] {
      h_[int(h)].timeout_event = 0;
      sync_all();
      update();
      reschedule_all();
    });
  } else {
    sched_.cancel(s.timeout_event);
    s.timeout_event = 0;
  }
  if (!edges_demanded_ || !ccp(h).connected()) {
    return;
  }
  if (pwm_running(h)) {
    if (s.next_period == kNever) {
      period_start(h);
    }
  } else {
    stop_periods(h);
    emit(h, false, sched_.now());
  }
}

void Timer::reschedule_all() {
  reschedule(Half::kA);
  reschedule(Half::kB);
  reschedule_rtc();
}

void Timer::stop_periods(Half h) {
  HalfState &s = h_[int(h)];
  sched_.cancel(s.period_marker);
  s.period_marker = 0;
  s.next_period = kNever;
  defer_periods();
}

void Timer::defer_periods() { sched_.defer(*this, std::min(h_[0].next_period, h_[1].next_period)); }

// The period starts due by `t`, in time order (the halves' at the same time in the order they
// were worked out), each at its own time.
void Timer::settle(Picos t) {
  for (;;) {
    int pick = -1;
    for (int i = 0; i < 2; ++i) {
      const HalfState &s = h_[i];
      if (s.next_period <= t &&
          (pick < 0 || s.next_period < h_[pick].next_period ||
           (s.next_period == h_[pick].next_period && s.period_scheduled < h_[pick].period_scheduled))) {
        pick = i;
      }
    }
    if (pick < 0) {
      break;
    }
    HalfState &s = h_[pick];
    sched_.step_to(s.next_period);
    sched_.cancel(s.period_marker);
    s.period_marker = 0;
    s.next_period = kNever;
    period_start(Half(pick));
  }
  defer_periods();
}

Picos Timer::scheduled(Picos due) const {
  Picos earliest = kNever;
  for (const HalfState &s : h_) {
    if (s.next_period == due) {
      earliest = std::min(earliest, s.period_scheduled);
    }
  }
  return earliest;
}

// Hands over the output's edges from now to the end of the current period, and comes back then.
void Timer::period_start(Half h) {
  HalfState &s = h_[int(h)];
  bool running = pwm_running(h);
  if (const uint64_t now = cycles_now(); running && now == s.ref + s.value + 1 && !(s.mr & kMrPwmie)) {
    // The counter passes 0 on this very cycle and reloads: what sync() works out for it, with no
    // edge interrupt to count (and a PWM half never stops by itself).
    s.value = load(h);
    s.ref = now;
  } else {
    sync(h);
    running = pwm_running(h);
  }
  if (!running) {
    reschedule(h);
    return;
  }
  uint64_t v = s.value, m = mmatch(h);
  auto level = [&](bool below) { return inverted(h) ? below : !below; };
  emit(h, level(v < m), sched_.now());
  if (m >= 1 && v >= m) {
    // The counter drops below the match value after v - m + 1 cycles.
    emit(h, level(true), time_of_cycle(s.ref + (v - m + 1)));
  }
  s.next_period = time_of_cycle(s.ref + v + 1);
  s.period_scheduled = sched_.now();
  if (edges_watched_ && edges_watched_(h)) {
    // Only so that the cores stop then; the scheduler carries out the period start in its place.
    s.period_marker = sched_.at(s.next_period, [this, h] { h_[int(h)].period_marker = 0; });
  }
  defer_periods();
}

// Hands a level change to the output wire; the times handed over never go back.
void Timer::emit(Half h, bool level, Picos when) {
  HalfState &s = h_[int(h)];
  if (level == ccp(h).level()) {
    return;
  }
  s.last_edge = std::max(s.last_edge, when);
  ccp(h).drive(level, s.last_edge);
}

void Timer::start_edges() {
  if (edges_demanded_) {
    return;
  }
  edges_demanded_ = true;
  sync_all();
  reschedule(Half::kA);
  reschedule(Half::kB);
}

void Timer::update() {
  uint32_t mis = ris_ & imr_;
  irq_a.set((mis & kLineA) != 0 || h_[0].dma_done);
  irq_b.set((mis & kLineB) != 0 || h_[1].dma_done);
  ccp_drive_a.set(pwm_mode(Half::kA));
  ccp_drive_b.set(pwm_mode(Half::kB));
}

void Timer::write_ctl(uint32_t value) {
  uint32_t old = ctl_;
  rtc_rebase();
  ctl_ = value & kCtlMask;
  for (Half h : {Half::kA, Half::kB}) {
    HalfState &s = h_[int(h)];
    bool was = (old & kCtlEn[int(h)]) != 0, is = enabled(h);
    if (is && !was) {
      // Wait-on-trigger: timer A of timer 0 has nobody before it in the chain and starts at once.
      s.waiting = (s.mr & kMrWot) && !(h == Half::kA && index_ == 0);
      if ((s.mr & kMrWot) && h == Half::kA && index_ == 0) {
        diag_.warn(name() + ": timer A waits on a trigger, but nothing comes before it in the chain");
      }
    } else if (!is) {
      s.waiting = false;
    }
  }
  if (rtc() && enabled(Half::kA) && rtc_hz_ == 0 && !rtc_warned_) {
    rtc_warned_ = true;
    diag_.warn(name() +
               ": real-time clock mode counts a 32.768 kHz clock on its even CCP pin; nothing drives one "
               "on this board, so it stands still");
  }
}

// --- Registers.

uint32_t Timer::read(uint32_t off, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, false);
    return 0;
  }
  sync_all();
  const HalfState &a = h_[0], &b = h_[1];
  // Concatenated, a 16/32-bit timer's A registers hold both halves; a wide timer's A and B
  // registers are the low and high words of the 64-bit value.
  bool joined = !split() && !wide_;
  switch (off) {
  case kCfg:
    return cfg_;
  case kTamr:
    return a.mr;
  case kTbmr:
    return b.mr;
  case kCtl:
    return ctl_;
  case kSync:
    return 0; // write-only
  case kImr:
    return imr_;
  case kRis:
    return ris_;
  case kMis:
    return ris_ & imr_;
  case kIcr:
    return 0; // write-only
  case kTailr:
    return joined ? (uint32_t(b.ilr) << 16) | a.ilr : a.ilr;
  case kTbilr:
    return b.ilr;
  case kTamatchr:
    return joined ? (uint32_t(b.match) << 16) | a.match : a.match;
  case kTbmatchr:
    return b.match;
  case kTapr:
    return a.pr;
  case kTbpr:
    return b.pr;
  case kTapmr:
    return a.pmr;
  case kTbpmr:
    return b.pmr;
  case kTar:
    return counter_reg(Half::kA, false);
  case kTav:
    return counter_reg(Half::kA, true);
  case kTbr:
    return counter_reg(Half::kB, false);
  case kTbv:
    return counter_reg(Half::kB, true);
  case kRtcpd:
    return 0x7FFF; // the real-time clock's predivider, counting the 32.768 kHz clock to seconds
  case kTaps:
  case kTapv:
    return prescale_reg(Half::kA);
  case kTbps:
  case kTbpv:
    return prescale_reg(Half::kB);
  case kPp:
    return wide_ ? 1 : 0; // the counter's size: 32/64 bits or 16/32 bits
  }
  diag_.unimplemented(name(), off, false);
  return 0;
}

void Timer::write(uint32_t off, uint32_t value, unsigned size) {
  if (size == 4 && (off == kTamatchr || off == kTbmatchr) && split()) {
    // A new duty for a PWM half while neither half's counter has anything to report (see quiet()):
    // bringing the counters up to now first would change no register, line or event, so the write
    // only stores the match value. The edges, if traced, follow from the next period on, as they do
    // after any duty change (write_register).
    const int i = off == kTamatchr ? 0 : 1;
    // PWM mode without the edge interrupt: quiet whether it counts or not.
    const uint32_t pwm = h_[i].mr & (kMrAms | kMrCmr | kMrMode | kMrPwmie);
    if (pwm == (kMrAms | kMrPeriodic) && quiet(Half(1 - i))) {
      h_[i].match = value & uint32_t(half_mask());
      return;
    }
  }
  write_register(off, value, size);
}

void Timer::write_register(uint32_t off, uint32_t value, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, true);
    return;
  }
  const uint32_t ris_before = ris_;
  sync_all();
  HalfState &a = h_[0], &b = h_[1];
  bool joined = !split() && !wide_;
  uint32_t hm = uint32_t(half_mask());
  // A new duty for a PWM half whose edges no interrupt watches: its period and every event stay as
  // they are (the edges, if traced, follow from the next period on), so nothing is re-timed.
  auto duty_only = [&](Half h) {
    const int i = int(h);
    return pwm_mode(h) && !((h_[i].mr & kMrPwmie) && (imr_ & kCapEvent[i])) && ris_ == ris_before;
  };
  switch (off) {
  case kCfg:
    rtc_rebase();
    cfg_ = value & kCfgMask;
    if (cfg_ != kCfg32 && cfg_ != kCfg16 && cfg_ != kCfgRtc) {
      diag_.warn(name() + ": reserved configuration " + std::to_string(cfg_));
    }
    break;
  case kTamr:
  case kTbmr: {
    Half h = off == kTamr ? Half::kA : Half::kB;
    h_[int(h)].mr = value & kMrMask;
    check_mode(h);
    break;
  }
  case kCtl:
    write_ctl(value);
    break;
  case kSync:
    if (index_ != 0 || wide_) {
      diag_.unimplemented(name(), off, true); // timer 0 alone has the register
      return;
    }
    if (sync_out_) {
      sync_out_(value & 0xFFFFFF);
    } else {
      sync_input(value & 0x3);
    }
    return; // sync_input has done the rest
  case kImr:
    imr_ = value & kIntMask;
    break;
  case kRis:
  case kMis:
  case kTar:
  case kTbr:
  case kTaps:
  case kTbps:
  case kRtcpd:
  case kPp:
    return; // read-only: the write has no effect
  case kIcr:
    ris_ &= ~(value & kIntMask); // write one to clear
    break;
  case kTailr:
    // A new load value loads the counter on the next cycle (at the time-out with TnILD). In
    // the 16/32-bit timer's 32-bit mode the upper half is timer B's load register.
    if (joined) {
      a.ilr = value & 0xFFFF;
      b.ilr = value >> 16;
    } else {
      a.ilr = value & hm;
    }
    if (rtc()) {
      rtc_value_ = wide_ ? (rtc_value_ & ~0xFFFFFFFFull) | value : value; // loads the seconds counter
      rtc_ref_time_ = sched_.now();
      a.value = rtc_value_;
    } else if (!(a.mr & kMrIld)) {
      a.value = start_value(Half::kA);
    }
    break;
  case kTbilr:
    b.ilr = value & hm;
    if (!split() && wide_) {
      if (rtc()) {
        rtc_value_ = (rtc_value_ & 0xFFFFFFFFull) | (uint64_t(value) << 32);
        rtc_ref_time_ = sched_.now();
        a.value = rtc_value_;
      } else if (!(a.mr & kMrIld)) {
        a.value = start_value(Half::kA);
      }
    } else if (!(b.mr & kMrIld)) {
      b.value = start_value(Half::kB);
    }
    break;
  case kTamatchr:
    if (joined) {
      a.match = value & 0xFFFF;
      b.match = value >> 16;
    } else {
      a.match = value & hm;
    }
    if (duty_only(Half::kA) && (!joined || duty_only(Half::kB)) && !rtc()) {
      update();
      return;
    }
    break;
  case kTbmatchr:
    b.match = value & hm;
    if (duty_only(Half::kB)) {
      update();
      return;
    }
    break;
  case kTapr:
    a.pr = value & prescale_mask();
    break;
  case kTbpr:
    b.pr = value & prescale_mask();
    break;
  case kTapmr:
    a.pmr = value & prescale_mask();
    break;
  case kTbpmr:
    b.pmr = value & prescale_mask();
    break;
  case kTav:
    load_counter(Half::kA, value);
    break;
  case kTbv:
    load_counter(Half::kB, value);
    break;
  case kTapv:
  case kTbpv: {
    Half h = off == kTapv ? Half::kA : Half::kB;
    HalfState &s = h_[int(h)];
    if (split() && extended(h)) {
      uint64_t v = (shown(h) & half_mask()) | (uint64_t(value & prescale_mask()) << width());
      s.value = up(h) && !edge_count(h) ? (v <= load(h) ? load(h) - v : v) : v;
    }
    break;
  }
  default:
    diag_.unimplemented(name(), off, true);
    return;
  }
  update();
  reschedule_all();
}

} // namespace vboard
