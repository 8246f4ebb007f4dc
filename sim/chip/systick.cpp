#include "chip/systick.h"

namespace vboard {

namespace {
constexpr uint32_t kCtrl = 0x0, kReload = 0x4, kCurrent = 0x8, kCalib = 0xC;
constexpr uint32_t kEnable = 1, kTickInt = 2, kClkSrc = 4, kCountFlag = 1u << 16;
constexpr uint32_t kPioscQuarterHz = kResetClockHz / 4; // CLK_SRC = 0: the internal oscillator / 4
} // namespace

SysTick::SysTick(Scheduler &s, Diagnostics &d) : sched_(s), diag_(d) {
  sched_.on_clock_change([this] { retime(); });
}

void SysTick::reset() {
  sched_.cancel(event_);
  event_ = 0;
  ctrl_ = reload_ = value_ = 0;
  count_flag_ = false;
  expiries_ = 0;
}

uint32_t SysTick::clock_hz() const { return (ctrl_ & kClkSrc) ? sched_.cpu_hz() : kPioscQuarterHz; }


uint32_t SysTick::current() const {
  if (!running() || event_ == 0) {
    return value_;
  }
  Picos left = zero_at_ > sched_.now() ? zero_at_ - sched_.now() : 0;
  uint64_t cycles = rate_.cycles_ceil(left);
  return cycles > reload_ ? reload_ : uint32_t(cycles);
}

void SysTick::schedule(uint64_t cycles_to_zero) {
  if (!running() || cycles_to_zero == 0) {
    sched_.cancel(event_);
    event_ = 0;
    return;
  }
  if (uint32_t hz = clock_hz(); hz != rate_.hz()) {
    rate_ = ClockRate(hz);
  }
  zero_at_ = sched_.now() + rate_.time(cycles_to_zero);
  // A pending expiry moves, as cancelling it and scheduling another would.
  event_ = sched_.reschedule(event_, zero_at_, [this] { expire(); });
}

void SysTick::expire() {
  event_ = 0;
  ++expiries_;
  count_flag_ = true;
  if (ctrl_ & kTickInt) {
    irq.set(true);
    irq.set(false);
  }
  // From 0 the counter loads RELOAD on the next clock and counts down again: one period is
  // RELOAD + 1 clocks. A RELOAD of 0 stops it at 0.
  value_ = 0;
  if (reload_ != 0) {
    schedule(uint64_t(reload_) + 1);
  }
}

void SysTick::retime() {
  if (event_ == 0) {
    return;
  }
  Picos left = zero_at_ > sched_.now() ? zero_at_ - sched_.now() : 0;
  uint64_t cycles = rate_.cycles_ceil(left);
  schedule(cycles == 0 ? 1 : cycles);
}

uint32_t SysTick::read(uint32_t off, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, false);
    return 0;
  }
  switch (off) {
  case kCtrl: {
    uint32_t v = ctrl_ | (count_flag_ ? kCountFlag : 0);
    count_flag_ = false; // reading clears COUNT
    return v;
  }
  case kReload:
    return reload_;
  case kCurrent:
    return current();
  case kCalib:
    return 0x80000000 | 0x40000000; // no reference clock, no exact 10 ms calibration value
  }
  diag_.unimplemented(name(), off, false);
  return 0;
}

void SysTick::write(uint32_t off, uint32_t value, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, true);
    return;
  }
  switch (off) {
  case kCtrl: {
    bool was_running = running();
    uint32_t before = current();
    ctrl_ = value & (kEnable | kTickInt | kClkSrc);
    if (running() && !was_running) {
      // Starting from 0 the first clock loads RELOAD: the first expiry comes RELOAD + 1 clocks later.
      schedule(before == 0 ? uint64_t(reload_) + 1 : before);
    } else if (!running() && was_running) {
      value_ = before;
      sched_.cancel(event_);
      event_ = 0;
    } else if (running()) {
      retime(); // clock source may have changed
    }
    return;
  }
  case kReload:
    reload_ = value & 0x00FFFFFF;
    return;
  case kCurrent:
    // Any write clears the counter and COUNT; a running counter reloads on the next clock.
    value_ = 0;
    count_flag_ = false;
    if (running()) {
      schedule(uint64_t(reload_) + 1);
    }
    return;
  case kCalib:
    return; // read-only
  }
  diag_.unimplemented(name(), off, true);
}

} // namespace vboard
