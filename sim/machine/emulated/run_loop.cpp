// The emulated core's run loop: a run starts the emulator at the processor's PC and takes it up
// again after every stop (an interrupt to enter, a fault to raise, a sleep) until the run's end.
#include "machine/emulated/emulated_core.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "machine/board.h"
#include "machine/emulated/thumb.h"
#include "machine/emulated/timing.h"

#include <unicorn/unicorn.h>

namespace vboard {

namespace {

// The address handed to the emulator as "stop here", which it ignores: it stops at its exits
// (debug_points.h).
constexpr uint32_t kUntil = 0x30000000;

// Instructions of the rest of a cut block looked through for a point in it (a translated block
// holds fewer).
constexpr uint32_t kMaxCut = 512;

// WFI and WFE.
bool is_sleep(uint16_t hw) { return hw == 0xBF30 || hw == 0xBF20; }

} // namespace

void EmulatedCore::run(Picos span) {
  if (debug_.breakpoint_at(pc_)) {
    // Off the breakpoint where the processor stands first, or the run would end at once.
    Picos end = board_.sched.now() + span;
    step(span);
    if (run_.debug.kind != DebugStop::Kind::kStep || run_.stopped || board_.sched.now() >= end) {
      return;
    }
    span = end - board_.sched.now();
  }
  go(span);
}

void EmulatedCore::step(Picos limit) { step_range(0, 0, limit); }

void EmulatedCore::step_range(uint32_t first, uint32_t end, Picos limit) {
  if (locked_up()) {
    run_.debug = DebugStop{DebugStop::Kind::kStep, pc_};
    return;
  }
  bool range = end > first;
  step_ = Step{Step::State::kBefore, pc_, cpu_.ipsr(), cpu_.reg(UC_ARM_REG_SP), range ? first : 0,
               range ? end : 0};
  // A single step ends where its instruction does, a range step where the range does (when it
  // runs off its end), unless a branch leaves either first.
  debug_.set_step_exit(range ? end : pc_ + (thumb::is_wide(memory_.halfword(pc_)) ? 4 : 2));
  debug_.pass(pc_); // a breakpoint where the step starts does not stop it
  auto done = [this] {
    step_.state = Step::State::kOff;
    debug_.set_step_exit(std::nullopt);
    debug_.pass(std::nullopt);
  };
  try {
    go(limit);
  } catch (...) {
    done();
    throw;
  }
  done();
}

bool EmulatedCore::run_until(const std::function<bool()> &done, Picos limit) {
  if (done()) {
    run_.stopped = std::exchange(run_.stop_requested, false);
    return true;
  }
  run_.done = &done;
  bool ok = false;
  // `done` is checked at every stop: the latch of a frame is one (Scheduler::defer_after).
  const bool follower_stops = board_.sched.set_follower_stops(true);
  try {
    // Off a breakpoint where the processor stands first (where `done` may come true already).
    if (!debug_.breakpoint_at(pc_) || off_breakpoint(limit)) {
      ok = go(limit);
    }
  } catch (...) {
    board_.sched.set_follower_stops(follower_stops);
    run_.done = nullptr;
    throw;
  }
  board_.sched.set_follower_stops(follower_stops);
  run_.done = nullptr;
  return ok || done();
}

bool EmulatedCore::run_to(uint32_t addr, Picos limit) {
  run_.break_addr = addr & ~1u;
  bool ok = false;
  try {
    ok = go(limit);
  } catch (...) {
    run_.break_addr = 1;
    throw;
  }
  run_.break_addr = 1;
  return ok && pc_ == (addr & ~1u);
}

bool EmulatedCore::run_to_point(const Point &p, Picos limit) {
  if (reached(p)) {
    return true;
  }
  target_ = p;
  count_.instruction_limit = p.instructions;
  if (resume_.addr != 1) {
    // Halted inside a block: the point may lie in the rest of it.
    debug_.set_point_exit(cut_for_target(resume_.addr, instructions(), kMaxCut));
  }
  try {
    if (!debug_.breakpoint_at(pc_) || off_breakpoint(limit)) {
      go(limit);
    }
  } catch (...) {
    aim(std::nullopt);
    throw;
  }
  bool reached = at_target();
  aim(std::nullopt);
  return reached;
}

void EmulatedCore::aim(std::optional<Point> p) {
  target_ = p;
  count_.instruction_limit = p ? p->instructions : UINT64_MAX;
  careful();
  debug_.set_point_exit(std::nullopt);
}

bool EmulatedCore::off_breakpoint(Picos limit) {
  // The next point, with the breakpoint where the processor stands passed (and a run's own aim
  // kept, should it come first).
  Point next{instructions(), entries_ + 1, count_.executed};
  std::optional<Point> was = target_;
  aim(was ? std::min(*was, next) : next);
  debug_.pass(pc_);
  try {
    go(limit);
  } catch (...) {
    debug_.pass(std::nullopt);
    aim(was);
    throw;
  }
  debug_.pass(std::nullopt);
  bool at_next = at_target();
  aim(was);
  if (was && resume_.addr != 1) {
    debug_.set_point_exit(cut_for_target(resume_.addr, instructions(), kMaxCut));
  }
  return at_next && run_.debug.kind == DebugStop::Kind::kNone && !run_.stopped &&
         !(run_.done && (*run_.done)()) && !(was && at_target());
}

std::optional<uint32_t> EmulatedCore::cut_for_target(uint32_t addr, uint64_t done, uint32_t instructions) {
  // The block at `addr`, after `done` instructions, runs `instructions` more: when the point lies
  // inside it, where the emulator is to stop (before the instruction there). The emulator's exits
  // change only while it does not run (its translations go with them).
  // (The point is not reached yet: one named by an exception entry still to come at `done` is,
  // when the block runs, the next instruction's.)
  uint64_t want = std::max(target_->instructions, done + 1);
  if (want - done >= instructions) {
    return std::nullopt;
  }
  uint32_t at = addr;
  for (uint64_t k = want - done; k > 0; --k) {
    at += thumb::is_wide(memory_.halfword(at)) ? 4 : 2;
  }
  return at;
}

bool EmulatedCore::go(Picos limit) {
  if (!image_) {
    throw std::logic_error("emulated core: run before an image was loaded");
  }
  Scheduler &s = board_.sched;
  run_.deadline = s.now() + limit;
  run_.stopped = false;
  run_.debug = DebugStop{};
  if (time_.rate.hz() != s.cpu_hz() || time_.time_at(count_.executed) != s.now()) {
    // The first run, or the board's time moved on without the processor: it goes on from now.
    // Otherwise its time goes on from its cycle count, wherever the last run ended.
    time_ = TimeBase{s.now(), count_.executed, ClockRate(s.cpu_hz())};
  }
  look_.wait = emulated::timing::flash_waits(s.cpu_hz()) ? 1 : 0;
  update_slow_flags();
  bool reached = false;
  try {
    reached = drive();
    sync();
  } catch (...) {
    run_.deadline.reset();
    run_.stop_requested = false;
    throw;
  }
  run_.deadline.reset();
  run_.stopped = std::exchange(run_.stop_requested, false);
  return reached;
}

bool EmulatedCore::drive() {
  for (;;) {
    if (board_.system_reset_pending()) {
      system_reset(); // also out of sleep and lock-up
    }
    if (auto hit = debug_.take_hit()) {
      run_.debug = DebugStop{DebugStop::Kind::kWatchpoint, hit->addr, hit->access};
      return true;
    }
    if (locked_up() || board_.processor_off()) {
      bool done = stay_locked();
      if (board_.system_reset_pending()) {
        continue;
      }
      return done;
    }
    if (target_ && at_target()) {
      return true; // (after a WFI, before the sleep)
    }
    if (run_.asleep && !sleep()) {
      return run_.stop == Stop::kDone || run_.stop == Stop::kPoint;
    }
    switch (execute()) {
    case Stop::kSleep:
      run_.asleep = true;
      break;
    case Stop::kInterrupt: {
      uint64_t before = exceptions_.faults().count(); // the entry itself may fault
      entered(exceptions_.enter(run_.exception, pc_, count_.executed));
      if (caught_fault(before)) {
        return true;
      }
      break;
    }
    case Stop::kFault: {
      emulated::PendingFault f = std::move(*run_.fault);
      run_.fault.reset();
      uint64_t before = exceptions_.faults().count();
      entered(exceptions_.raise(f, pc_, count_.executed));
      if (caught_fault(before)) {
        return true;
      }
      break;
    }
    case Stop::kExit:
      if (exit_ends_run()) {
        return true;
      }
      break; // the end of the step, passed by a handler before the instruction ran
    case Stop::kWatch:
    case Stop::kReset:
      break; // the hit, the reset: taken above
    case Stop::kStepped:
      run_.debug = DebugStop{DebugStop::Kind::kStep, pc_};
      return true;
    case Stop::kRecut:
      debug_.set_point_exit(recut_); // the block holds the point: translated again, to end there
      break;
    case Stop::kPoint:
    case Stop::kDone:
    case Stop::kBreak:
      return true;
    default: // the deadline, a stop request
      return false;
    }
  }
}

bool EmulatedCore::caught_fault(uint64_t faults_before) {
  if (!catch_faults_ || exceptions_.faults().count() == faults_before) {
    return false;
  }
  run_.debug = DebugStop{DebugStop::Kind::kFault, pc_};
  run_.debug.fault = exceptions_.faults().last_kind();
  return true;
}

EmulatedCore::Stop EmulatedCore::execute() {
  run_.stop = Stop::kNone;
  count_.threshold = 0;
  look_.irq_candidate = true;
  careful();
  uc_err err = uc_emu_start(cpu_.engine(), pc_ | 1, kUntil, 0, 0);
  if (run_.error) {
    std::rethrow_exception(std::exchange(run_.error, nullptr));
  }
  if (err == UC_ERR_OK && run_.stop == Stop::kNone && !run_.fault) {
    // The emulator returns on its own at an exit, and after WFI or WFE: the processor sleeps until
    // an interrupt is pending. (An exit right after a WFI is reached once the processor wakes.)
    uint32_t pc = cpu_.reg(UC_ARM_REG_PC) & ~1u;
    const emulated::BlockInfo *last = pc_ != pc ? blocks_.find(pc_) : nullptr;
    bool slept = last != nullptr && pc_ + last->size == pc && is_sleep(memory_.halfword(pc - 2));
    if (debug_.is_exit(pc) && !slept) {
      return at_exit(pc);
    }
    if (is_sleep(memory_.halfword(pc - 2))) {
      finish(pc);
      pc_ = pc;
      return Stop::kSleep;
    }
  }
  if (err != UC_ERR_OK || run_.stop == Stop::kNone) {
    run_.fault = stray_stop(err);
    return Stop::kFault;
  }
  return run_.stop;
}

EmulatedCore::Stop EmulatedCore::at_exit(uint32_t pc) {
  // Either the block that ran last was cut short here (it reached the exit by running on), or the
  // processor branched to the exit and the block there stopped before its first instruction. A cut
  // block goes on from here later: what it ran so far is counted with the rest of it.
  const emulated::BlockInfo *last = pc_ != pc ? blocks_.find(pc_) : nullptr;
  bool cut = last != nullptr && pc_ + last->size == pc && !(last->flags & thumb::kEndsBlock);
  if (cut) {
    resume_ = Resume{pc, count_.pending, count_.pending_instructions, pc_ == resumed_ ? origin_ : pc_};
    count_.pending = 0;
    count_.pending_instructions = 0;
    count_.taken = 0;
  }
  finish(pc);
  resumed_ = 1;
  pc_ = pc;
  return Stop::kExit;
}

bool EmulatedCore::exit_ends_run() {
  if (target_) {
    if (at_target()) {
      return true;
    }
    // Short of the point (one named by an exception entry that did not come): the exit here goes,
    // for one further on in the block when the point lies there. (The emulator is never started
    // at one of its exits.)
    debug_.set_point_exit(resume_.addr != 1 ? cut_for_target(resume_.addr, instructions(), kMaxCut)
                                            : std::nullopt);
  }
  bool running = step_.state == Step::State::kRunning;
  if (running && step_.end == 0) {
    run_.debug = DebugStop{DebugStop::Kind::kStep, pc_};
    return true;
  }
  if (debug_.breakpoint_at(pc_)) {
    // (Also in a handler that runs while a step waits for it, and within a range step.)
    run_.debug = DebugStop{DebugStop::Kind::kBreakpoint, pc_};
    return true;
  }
  if (running && cpu_.ipsr() == step_.ipsr) {
    run_.debug = DebugStop{DebugStop::Kind::kStep, pc_}; // off the end of the range
    return true;
  }
  return false; // the step's exit, passed by a handler
}

emulated::PendingFault EmulatedCore::stray_stop(int err) {
  // The emulator stopped with an error (an invalid instruction, a refused access), or ran into
  // where there is no code.
  pc_ = cpu_.reg(UC_ARM_REG_PC) & ~1u;
  finish(pc_);
  emulated::PendingFault f{FaultKind::kBus, ""};
  if (err == UC_ERR_INSN_INVALID) {
    f = {FaultKind::kUndefined, "undefined instruction"};
  } else if (run_.fault) {
    f = *run_.fault;
  } else if (err == UC_ERR_OK) {
    f.what = "execution reached " + hex32(pc_);
  } else {
    f.what = std::string("memory access refused: ") + uc_strerror(uc_err(err));
  }
  f.addr = run_.fault ? run_.fault->addr : std::nullopt;
  f.what += " near " + hex32(pc_) + " (" + where() + ")";
  return f;
}

void EmulatedCore::entered(std::optional<uint32_t> handler) {
  if (handler) {
    pc_ = *handler;
    ++entries_;
  }
  charge_exceptions();
  if (handler) {
    // An exception that became pending during the entry and preempts the one entered takes the
    // entry over.
    sync();
    if (auto late = exceptions_.late_arrival()) {
      pc_ = *late;
    }
  }
  ff_.touch();
}

bool EmulatedCore::sleep() {
  Scheduler &s = board_.sched;
  ff_.touch();
  for (;;) {
    sync();
    if (board_.nvic.next_to_take(false) != 0 || board_.system_reset_pending()) {
      run_.asleep = false; // the interrupt is taken at once if the masks allow, else execution goes on
      return true;
    }
    if (hook_) {
      hook_();
    }
    if (run_.stop_requested) {
      run_.stop = Stop::kRequested;
      return false;
    }
    if (run_.done && (*run_.done)()) {
      run_.stop = Stop::kDone;
      return false;
    }
    uint64_t dl = time_.count_at(*run_.deadline);
    if (target_ && !(point() < *target_)) {
      dl = std::min(dl, target_->cycles); // a point asleep: at its cycle count
    }
    if (count_.executed >= dl) {
      run_.stop = target_ && at_target() ? Stop::kPoint : Stop::kDeadline;
      return false;
    }
    auto next = s.next_time();
    uint64_t until = next ? std::min(dl, std::max(time_.count_at(*next), count_.executed + 1)) : dl;
    for (emulated::ExecutionObserver *o : profiler_.observers()) {
      o->idle(count_.executed, until - count_.executed);
    }
    count_.slept += until - count_.executed;
    count_.executed = until;
  }
}

bool EmulatedCore::stay_locked() {
  // Nothing executes any more; the rest of the board goes on, the hook seeing every event (a stop
  // request, the pace).
  Scheduler &s = board_.sched;
  while (s.now() < *run_.deadline && !run_.stop_requested && !board_.system_reset_pending()) {
    auto next = s.next_time();
    s.run_until(next && *next < *run_.deadline ? *next : *run_.deadline);
    if (hook_) {
      hook_();
    }
    if (run_.done && (*run_.done)()) {
      return true;
    }
  }
  return false;
}

void EmulatedCore::sync() {
  Scheduler &s = board_.sched;
  Picos t = time_.time_at(count_.executed);
  bool due = t > s.now();
  if (!due) {
    auto next = s.next_time();
    due = next && *next <= t;
  }
  if (due) {
    s.run_until(t);
  }
  if (uint32_t hz = s.cpu_hz(); hz != time_.rate.hz()) {
    // The clock changed (a write to the clock registers): cycles from here on take the new cycle
    // time, and the flash may wait or not. (The block running now keeps the cycles it started with.)
    time_ = TimeBase{time_.time_at(count_.executed), count_.executed, ClockRate(hz)};
    look_.wait = emulated::timing::flash_waits(hz) ? 1 : 0;
  }
}

void EmulatedCore::halt(Stop why) {
  run_.stop = why;
  count_.threshold = 0; // any block hook still to come goes the slow way, and sees the stop
  count_.pending = 0;   // the block whose start stops does not run now
  count_.pending_instructions = 0;
  count_.taken = 0;
  uc_emu_stop(cpu_.engine());
}

} // namespace vboard
