#include "machine/native_core.h"

#include <stdexcept>
#include <utility>

#include "machine/board.h"

namespace vboard {

NativeCore *NativeCore::current_ = nullptr;

NativeCore::NativeCore(Board &board, HostImage image) : board_(board), image_(image) {
  if (current_ != nullptr) {
    throw std::logic_error("only one native core per process");
  }
  current_ = this;
  board_.bus.set_memory(&memory_);
}

NativeCore::~NativeCore() {
  end_foreground();
  board_.bus.set_memory(nullptr);
  current_ = nullptr;
}

void NativeCore::no_core() { throw std::logic_error("firmware touched a register with no native core in place"); }

void NativeCore::reset() {
  end_foreground();
  // The firmware's memory as after power-on: its statics as the image had them.
  if (image_.reload_statics != nullptr) {
    image_.reload_statics();
  }
  primask_ = false;
  faults_.clear();
  fault_depth_ = 0;
}

// ---- Running.

bool NativeCore::run_over() const {
  if (stop_requested_ || (deadline_ && board_.sched.now() >= *deadline_)) {
    return true;
  }
  // The firmware's own foreground is told apart from a test's: a test checks its condition between
  // spins itself.
  return in_foreground_ && done_ != nullptr && (*done_)();
}

void NativeCore::check_end() {
  if (!run_over()) {
    return;
  }
  if (in_foreground_) {
    hand_back(); // the next run goes on from here
  } else {
    throw RunEnded{};
  }
}

void NativeCore::run(Picos span) { drive(nullptr, span); }

bool NativeCore::run_until(const std::function<bool()> &done, Picos limit) { return drive(&done, limit); }

bool NativeCore::drive(const std::function<bool()> *done, Picos limit) {
  if (deadline_) {
    throw std::logic_error("NativeCore: a run is already in progress");
  }
  deadline_ = board_.sched.now() + limit;
  done_ = done;
  stopped_ = false;
  bool ok = false;
  // A condition is checked at every stop: the latch of a frame is one (Scheduler::defer_after).
  const bool follower_stops = board_.sched.set_follower_stops(done != nullptr);
  try {
    if (image_.reset != nullptr && !finished_) {
      for (;;) {
        std::unique_lock lock(mutex_);
        foreground_turn_ = true;
        if (!thread_.joinable()) {
          thread_ = std::thread([this] { foreground_main(); });
        } else {
          turn_changed_.notify_all();
        }
        turn_changed_.wait(lock, [this] { return !foreground_turn_; });
        lock.unlock();
        if (error_) {
          std::rethrow_exception(std::exchange(error_, nullptr));
        }
        if (!std::exchange(restart_, false)) {
          break;
        }
        // A system reset: the board as after it, the firmware's statics as after power-on (the
        // host build cannot keep SRAM as the chip does), and the reset handler again.
        board_.system_reset();
        reset();
      }
      ok = done != nullptr && (*done)();
      if (finished_ && !ok && !run_over()) {
        ok = idle_foreground(done); // the reset handler returned: the processor idles on
      }
    } else {
      ok = idle_foreground(done);
    }
  } catch (...) {
    board_.sched.set_follower_stops(follower_stops);
    deadline_.reset();
    done_ = nullptr;
    stop_requested_ = false;
    throw;
  }
  board_.sched.set_follower_stops(follower_stops);
  stopped_ = stop_requested_;
  stop_requested_ = false;
  deadline_.reset();
  done_ = nullptr;
  return ok;
}

bool NativeCore::idle_foreground(const std::function<bool()> *done) {
  auto holds = [done] { return done != nullptr && (*done)(); };
  bool ok = false;
  try {
    preempt();
    while (!(ok = holds())) {
      spin();
    }
  } catch (const RunEnded &) {
    ok = holds();
  }
  return ok;
}

bool NativeCore::run(const std::function<void()> &foreground, Picos span) {
  if (deadline_) {
    throw std::logic_error("NativeCore: a run is already in progress");
  }
  deadline_ = board_.sched.now() + span;
  stopped_ = false;
  bool returned = true;
  try {
    foreground();
  } catch (const RunEnded &) {
    returned = false;
  } catch (...) {
    deadline_.reset();
    stop_requested_ = false;
    throw;
  }
  stopped_ = stop_requested_;
  stop_requested_ = false;
  deadline_.reset();
  return returned;
}

// ---- The foreground thread.

void NativeCore::foreground_main() {
  {
    std::unique_lock lock(mutex_);
    turn_changed_.wait(lock, [this] { return foreground_turn_; });
  }
  in_foreground_ = true;
  try {
    image_.reset();
  } catch (const Unwind &) {
  } catch (const Restart &) {
    restart_ = true;
  } catch (...) {
    error_ = std::current_exception();
  }
  in_foreground_ = false;
  finished_ = true;
  std::lock_guard lock(mutex_);
  foreground_turn_ = false;
  turn_changed_.notify_all();
}

void NativeCore::hand_back() {
  in_foreground_ = false;
  {
    std::unique_lock lock(mutex_);
    foreground_turn_ = false;
    turn_changed_.notify_all();
    turn_changed_.wait(lock, [this] { return foreground_turn_; });
  }
  in_foreground_ = true;
  if (unwinding_) {
    throw Unwind{};
  }
}

void NativeCore::end_foreground() {
  if (thread_.joinable()) {
    if (!finished_) {
      unwinding_ = true;
      std::unique_lock lock(mutex_);
      foreground_turn_ = true;
      turn_changed_.notify_all();
      turn_changed_.wait(lock, [this] { return !foreground_turn_; });
    }
    thread_.join();
  }
  unwinding_ = false;
  finished_ = false;
  error_ = nullptr;
}

// ---- Preemption points.

void NativeCore::check_system_reset() {
  if (!board_.system_reset_pending()) {
    if (board_.processor_off() && in_foreground_) {
      powered_off();
    }
    return;
  }
  if (in_foreground_) {
    throw Restart{}; // out of the firmware, handlers included, to its reset handler again
  }
  // The caller is the foreground (a test): the board is reset, the caller goes on.
  board_.system_reset();
  primask_ = false;
  faults_.clear();
  fault_depth_ = 0;
}

// The processor without power (the chip hibernates): nothing runs until the wake resets it; the
// board goes on, and the hook sees every event.
void NativeCore::powered_off() {
  for (;;) {
    call_hooks();
    auto t = board_.sched.next_time();
    board_.sched.run_until(t && *t < *deadline_ ? *t : *deadline_);
    if (board_.system_reset_pending()) {
      throw Restart{};
    }
    check_end();
  }
}

void NativeCore::call_hooks() {
  if (hook_) {
    hook_();
  }
  if (pace_hook_) {
    const Scheduler &s = board_.sched;
    if (s.events_run() != paced_ || s.now() >= pace_due_) {
      paced_ = s.events_run();
      pace_due_ = s.now() + kPaceGap;
      pace_hook_();
    }
  }
}

void NativeCore::preempt() {
  Scheduler &s = board_.sched;
  s.run_until(s.now()); // anything due now
  check_system_reset();
  call_hooks();
  take_interrupts();
  check_end();
}

void NativeCore::take_interrupts() {
  while (int e = board_.nvic.next_to_take(primask_)) {
    enter(e);
  }
}

void NativeCore::enter(int e) {
  Nvic &nvic = board_.nvic;
  Handler h = (image_.vectors != nullptr && size_t(e) < image_.vector_count) ? image_.vectors[e] : nullptr;
  nvic.activate(e);
  ++entries_[e];
  if (h == nullptr) {
    nvic.deactivate(e);
    raise_fault(FaultKind::kNoVector,
                "exception " + std::to_string(e) + " taken with no handler in the vector table");
    return;
  }
  h();
  nvic.deactivate(e);
}

void NativeCore::raise_fault(FaultKind kind, const std::string &what, std::optional<uint32_t> addr) {
  int exec = board_.nvic.execution_priority();
  if (primask_) {
    exec = std::min(exec, 0);
  }
  // Inside the hard-fault handler the processor runs at priority -1, whatever the NVIC holds.
  if (fault_depth_ > 0) {
    exec = std::min(exec, -1);
  }
  int target = faults_.raise(kind, what, exec, addr, board_.nvic, board_.scb, board_.diag);
  bool no_handler =
      image_.vectors == nullptr || size_t(target) >= image_.vector_count || image_.vectors[target] == nullptr;
  if (target == 0 || no_handler) {
    lock_up();
  }
  ++fault_depth_;
  board_.nvic.activate(target);
  ++entries_[target];
  image_.vectors[target]();
  board_.nvic.deactivate(target);
  --fault_depth_;
}

void NativeCore::lock_up() {
  // Nothing runs any more until the run ends; the board goes on, and the hook still sees every
  // event (a stop request, the pace).
  for (;;) {
    call_hooks();
    if (!deadline_) {
      throw std::runtime_error("processor locked up: " + fault().value_or(""));
    }
    auto t = board_.sched.next_time();
    board_.sched.run_until(t && *t < *deadline_ ? *t : *deadline_);
    if (in_foreground_) {
      check_system_reset(); // a watchdog brings a locked-up processor back
    }
    check_end();
  }
}

// ---- The seam.

uint32_t NativeCore::bus_read(uint32_t addr, unsigned size) {
  uint32_t v = 0;
  board_.sched.run_until(board_.sched.now() + board_.sched.cycles(kAccessCycles));
  try {
    v = board_.bus.read(addr, size);
  } catch (const BusFault &f) {
    raise_fault(FaultKind::kBus, f.what(), f.addr);
  } catch (const NotModelled &e) {
    throw std::runtime_error(std::string(e.what()) + "; by the host build's access to " + hex32(addr));
  }
  preempt();
  return v;
}

void NativeCore::bus_write(uint32_t addr, uint32_t value, unsigned size) {
  board_.sched.run_until(board_.sched.now() + board_.sched.cycles(kAccessCycles));
  try {
    board_.bus.write(addr, value, size);
  } catch (const BusFault &f) {
    raise_fault(FaultKind::kBus, f.what(), f.addr);
  } catch (const NotModelled &e) {
    throw std::runtime_error(std::string(e.what()) + "; by the host build's access to " + hex32(addr));
  }
  preempt();
}

void NativeCore::spin() {
  Scheduler &s = board_.sched;
  const Picos step = s.now() + s.cycles(1);
  if (!hook_ && !s.due_by(step) && board_.nvic.next_to_take(primask_) == 0 && !board_.system_reset_pending() &&
      !board_.processor_off()) {
    // The preemption point would find nothing to do: nothing falls due in the cycle, no interrupt
    // waits, and no hook asks to see every point. Only the clock moves and the run may end.
    s.advance_to(step);
    check_end();
  } else {
    s.run_until(step);
    preempt();
  }
  for (;;) {
    // Nothing was taken: the loop would only re-read memory that an interrupt must change, so jump
    // straight to the next event.
    if (board_.nvic.next_to_take(primask_) != 0) {
      return;
    }
    auto t = s.next_time();
    if (deadline_ && (!t || *t > *deadline_)) {
      s.run_until(*deadline_);
      check_end();
      continue; // a new run: look again at what comes next
    }
    if (!t) {
      throw std::runtime_error("the firmware spins with nothing scheduled that could ever end the wait");
    }
    s.run_until(*t);
    preempt();
    return;
  }
}

void NativeCore::delay_cycles(uint64_t n) {
  Scheduler &s = board_.sched;
  Picos end = s.now() + s.cycles(n);
  while (s.now() < end) {
    Picos step = end - s.now();
    auto t = s.next_time();
    if (t && *t - s.now() < step) {
      step = *t - s.now();
    }
    if (deadline_ && s.now() + step > *deadline_) {
      s.run_until(*deadline_);
      check_end();
      continue;
    }
    s.run_until(s.now() + step);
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

} // namespace vboard
