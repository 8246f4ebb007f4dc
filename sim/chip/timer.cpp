#include "chip/timer.h"

#include <algorithm>

namespace vboard {

namespace {
// Register offsets.
constexpr uint32_t kCfg = 0x00, kTamr = 0x04, kTbmr = 0x08, kCtl = 0x0C, kImr = 0x18, kRis = 0x1C,
                   kMis = 0x20, kIcr = 0x24, kTailr = 0x28, kTbilr = 0x2C, kTamatchr = 0x30, kTbmatchr = 0x34,
                   kTapr = 0x38, kTbpr = 0x3C, kTapmr = 0x40, kTbpmr = 0x44, kTar = 0x48, kTbr = 0x4C,
                   kTav = 0x50, kTbv = 0x54;

// CFG values.
constexpr uint32_t kCfg32 = 0, kCfgRtc = 1, kCfg16 = 4, kCfgMask = 0x7;
// TnMR fields (the same positions in TAMR and TBMR).
constexpr uint32_t kMrMode = 0x3, kMrOneShot = 0x1, kMrPeriodic = 0x2, kMrCapture = 0x3, kMrCmr = 0x4,
                   kMrAms = 0x8, kMrCdir = 0x10, kMrMie = 0x20, kMrWot = 0x40, kMrSnaps = 0x80,
                   kMrIld = 0x100, kMrPwmie = 0x200, kMrMask = 0xFFF;
// CTL fields: TAEN, TASTALL, TAEVENT, RTCEN, TAOTE, TAPWML and their timer B twins.
constexpr uint32_t kCtlEn[2] = {0x1, 0x100}, kCtlPwml[2] = {0x40, 0x4000}, kCtlMask = 0x6F7F;
// Interrupt bits: time-out of each half; the lines carry A's sources (with RTC and write-update
// error) and B's.
constexpr uint32_t kTimeout[2] = {0x1, 0x100}, kToim[2] = {0x1, 0x100}, kIntMask = 0x10F1F, kLineA = 0x1001F,
                   kLineB = 0x0F00;

struct Advance {
  uint64_t value;
  uint64_t timeouts;
  bool stopped;
};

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
  uint64_t first = v == 0 ? load + 1 : v; // cycles to the next 0 (from 0: reload, then count)
  if (e < first) {
    return {first - e, 0, false};
  }
  uint64_t r = (e - first) % (load + 1);
  return {r == 0 ? 0 : load + 1 - r, 1 + (e - first) / (load + 1), false};
}
} // namespace

Timer::Timer(int index, Scheduler &s, Diagnostics &d)
    : irq_a("TIMER" + std::to_string(index) + ".irq_a"), irq_b("TIMER" + std::to_string(index) + ".irq_b"),
      ccp_a("TIMER" + std::to_string(index) + ".ccp_a"), ccp_b("TIMER" + std::to_string(index) + ".ccp_b"),
      index_(index), sched_(s), diag_(d) {
  sched_.on_clock_change([this] { on_clock_change(); });
  ccp_a.on_demand([this] { start_edges(); });
  ccp_b.on_demand([this] { start_edges(); });
  reset();
}

std::string Timer::name() const { return "TIMER" + std::to_string(index_); }

void Timer::reset() {
  for (auto &h : h_) {
    sched_.cancel(h.timeout_event);
    sched_.cancel(h.period_marker);
    h = HalfState{};
  }
  sched_.defer(*this, kNever);
  cfg_ = ctl_ = imr_ = 0;
  base_time_ = sched_.now();
  base_cycles_ = 0;
  // Reset values of the counters: TAR 0xFFFFFFFF (timer A's 32 bits), TBR 0xFFFF.
  h_[0].value = 0xFFFFFFFFu;
  h_[1].value = 0xFFFF;
  update();
}

// --- Modes.

bool Timer::enabled(Half h) const { return (ctl_ & kCtlEn[int(h)]) != 0; }

bool Timer::pwm_mode(Half h) const {
  uint32_t mr = h_[int(h)].mr;
  return split() && (mr & kMrAms) && !(mr & kMrCmr) && (mr & kMrMode) == kMrPeriodic;
}

bool Timer::one_shot(Half h) const { return !pwm_mode(h) && (h_[int(h)].mr & kMrMode) == kMrOneShot; }

bool Timer::counts(Half h) const {
  if (!enabled(h)) {
    return false;
  }
  if (cfg_ == kCfg32 && h == Half::kB) {
    return false; // one 32-bit timer: A alone counts
  }
  if (cfg_ != kCfg32 && cfg_ != kCfg16) {
    return false;
  }
  if (pwm_mode(h)) {
    return true;
  }
  uint32_t mode = h_[int(h)].mr & kMrMode;
  return (mode == kMrOneShot || mode == kMrPeriodic) && !(h_[int(h)].mr & kMrAms);
}

uint64_t Timer::load(Half h) const {
  const HalfState &s = h_[int(h)];
  if (cfg_ == kCfg32) {
    return (uint64_t(h_[1].ilr) << 16) | h_[0].ilr;
  }
  if (pwm_mode(h)) {
    return (uint64_t(s.pr) << 16) | s.ilr; // the prescaler extends the counter to 24 bits
  }
  return (uint64_t(s.ilr) + 1) * (uint64_t(s.pr) + 1) - 1; // the prescaler divides the clock
}

uint64_t Timer::mmatch(Half h) const {
  const HalfState &s = h_[int(h)];
  return (uint64_t(s.pmr) << 16) | s.match;
}

bool Timer::inverted(Half h) const { return (ctl_ & kCtlPwml[int(h)]) != 0; }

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
  auto unmodelled = [&](const char *what) {
    diag_.warn(name() + ": timer " + half + " " + what + " not modelled");
  };
  if ((mr & kMrMode) == kMrCapture || (mr & kMrCmr)) {
    unmodelled("capture mode");
  }
  if ((mr & kMrCdir) && !pwm_mode(h)) {
    unmodelled("counting up");
  }
  if (mr & (kMrMie | kMrPwmie)) {
    unmodelled("match and PWM interrupts");
  }
  if (mr & (kMrWot | kMrSnaps | kMrIld)) {
    unmodelled("wait-on-trigger, snapshot and load-on-timeout");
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
  if (counts(h)) {
    Advance a = advance(s.value, load(h), now - s.ref, one_shot(h));
    s.value = a.value;
    if (a.timeouts > 0 && !pwm_mode(h)) {
      s.timed_out = true;
    }
    if (a.stopped) {
      ctl_ &= ~kCtlEn[int(h)];
    }
  }
  s.ref = now;
}

void Timer::sync_all() {
  sync(Half::kA);
  sync(Half::kB);
}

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

uint32_t Timer::counter_reg(Half h) const {
  const HalfState &s = h_[int(h)];
  if (cfg_ == kCfg32) {
    return h == Half::kA ? uint32_t(s.value) : 0xFFFF;
  }
  if (pwm_mode(h)) {
    return uint32_t(s.value & 0xFFFFFF);
  }
  // Prescaled: the prescaler's count in bits 23:16, the counter in 15:0.
  uint64_t ps = uint64_t(s.pr) + 1;
  return uint32_t(((s.value % ps) << 16) | (s.value / ps));
}

// A write of TnV: the counter in the register's own format.
void Timer::load_counter(Half h, uint64_t raw) {
  HalfState &s = h_[int(h)];
  if (cfg_ == kCfg32) {
    s.value = raw & 0xFFFFFFFFu;
  } else if (pwm_mode(h)) {
    s.value = raw & 0xFFFFFF;
  } else {
    uint64_t ps = std::min<uint64_t>((raw >> 16) & 0xFF, s.pr);
    s.value = (raw & 0xFFFF) * (uint64_t(s.pr) + 1) + ps;
  }
}

// --- Events.

void Timer::reschedule(Half h) {
  HalfState &s = h_[int(h)];
  sched_.cancel(s.timeout_event);
  s.timeout_event = 0;
  bool spent = one_shot(h) && s.value == 0;
  if (counts(h) && !pwm_mode(h) && !spent && (imr_ & kToim[int(h)]) && !s.timed_out) {
    uint64_t to_zero = s.value == 0 ? load(h) + 1 : s.value;
    s.timeout_event = sched_.at(time_of_cycle(s.ref + to_zero), [this, h] {
      h_[int(h)].timeout_event = 0;
      sync_all();
      update();
      reschedule(h);
    });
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
  sync(h);
  if (!pwm_running(h)) {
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
  uint32_t ris = (h_[0].timed_out ? kTimeout[0] : 0) | (h_[1].timed_out ? kTimeout[1] : 0);
  uint32_t mis = ris & imr_;
  irq_a.set((mis & kLineA) != 0);
  irq_b.set((mis & kLineB) != 0);
}

// --- Registers.

uint32_t Timer::read(uint32_t off, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, false);
    return 0;
  }
  sync_all();
  const HalfState &a = h_[0], &b = h_[1];
  bool wide = cfg_ == kCfg32;
  switch (off) {
  case kCfg:
    return cfg_;
  case kTamr:
    return a.mr;
  case kTbmr:
    return b.mr;
  case kCtl:
    return ctl_;
  case kImr:
    return imr_;
  case kRis:
    return (a.timed_out ? kTimeout[0] : 0) | (b.timed_out ? kTimeout[1] : 0);
  case kMis:
    return ((a.timed_out ? kTimeout[0] : 0) | (b.timed_out ? kTimeout[1] : 0)) & imr_;
  case kIcr:
    return 0; // write-only
  case kTailr:
    return wide ? (uint32_t(b.ilr) << 16) | a.ilr : a.ilr;
  case kTbilr:
    return b.ilr;
  case kTamatchr:
    return wide ? (uint32_t(b.match) << 16) | a.match : a.match;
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
  case kTav:
    return counter_reg(Half::kA);
  case kTbr:
  case kTbv:
    return counter_reg(Half::kB);
  }
  diag_.unimplemented(name(), off, false);
  return 0;
}

void Timer::write(uint32_t off, uint32_t value, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, true);
    return;
  }
  sync_all();
  HalfState &a = h_[0], &b = h_[1];
  bool wide = cfg_ == kCfg32;
  switch (off) {
  case kCfg:
    cfg_ = value & kCfgMask;
    if (cfg_ == kCfgRtc) {
      diag_.warn(name() + ": real-time clock mode not modelled");
    } else if (cfg_ != kCfg32 && cfg_ != kCfg16) {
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
    ctl_ = value & kCtlMask;
    break;
  case kImr:
    imr_ = value & kIntMask;
    break;
  case kRis:
  case kMis:
  case kTar:
  case kTbr:
    return; // read-only: the write has no effect
  case kIcr:
    // Write one to clear.
    if (value & kTimeout[0]) {
      a.timed_out = false;
    }
    if (value & kTimeout[1]) {
      b.timed_out = false;
    }
    break;
  case kTailr:
    // A new load value loads the counter on the next cycle. In 32-bit mode the upper half is
    // timer B's load register.
    a.ilr = uint16_t(value);
    if (wide) {
      b.ilr = uint16_t(value >> 16);
    }
    a.value = load(Half::kA);
    break;
  case kTbilr:
    b.ilr = uint16_t(value);
    b.value = load(Half::kB);
    break;
  case kTamatchr:
    a.match = uint16_t(value);
    if (wide) {
      b.match = uint16_t(value >> 16);
    }
    break;
  case kTbmatchr:
    b.match = uint16_t(value);
    break;
  case kTapr:
    a.pr = uint8_t(value);
    break;
  case kTbpr:
    b.pr = uint8_t(value);
    break;
  case kTapmr:
    a.pmr = uint8_t(value);
    break;
  case kTbpmr:
    b.pmr = uint8_t(value);
    break;
  case kTav:
    load_counter(Half::kA, value);
    break;
  case kTbv:
    load_counter(Half::kB, value);
    break;
  default:
    diag_.unimplemented(name(), off, true);
    return;
  }
  update();
  reschedule(Half::kA);
  reschedule(Half::kB);
}

} // namespace vboard
