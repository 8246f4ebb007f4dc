/*
 * Runs the down-counter without stepping it. start_value_, start_time_ and counted_ hold a
 * starting point, value() works out the count from the time passed since, and schedule() books one
 * event for the moment it reaches 0. Loads, time-outs and clock changes move the starting point
 * and book the event again. update() derives both interrupt lines from ris_ and ctl_, so it has to
 * follow a change to either.
 */
#include "chip/watchdog.h"

#include "chip/id_registers.h"

namespace vboard {

namespace {
// Offsets from the watchdog's base.
constexpr uint32_t kLoad = 0x000, kValue = 0x004, kCtl = 0x008, kIcr = 0x00C, kRis = 0x010, kMis = 0x014,
                   kTest = 0x418, kLock = 0xC00;
constexpr uint32_t kUnlockKey = 0x1ACCE551, kStall = 1u << 8;
constexpr IdRegisters kIds{0x05, 0x18, 0x18, 0x01};
const ClockRate kPiosc{kResetClockHz};
} // namespace

Watchdog::Watchdog(int index, Scheduler &s, Diagnostics &d)
    : irq(index == 0 ? "WDT0.irq" : "WDT1.irq"), nmi(index == 0 ? "WDT0.nmi" : "WDT1.nmi"),
      reset_out(index == 0 ? "WDT0.reset" : "WDT1.reset"), index_(index), sched_(s), diag_(d) {
  if (index_ == 0) {
    // Watchdog 0 counts the system clock: a clock change re-times the next time-out.
    sched_.on_clock_change([this] {
      if (running()) {
        // value() must come first, as it needs the old start_time_ and counted_. Started at 1000
        // with 400 ticks gone, the new clock counts the remaining 600.
        start_value_ = value();
        start_time_ = sched_.now();
        counted_ = sched_.cpu_clock();
        schedule();
      }
    });
  }
  reset();
}

void Watchdog::reset() {
  sched_.cancel(timeout_event_);
  timeout_event_ = 0;
  load_ = start_value_ = 0xFFFFFFFF;
  ctl_ = test_ = 0;
  ris_ = locked_ = false;
  start_time_ = sched_.now();
  counted_ = rate();
  write_done_ = 0;
  reset_out.set(false);
  update();
}

const ClockRate &Watchdog::rate() const { return index_ == 0 ? sched_.cpu_clock() : kPiosc; }

uint32_t Watchdog::value() const {
  if (!running()) {
    return start_value_;
  }
  uint64_t ticks = counted_.cycles_floor(sched_.now() - start_time_);
  return uint32_t(start_value_ - ticks);
}

void Watchdog::reload() {
  // This also happens while the counter is stopped, so WDTVALUE then shows the new load;
  // schedule() books nothing until INTEN is set.
  start_value_ = load_;
  start_time_ = sched_.now();
  counted_ = rate();
  schedule();
}

// The counter counts from its value down to 0; reaching 0 is the time-out, and it goes on from
// WDTLOAD.
void Watchdog::schedule() {
  sched_.cancel(timeout_event_);
  timeout_event_ = 0;
  if (!running()) {
    return;
  }
  timeout_event_ = sched_.at(start_time_ + counted_.time(start_value_), [this] { timeout(); });
}

void Watchdog::timeout() {
  // The event that led here is spent, so its id is dropped before reload() reaches schedule(),
  // which cancels the id it finds.
  timeout_event_ = 0;
  if (ris_ && (ctl_ & kResen) != 0) {
    reset_out.set(true); // the second time-out: the board resets the chip (and this model)
    return;
  }
  ris_ = true;
  update();
  reload();
}

void Watchdog::update() {
  // INTTYPE steers one level to one of the two lines and drives the other low, so changing it
  // while an interrupt is pending moves the interrupt across.
  bool level = ris_ && running();
  irq.set(level && (ctl_ & kInttype) == 0);
  nmi.set(level && (ctl_ & kInttype) != 0);
}

uint32_t Watchdog::read(uint32_t off, unsigned size) {
  if (IdRegisters::covers(off) && size == 4) {
    return kIds.read(off);
  }
  if (size != 4) {
    diag_.unimplemented(name(), off, false);
    return 0;
  }
  switch (off) {
  case kLoad:
    return load_;
  case kValue:
    return value();
  case kCtl: {
    bool written = index_ == 0 || sched_.now() >= write_done_;
    return (ctl_ & ~kWrc) | (index_ == 1 && written ? kWrc : 0);
  }
  case kRis:
    return ris_ ? 1 : 0;
  case kMis:
    return ris_ && running() ? 1 : 0;
  case kTest:
    return test_;
  case kLock:
    return locked_ ? 1 : 0;
  case kIcr:
    diag_.warn(name() + ": read of WDTICR, which is write-only (reads 0)");
    return 0;
  }
  diag_.unimplemented(name(), off, false);
  return 0;
}

void Watchdog::write(uint32_t off, uint32_t value, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, true);
    return;
  }
  // Handled ahead of the locked_ check, or the key could never open the registers again. It also
  // returns before the write_done_ timing, so a lock write starts no wait.
  if (off == kLock) {
    locked_ = value != kUnlockKey;
    return;
  }
  if (locked_) {
    diag_.warn(name() +
               ": register write while WDTLOCK is closed: ignored (write 0x1ACCE551 to WDTLOCK first)");
    return;
  }
  if (index_ == 1) {
    if (sched_.now() < write_done_) {
      diag_.warn(name() + ": register written before the previous write completed (WDTCTL.WRC still 0)");
    }
    // An early write is only warned about: it still takes effect below, and the wait starts afresh
    // from it.
    write_done_ = sched_.now() + kWriteSyncTime;
  }
  switch (off) {
  case kLoad:
    load_ = value;
    reload();
    return;
  case kCtl: {
    // Only the step from stopped to running reloads; a later control write must not restart the
    // count.
    bool was = running();
    // INTEN, once set, stays until reset; RESEN and INTTYPE follow the write.
    ctl_ = (ctl_ & kInten) | (value & (kInten | kResen | kInttype));
    if (!was && running()) {
      reload();
    }
    update();
    return;
  }
  case kIcr:
    ris_ = false;
    update();
    reload();
    return;
  case kTest:
    test_ = value & kStall;
    return;
  case kValue:
  case kRis:
  case kMis:
    return; // read-only
  }
  diag_.unimplemented(name(), off, true);
}

} // namespace vboard
