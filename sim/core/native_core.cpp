/*
 * Runs firmware code on the host's own thread while virtual time moves only through the board's
 * scheduler. Register accesses, spins and delays advance that time and then reach preempt(), which
 * runs due events, calls the hook, enters pending handlers and throws DeadlineReached once the
 * run's time is up. run() and run_until() set the deadline, catch that exception and clear the
 * deadline again.
 */
#include "core/native_core.h"

#include <cstdint>
#include <stdexcept>

#include "core/board.h"
#include "driverlib/cpu.h"
#include "driverlib/hw_types.h"

namespace vboard {

void NativeCore::set_vectors(const Handler *table, size_t entries) {
  vectors_ = table;
  vector_count_ = entries;
}

void NativeCore::check_deadline() {
  if (deadline_ && board_.sched.now() >= *deadline_) {
    throw DeadlineReached{};
  }
}

// The deadline is tested last, so an interrupt raised by an event due exactly at the deadline
// still has its handler entered before the run is unwound.
void NativeCore::preempt() {
  Scheduler &s = board_.sched;
  s.run_until(s.now()); // anything due now
  if (hook_) {
    hook_();
  }
  take_interrupts();
  check_deadline();
}

void NativeCore::take_interrupts() {
  // Asked afresh after each handler, since a handler can change what is pending.
  while (int e = board_.nvic.next_to_take(primask_)) {
    enter(e);
  }
}

void NativeCore::enter(int e) {
  Nvic &nvic = board_.nvic;
  // An exception number beyond the table counts as a missing handler, just like a null entry.
  Handler h = (vectors_ != nullptr && size_t(e) < vector_count_) ? vectors_[e] : nullptr;
  nvic.activate(e);
  ++entries_[e];
  if (h == nullptr) {
    nvic.deactivate(e);
    raise_fault("exception " + std::to_string(e) + " taken with no handler in the vector table");
    return;
  }
  // Handlers nest on the host stack: a register access inside h() reaches preempt() again, and an
  // exception that may be taken there runs before h() goes on.
  h();
  nvic.deactivate(e);
}

void NativeCore::raise_fault(const std::string &what) {
  if (!fault_) {
    fault_ = what;
  }
  board_.diag.warn(what);
  if (fault_depth_ > 0 || vectors_ == nullptr || vector_count_ <= 3 || vectors_[3] == nullptr) {
    // A fault inside the fault handler locks the processor up: nothing runs until the deadline.
    // The board goes on, and the hook still sees every event (a stop request, the pace).
    for (;;) {
      if (hook_) {
        hook_();
      }
      auto t = board_.sched.next_time();
      // Only the deadline ends this loop, so without one it would never stop.
      if (!deadline_) {
        throw std::runtime_error("processor locked up: " + what);
      }
      board_.sched.run_until(t && *t < *deadline_ ? *t : *deadline_);
      check_deadline();
    }
  }
  // The configurable faults are not enabled by this firmware: every fault escalates to the hard
  // fault, whose handler the processor enters at once (priority -1).
  ++fault_depth_;
  board_.nvic.activate(3);
  ++entries_[3];
  vectors_[3]();
  board_.nvic.deactivate(3);
  --fault_depth_;
}

uint32_t NativeCore::bus_read(uint32_t addr, unsigned size) {
  uint32_t v = 0;
  // Time is charged before the access, so events falling within those cycles have already changed
  // the model when it is read. At 16 MHz two cycles are 125 ns. After a fault whose handler
  // returns, the read yields 0.
  board_.sched.run_until(board_.sched.now() + board_.sched.cycles(kAccessCycles));
  try {
    v = board_.bus.read(addr, size);
  } catch (const BusFault &f) {
    board_.scb.record_fault(0x0400 /* IMPRECISERR */, 0x40000000 /* FORCED */, f.addr);
    raise_fault(f.what());
  }
  preempt();
  return v;
}

void NativeCore::bus_write(uint32_t addr, uint32_t value, unsigned size) {
  board_.sched.run_until(board_.sched.now() + board_.sched.cycles(kAccessCycles));
  try {
    board_.bus.write(addr, value, size);
  } catch (const BusFault &f) {
    board_.scb.record_fault(0x0400, 0x40000000, f.addr);
    raise_fault(f.what());
  }
  preempt();
}

void NativeCore::spin() {
  Scheduler &s = board_.sched;
  s.run_until(s.now() + s.cycles(1));
  preempt();
  // Nothing was taken: the loop would only re-read memory that an interrupt must change, so jump
  // straight to the next event.
  if (board_.nvic.next_to_take(primask_) != 0) {
    return;
  }
  auto t = s.next_time();
  if (deadline_ && (!t || *t > *deadline_)) {
    s.run_until(*deadline_);
    // The clock now stands at the deadline, so this throws; past this block an empty queue means
    // that no deadline is set either.
    check_deadline();
  }
  if (!t) {
    throw std::runtime_error("the firmware spins with nothing scheduled that could ever end the wait");
  }
  s.run_until(*t);
  preempt();
}

void NativeCore::delay_cycles(uint64_t n) {
  Scheduler &s = board_.sched;
  Picos remaining = s.cycles(n);
  while (remaining > 0) {
    Picos step = remaining;
    auto t = s.next_time();
    // The delay is cut at each event so that interrupts are taken in the middle of it. With
    // 1,000,000 ps to wait and an event 400,000 ps away, the steps are 400,000 and 600,000. Time
    // spent in handlers is not taken off the remainder, so it lengthens the delay.
    if (t && *t - s.now() < step) {
      step = *t - s.now();
    }
    if (deadline_ && s.now() + step > *deadline_) {
      s.run_until(*deadline_);
      check_deadline();
    }
    s.run_until(s.now() + step);
    remaining -= step;
    preempt();
  }
}

uint32_t NativeCore::cpsid() {
  uint32_t was = primask_ ? 1 : 0;
  primask_ = true;
  return was;
}

uint32_t NativeCore::cpsie() {
  uint32_t was = primask_ ? 1 : 0;
  primask_ = false;
  preempt(); // an interrupt that waited for the mask is taken right after cpsie
  return was;
}

bool NativeCore::run(const std::function<void()> &foreground, Picos span) {
  // A set deadline doubles as the mark of a run in progress, which is why every way out below
  // resets it.
  if (deadline_) {
    throw std::logic_error("NativeCore::run: a run is already in progress");
  }
  deadline_ = board_.sched.now() + span;
  try {
    foreground();
  } catch (const DeadlineReached &) {
    deadline_.reset();
    return false;
  } catch (...) {
    deadline_.reset();
    throw;
  }
  deadline_.reset();
  return true;
}

bool NativeCore::run_until(const std::function<bool()> &done, Picos limit) {
  if (deadline_) {
    throw std::logic_error("NativeCore::run_until: a run is already in progress");
  }
  deadline_ = board_.sched.now() + limit;
  bool ok = false;
  try {
    preempt();
    while (!(ok = done())) {
      spin();
    }
  } catch (const DeadlineReached &) {
    // Asked once more, because an event or handler at the deadline may just have made the
    // condition true.
    ok = done();
  } catch (...) {
    deadline_.reset();
    throw;
  }
  deadline_.reset();
  return ok;
}

} // namespace vboard

// ---- The seam the firmware's host build calls.

namespace vboard::seam {

uint32_t read(uint32_t addr, unsigned size) { return Board::current().core.bus_read(addr, size); }

void write(uint32_t addr, uint32_t value, unsigned size) {
  Board::current().core.bus_write(addr, value, size);
}

uint32_t address_of(const volatile void *p) {
  auto v = reinterpret_cast<uintptr_t>(p);
  // The firmware keeps addresses in 32 bits, so a higher one is refused rather than cut short.
  if (v > 0xFFFFFFFFu) {
    throw std::logic_error("firmware object above 4 GiB: host binaries must be linked non-PIE");
  }
  return static_cast<uint32_t>(v);
}

} // namespace vboard::seam

uint32_t CPUcpsid(void) { return vboard::Board::current().core.cpsid(); }
uint32_t CPUcpsie(void) { return vboard::Board::current().core.cpsie(); }
uint32_t CPUprimask(void) { return vboard::Board::current().core.primask() ? 1 : 0; }
// Returns after at most one jump to an event, whether or not an interrupt was taken, so the caller
// must test its condition again.
void CPUwfi(void) { vboard::Board::current().core.spin(); }
void CPUSpin(void) { vboard::Board::current().core.spin(); }
void CPUCycles(uint32_t ulCycles) { vboard::Board::current().core.delay_cycles(ulCycles); }
