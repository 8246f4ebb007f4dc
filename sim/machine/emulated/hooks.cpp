// The emulator's hooks into the emulated core: the start of every translated block (counting,
// events, interrupts, fast-forward, profiling), its traps (exception returns, SVC, faulting
// instructions) and its refused accesses.
#include "machine/emulated/emulated_core.h"

#include <algorithm>
#include <array>
#include <utility>

#include "machine/board.h"
#include "machine/emulated/timing.h"

#include <unicorn/unicorn.h>

namespace vboard {

using emulated::BlockInfo;

void EmulatedCore::on_block(uc_struct *, uint64_t addr64, uint32_t size, void *p) {
  auto *self = static_cast<EmulatedCore *>(p);
  auto addr = uint32_t(addr64);
  Count &c = self->count_;
  // The block before ends here: its cycles, and its branch's when it did not run on into this one.
  c.executed += c.pending + (addr != c.fall ? c.taken : 0);
  c.instructions += c.pending_instructions;
  self->pc_ = addr;
  // The common case, kept small (no call on the way): a block of flash already decoded, nothing
  // left by the block before, no interrupt to look at, no address or count to watch for, nothing
  // due, nothing to check about the block itself.
  if (emulated::in_flash(addr) && !self->look_.any()) {
    const BlockInfo &bi = self->blocks_.flash_entry(addr);
    if (bi.size == size && c.executed < c.threshold && !((bi.flags & self->look_.slow_flags) | bi.marks)) {
      self->start_quick(bi, addr, size);
      return;
    }
  }
  self->attend(addr, size);
}

inline bool EmulatedCore::quick(const BlockInfo &bi, uint32_t addr, uint32_t size) const {
  const Count &c = count_;
  return bi.size == size && c.executed < c.threshold && c.instructions + bi.instructions <= c.instruction_limit &&
         !((bi.flags & look_.slow_flags) | bi.marks) && addr != run_.break_addr &&
         addr != profiler_.watched_return();
}

inline void EmulatedCore::start_quick(const BlockInfo &bi, uint32_t addr, uint32_t size) {
  Count &c = count_;
  ff_.ran();
  unsigned w = look_.wait;
  c.pending = bi.cycles[w];
  c.pending_instructions = bi.instructions;
  c.fall = addr + size;
  c.taken = bi.taken[w];
  if (bi.flags & (thumb::kDivide | thumb::kSystem)) {
    note_block(bi);
  }
}

void EmulatedCore::attend(uint32_t addr, uint32_t size) {
  if (look_.after_divide | look_.after_system) {
    after_block(addr, size); // what the block before leaves for its end, then as below
    return;
  }
  begin(addr, size);
}

inline void EmulatedCore::begin(uint32_t addr, uint32_t size) {
  // The quick path, also after what the block before left was done, unless an interrupt may be
  // taken here.
  if (emulated::in_flash(addr) && !look_.irq_candidate) {
    const BlockInfo &bi = blocks_.flash_entry(addr);
    if (quick(bi, addr, size)) {
      start_quick(bi, addr, size);
      return;
    }
  }
  count_.pending = 0;
  count_.pending_instructions = 0;
  count_.taken = 0;
  block(addr, size);
}

void EmulatedCore::after_block(uint32_t addr, uint32_t size) {
  // A divide's cycles by its quotient, which its register holds now; after a mask or mode
  // instruction whether an interrupt may now be taken (if so, this start takes the slow path).
  charge_divide();
  if (std::exchange(look_.after_system, false)) {
    recompute();
  }
  begin(addr, size);
}

void EmulatedCore::note_block(const BlockInfo &bi) {
  // What a block's end must look at: set for the next block start.
  look_.after_system = (bi.flags & thumb::kSystem) != 0;
  if (bi.flags & thumb::kDivide) {
    look_.after_divide = true;
    quotient_ = bi.quotient;
  }
}

void EmulatedCore::start(const BlockInfo &bi, uint32_t addr, uint32_t size, uint64_t carry,
                         uint64_t carry_instructions) {
  count_.pending = carry + bi.cycles[look_.wait];
  count_.pending_instructions = uint32_t(carry_instructions + bi.instructions);
  count_.fall = addr + size;
  count_.taken = bi.taken[look_.wait];
  resumed_ = 1;
  if (bi.flags & thumb::kDivide) {
    look_.after_divide = true;
    quotient_ = bi.quotient;
  }
}

void EmulatedCore::finish(uint32_t next) {
  // The block now running ended with the processor at `next` (not through the block hook).
  count_.executed += count_.pending + (next != count_.fall ? count_.taken : 0);
  count_.instructions += count_.pending_instructions;
  count_.pending = 0;
  count_.pending_instructions = 0;
  count_.taken = 0;
  charge_divide();
}

void EmulatedCore::charge_divide() {
  // A divide ends early by the size of its quotient, which its register holds now.
  if (!std::exchange(look_.after_divide, false)) {
    return;
  }
  uint8_t q = std::exchange(quotient_, thumb::kNoReg);
  if (q == thumb::kNoReg) {
    return; // the block's divides were costed at the middle of their range
  }
  uint32_t v = cpu_.reg(UC_ARM_REG_R0 + (q & 0xF));
  if (q & thumb::kSignedQuotient) {
    v = int32_t(v) < 0 ? 0u - v : v;
  }
  count_.executed += emulated::timing::divide_cycles(v) - emulated::timing::kDivideMin;
}

void EmulatedCore::charge_exceptions() { count_.executed += exceptions_.take_cycles(); }

void EmulatedCore::block(uint32_t addr, uint32_t size) {
  // (The block before was finished by after_block.)
  if (run_.stop != Stop::kNone) {
    return; // stopping: this block will not run
  }
  BlockInfo &bi = blocks_.decoded(addr, size);
  if (resume_.addr != 1) {
    // The first block of a run: the rest of a block cut short, or the processor was sent elsewhere.
    if (addr == resume_.addr) {
      go_on(bi, addr, size);
      return;
    }
    fold_resume();
  }
  if (debug_.hit_pending()) {
    halt(Stop::kWatch);
    return;
  }
  if (step_.state == Step::State::kRunning && step_ends_at(addr)) {
    halt(Stop::kStepped); // the stepped instruction branched, trapped or returned here
    return;
  }
  if (count_.executed >= count_.threshold) {
    slow_path();
    if (run_.stop != Stop::kNone) {
      return;
    }
  }
  if (addr == run_.break_addr) {
    halt(Stop::kBreak);
    return;
  }
  if (target_) {
    if (at_target()) {
      halt(Stop::kPoint); // before an interrupt is taken here: its entry is the next point
      return;
    }
    if ((recut_ = cut_for_target(addr, count_.instructions, bi.instructions))) {
      halt(Stop::kRecut);
      return;
    }
  }
  look_.after_system = (bi.flags & thumb::kSystem) != 0; // it may change PRIMASK, FAULTMASK or BASEPRI
  if (look_.irq_candidate) {
    if (int e = exceptions_.takeable()) {
      run_.exception = e;
      halt(Stop::kInterrupt);
      return;
    }
    // Pending but held back by a mask or by priority: nothing changes that until an event, a
    // peripheral access, an exception entry or return, or a mask instruction.
    look_.irq_candidate = false;
  }
  if ((bi.flags & thumb::kFloat) && !fpu_usable(bi)) {
    return;
  }
  if (profiler_.at_block(addr, (bi.marks & emulated::kMarkProfiled) != 0, cpu_, count_.executed)) {
    ff_.touch();
  }
  // Fast-forward goes on during a range step (it leaves the run as it would be, only faster), not
  // during a single one.
  bool single = step_.state != Step::State::kOff && (step_.end == 0 || step_.state == Step::State::kBefore);
  if (single) {
    ff_.touch();
  } else if (uint64_t skipped = ff_.at_block(addr, bi, count_.executed, count_.instructions, count_.threshold)) {
    if (target_ && count_.instructions + ff_.jumped_instructions() + bi.instructions > target_->instructions) {
      // The jump would pass the point run to: the passes that end before it, by the loop's
      // instructions per cycle (the jump is worked out again, shorter).
      uint64_t room = target_->instructions - std::min(target_->instructions, count_.instructions + bi.instructions);
      auto cycles = uint64_t((unsigned __int128)room * skipped / ff_.jumped_instructions());
      skipped = ff_.at_block(addr, bi, count_.executed, count_.instructions,
                             std::min(count_.threshold, count_.executed + 1 + cycles));
      if (count_.instructions + ff_.jumped_instructions() + bi.instructions > target_->instructions) {
        ff_.touch(); // (not expected) the passes run one by one
        skipped = 0;
      }
    }
    if (skipped != 0) {
      for (emulated::ExecutionObserver *o : profiler_.observers()) {
        o->idle(count_.executed, skipped);
      }
      count_.executed += skipped;
      count_.instructions += ff_.jumped_instructions();
      profiler_.fast_forwarded(skipped, ff_.jumped_instructions());
    }
  }
  if (step_.state != Step::State::kOff) {
    stepping(addr);
  }
  if (!profiler_.observers().empty()) {
    for (emulated::ExecutionObserver *o : profiler_.observers()) {
      o->block(addr, size, count_.executed);
    }
  }
  start(bi, addr, size);
}

void EmulatedCore::go_on(const BlockInfo &bi, uint32_t addr, uint32_t size) {
  // The rest of a block cut short at an exit runs as the rest of that block: no interrupt, no event
  // and no stop here, its instructions counted from the block's start.
  Resume r = std::exchange(resume_, Resume{});
  if ((bi.flags & thumb::kFloat) && !fpu_usable(bi)) {
    count_.executed += r.carry;
    count_.instructions += r.carry_instructions;
    return;
  }
  start(bi, addr, size, 0, r.carry_instructions);
  // Its cycles are those of the whole block, as if it had not been cut (a load that pipelines
  // behind one before the cut, a divide before it whose quotient is read at the end).
  thumb::Run whole = thumb::decode(
      r.origin, addr + size - r.origin, [this](uint32_t a) { return memory_.halfword(a); },
      emulated::in_flash(r.origin));
  count_.pending = whole.cycles[look_.wait];
  count_.taken = whole.taken[look_.wait];
  resumed_ = addr;
  origin_ = r.origin;
  look_.after_divide = (whole.flags & thumb::kDivide) != 0;
  quotient_ = whole.quotient;
  look_.after_system = look_.after_system || (bi.flags & thumb::kSystem) != 0;
  ff_.touch();
  if (step_.state == Step::State::kBefore) {
    step_.state = Step::State::kRunning;
  }
  if (step_.state != Step::State::kOff) {
    count_.threshold = 0;
  }
}

void EmulatedCore::stepping(uint32_t addr) {
  // The stepped instruction runs once the processor stands at it again in the context it was
  // stepped in (a handler taken first has returned).
  if (step_.state == Step::State::kBefore && addr == step_.pc && cpu_.ipsr() == step_.ipsr &&
      cpu_.reg(UC_ARM_REG_SP) == step_.sp) {
    step_.state = Step::State::kRunning;
  }
  count_.threshold = 0; // every block start of a step takes this path
}

bool EmulatedCore::step_ends_at(uint32_t addr) const {
  // A single step ends at the next block start; a range step at one outside its range, in the
  // context it was started in (handlers run through).
  return step_.end == 0 || (cpu_.ipsr() == step_.ipsr && (addr < step_.first || addr >= step_.end));
}

void EmulatedCore::on_watched(uc_struct *, int type, uint64_t addr, int size, int64_t, void *p) {
  static_cast<EmulatedCore *>(p)->watched(uint32_t(addr), unsigned(size), type == UC_MEM_WRITE);
}

void EmulatedCore::watched(uint32_t addr, unsigned size, bool write) {
  bool first = !debug_.hit_pending();
  if (debug_.accessed(addr, size, write)) {
    if (first) {
      // The emulator tells the access, not the instruction: the access lies in the block now
      // running, and when that runs one instruction, it is the instruction after those of the
      // block that ran before a cut.
      uint64_t n = count_.instructions + 1;
      for (uint32_t a = resumed_ == pc_ ? origin_ : pc_; a < pc_; a += thumb::is_wide(memory_.halfword(a)) ? 4 : 2) {
        ++n;
      }
      Point block{count_.instructions, entries_, count_.executed};
      watch_point_ = WatchPoint{block, Point{n, entries_, count_.executed}, *debug_.pending_hit()};
    }
    count_.threshold = 0; // the run ends at the next block start
  }
}

bool EmulatedCore::fpu_usable(const BlockInfo &bi) {
  if (!board_.scb.fpu_enabled()) {
    run_.fault = emulated::PendingFault{FaultKind::kNoCoprocessor,
                                        "floating-point instruction at " + hex32(bi.first_float) + " (" +
                                            where() + ") while CPACR denies the FPU"};
    halt(Stop::kFault);
    return false;
  }
  if (board_.scb.fp_save_pending()) {
    exceptions_.lazy_save();
    charge_exceptions();
  }
  return true;
}

void EmulatedCore::slow_path() {
  try {
    sync();
    if (run_.error) {
      halt(Stop::kError);
      return;
    }
    if (run_.fault) {
      halt(Stop::kFault);
      return;
    }
    if (board_.system_reset_pending() || board_.processor_off()) {
      halt(Stop::kReset); // carried out (or the power-off waited through) by the run loop
      return;
    }
    uint64_t dl = time_.count_at(*run_.deadline);
    if (count_.executed >= dl) {
      halt(Stop::kDeadline);
      return;
    }
    if (hook_) {
      hook_();
    }
    if (run_.stop_requested) {
      halt(Stop::kRequested);
      return;
    }
    if (run_.done && (*run_.done)()) {
      halt(Stop::kDone);
      return;
    }
    recompute();
    update_slow_flags();
    auto next = board_.sched.next_time();
    count_.threshold = next ? std::min(dl, time_.count_at(*next)) : dl;
    if (count_.threshold <= count_.executed) {
      count_.threshold = count_.executed + 1;
    }
  } catch (...) {
    run_.error = std::current_exception();
    halt(Stop::kError);
  }
}

void EmulatedCore::careful() {
  // The block hook's first look leaves these to its second (quick()).
  look_.careful = run_.break_addr != 1 || count_.instruction_limit != UINT64_MAX || profiler_.watching();
}

void EmulatedCore::recompute() { look_.irq_candidate = board_.nvic.next_to_take(false) != 0; }

void EmulatedCore::update_slow_flags() {
  look_.slow_flags = ff_.enabled() ? thumb::kSpins : 0;
  // Floating-point blocks need a look only while the FPU is closed or a lazy save is pending.
  if (!board_.scb.fpu_enabled() || board_.scb.fp_save_pending()) {
    look_.slow_flags |= thumb::kFloat;
  }
}

void EmulatedCore::on_interrupt(uc_struct *, uint32_t intno, void *p) {
  auto *self = static_cast<EmulatedCore *>(p);
  try {
    self->trap(intno);
  } catch (...) {
    self->run_.error = std::current_exception();
    self->halt(Stop::kError);
  }
}

void EmulatedCore::trap(uint32_t intno) {
  // The trapping instruction ends the block; an exception return's or entry's cycles stand for its
  // branch.
  count_.taken = 0;
  finish(count_.fall);
  static constexpr int kIds[2] = {UC_ARM_REG_PC, UC_ARM_REG_XPSR};
  std::array<uint64_t, 2> now;
  cpu_.read(kIds, now);
  auto pc = uint32_t(now[0]), xpsr = uint32_t(now[1]);
  if (emulated::is_exception_return(intno, pc, xpsr & emulated::kIpsrMask)) {
    // Execution goes on within this run of the emulator, at the interrupted code or a chained
    // handler.
    auto r = exceptions_.exception_return(pc | 1, xpsr, count_.executed);
    charge_exceptions();
    pc_ = r.pc;
    ff_.touch();
    count_.threshold = 0;
    if (r.fault) {
      run_.fault = std::move(r.fault);
      halt(Stop::kFault);
    }
    return;
  }
  pc_ = pc & ~1u;
  if (emulated::is_svc(intno) && exceptions_.preempts(kExcSvcall)) {
    // SVC: a synchronous exception of its own, or a hard fault when it cannot be taken.
    run_.exception = kExcSvcall;
    halt(Stop::kInterrupt);
    return;
  }
  emulated::PendingFault f = emulated::trap_fault(intno, pc);
  std::string fn = where();
  f.what += fn.empty() ? "" : " (" + fn + ")";
  run_.fault = std::move(f);
  halt(Stop::kFault);
}

bool EmulatedCore::on_invalid(uc_struct *, int type, uint64_t addr, int size, int64_t, void *p) {
  auto *self = static_cast<EmulatedCore *>(p);
  const char *what = "access to";
  switch (type) {
  case UC_MEM_READ_UNMAPPED:
    what = "read from unmapped";
    break;
  case UC_MEM_WRITE_UNMAPPED:
    what = "write to unmapped";
    break;
  case UC_MEM_FETCH_UNMAPPED:
    what = "instruction fetch from unmapped";
    break;
  case UC_MEM_WRITE_PROT:
    what = "write to read-only";
    break;
  case UC_MEM_FETCH_PROT:
    what = "instruction fetch from non-executable";
    break;
  default:
    break;
  }
  bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
  self->run_.fault =
      emulated::PendingFault{fetch ? FaultKind::kFetch : FaultKind::kBus,
                             std::string("bus fault: ") + what + " address " + hex32(uint32_t(addr)) + " (" +
                                 std::to_string(size) + " bytes)",
                             uint32_t(addr)};
  return false; // the emulator stops with an error; the core enters the fault
}

} // namespace vboard
