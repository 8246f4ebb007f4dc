#include "machine/emulated/emulated_core.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "machine/board.h"
#include "machine/emulated/thumb.h"

#include <unicorn/unicorn.h>

namespace vboard {

namespace {

// Address regions.
constexpr uint32_t kPeriphBase = 0x40000000, kPeriphSize = 0x00100000;
constexpr uint32_t kPeriphAlias = 0x42000000, kPeriphAliasSize = kPeriphSize * 32;
constexpr uint32_t kRamAlias = 0x22000000, kRamAliasSize = EmulatedCore::kRamSize * 32;
constexpr uint32_t kPpbBase = 0xE0000000, kPpbSize = 0x00100000;
// The address handed to the emulator as "stop here": unmapped and never executed.
constexpr uint32_t kUntil = 0x30000000;

// xPSR, CONTROL, FPCCR bits.
constexpr uint32_t kXpsrThumb = 1u << 24, kXpsrRealigned = 1u << 9, kIpsrMask = 0x1FF;
constexpr uint32_t kControlNpriv = 1, kControlSpsel = 2, kControlFpca = 4;
constexpr uint32_t kFpccrLspact = 1u << 0, kFpccrUser = 1u << 1, kFpccrThread = 1u << 3,
                   kFpccrLspen = 1u << 30, kFpccrAspen = 1u << 31;
constexpr uint32_t kCcrStkalign = 1u << 9;

// Fault status bits (CFSR, HFSR).
constexpr uint32_t kCfsrPreciserr = 1u << 9, kCfsrImpreciserr = 1u << 10, kCfsrStkerr = 1u << 12,
                   kCfsrUndefinstr = 1u << 16, kCfsrInvstate = 1u << 17, kCfsrInvpc = 1u << 18,
                   kCfsrNocp = 1u << 19, kCfsrIbuserr = 1u << 8;
constexpr uint32_t kHfsrVecttbl = 1u << 1, kHfsrForced = 1u << 30, kHfsrDebugevt = 1u << 31;

// Exception numbers.
constexpr int kNmi = 2, kHardFault = 3, kBusFault = 5, kUsageFault = 6, kSvcall = 11;

// The emulator's exception numbers as its interrupt hook reports them.
constexpr uint32_t kExcpUdef = 1, kExcpSwi = 2, kExcpPrefetchAbort = 3, kExcpDataAbort = 4, kExcpBkpt = 7,
                   kExcpExceptionExit = 8, kExcpNocp = 17, kExcpInvstate = 18;

// Registers of an exception frame, in stacking order after R0-R3.
constexpr int kFrameRegs[8] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                               UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};
// The register file a spin loop is compared on.
constexpr int kLoopRegs[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                               UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                               UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                               UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_XPSR};

constexpr uint32_t kBasicFrame = 0x20, kFpFrame = 0x68;

// Blocks that may change what a spinning loop sees.
constexpr uint8_t kImpure = thumb::kStores | thumb::kFloat | thumb::kSystem;

std::string hex(uint32_t v) { return hex32(v); }

} // namespace

// ---- Construction and memory.

EmulatedCore::EmulatedCore(Board &board)
    : board_(board), flash_(kFlashSize, 0xFF), ram_(kRamSize, 0), flash_blocks_(kFlashSize / 2),
      ram_blocks_(kRamSize / 2) {
  uc_engine *uc = nullptr;
  auto check = [](uc_err e, const char *what) {
    if (e != UC_ERR_OK) {
      throw std::runtime_error(std::string("emulated core: ") + what + ": " + uc_strerror(e));
    }
  };
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "uc_open");
  uc_ = uc;
  try {
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4), "Cortex-M4 model");
    check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "flash");
    check(uc_mem_map_ptr(uc, kRamBase, kRamSize, UC_PROT_ALL, ram_.data()), "SRAM");
    regions_ = {Region{this, kPeriphBase, 0, false}, Region{this, kPpbBase, 0, false},
                Region{this, kPeriphAlias, kPeriphBase, true}, Region{this, kRamAlias, kRamBase, true}};
    const uint32_t sizes[4] = {kPeriphSize, kPpbSize, kPeriphAliasSize, kRamAliasSize};
    for (size_t i = 0; i < regions_.size(); ++i) {
      check(uc_mmio_map(uc, regions_[i].base, sizes[i], on_mmio_read, &regions_[i], on_mmio_write,
                        &regions_[i]),
            "peripheral space");
    }
    uc_hook h;
    check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(on_block), this, 1, 0), "block hook");
    check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void *>(on_interrupt), this, 1, 0),
          "interrupt hook");
    check(uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(on_invalid), this, 1, 0),
          "invalid access hook");
  } catch (...) {
    uc_close(uc);
    throw;
  }
  board_.bus.set_memory(this);
}

EmulatedCore::~EmulatedCore() {
  board_.bus.set_memory(&board_.host_memory);
  uc_close(uc_);
}

void EmulatedCore::load(const std::string &elf_path) {
  auto img = std::make_unique<ElfImage>(ElfImage::load(elf_path));
  std::fill(flash_.begin(), flash_.end(), 0xFF); // erased flash
  for (const auto &seg : img->segments()) {
    if (seg.bytes.empty()) {
      continue; // zero-filled data: the reset handler clears it
    }
    if (seg.load_addr < kFlashBase || uint64_t(seg.load_addr) + seg.bytes.size() > kFlashBase + kFlashSize) {
      throw std::runtime_error(elf_path + ": segment at " + hex(seg.load_addr) +
                               " is not stored in flash; only flash keeps its contents at reset");
    }
    std::memcpy(flash_.data() + (seg.load_addr - kFlashBase), seg.bytes.data(), seg.bytes.size());
  }
  image_ = std::move(img);
  uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
  std::fill(flash_blocks_.begin(), flash_blocks_.end(), BlockInfo{});
  std::fill(ram_blocks_.begin(), ram_blocks_.end(), BlockInfo{});
  reset();
}

bool EmulatedCore::contains(uint32_t addr, unsigned size) const {
  uint64_t end = uint64_t(addr) + size;
  return (addr >= kRamBase && end <= uint64_t(kRamBase) + kRamSize) ||
         end <= uint64_t(kFlashBase) + kFlashSize;
}

uint8_t *EmulatedCore::host(uint32_t addr, unsigned size) {
  return const_cast<uint8_t *>(static_cast<const EmulatedCore *>(this)->host(addr, size));
}

const uint8_t *EmulatedCore::host(uint32_t addr, unsigned size) const {
  uint64_t end = uint64_t(addr) + size;
  if (addr >= kRamBase && end <= uint64_t(kRamBase) + kRamSize) {
    return ram_.data() + (addr - kRamBase);
  }
  if (end <= uint64_t(kFlashBase) + kFlashSize) {
    return flash_.data() + (addr - kFlashBase);
  }
  return nullptr;
}

uint32_t EmulatedCore::peek(uint32_t addr, unsigned size) const {
  const uint8_t *p = host(addr, size);
  if (p == nullptr) {
    throw std::out_of_range("emulated core: " + hex(addr) + " is neither flash nor SRAM");
  }
  uint32_t v = 0;
  std::memcpy(&v, p, size);
  return v;
}

void EmulatedCore::poke(uint32_t addr, uint32_t value, unsigned size) {
  uint8_t *p = host(addr, size);
  if (p == nullptr) {
    throw std::out_of_range("emulated core: " + hex(addr) + " is neither flash nor SRAM");
  }
  std::memcpy(p, &value, size);
  dirty_ = true;
  if (addr < kFlashBase + kFlashSize) {
    // Code may have changed: forget what was translated and decoded.
    uc_ctl_remove_cache(uc_, addr & ~1u, addr + size + 4);
    std::fill(flash_blocks_.begin(), flash_blocks_.end(), BlockInfo{});
  }
}

uint32_t EmulatedCore::read(uint32_t addr, unsigned size) { return peek(addr, size); }

void EmulatedCore::write(uint32_t addr, uint32_t value, unsigned size) {
  if (addr < kFlashBase + kFlashSize) {
    board_.diag.warn("bus master write to flash at " + hex(addr) + " ignored");
    return;
  }
  uint8_t *p = host(addr, size);
  std::memcpy(p, &value, size);
  // A spinning loop may be reading what just changed, unless it is known to read elsewhere.
  if (anchor_period_ != 0 && loop_reads_) {
    for (const auto &r : *loop_reads_) {
      if (addr < r.addr + r.size && r.addr < addr + size) {
        dirty_ = true;
        return;
      }
    }
    return;
  }
  dirty_ = true;
}

uint32_t EmulatedCore::mem32(uint32_t addr) const { return peek(addr, 4); }
void EmulatedCore::set_mem32(uint32_t addr, uint32_t v) {
  uint8_t *p = host(addr, 4);
  std::memcpy(p, &v, 4);
}

uint32_t EmulatedCore::word(const std::string &symbol) const { return mem32(image().address_of(symbol)); }

// ---- Registers.

uint32_t EmulatedCore::read_reg(int r) const {
  uint64_t v = 0; // the emulator writes up to 8 bytes for some registers
  uc_reg_read(uc_, r, &v);
  return uint32_t(v);
}

void EmulatedCore::write_reg(int r, uint32_t v) {
  uint64_t w = v;
  uc_reg_write(uc_, r, &w);
}

uint32_t EmulatedCore::ipsr() const { return read_reg(UC_ARM_REG_XPSR) & kIpsrMask; }

std::string EmulatedCore::where() const {
  const ElfImage::Symbol *s = image_ ? image_->function_at(pc_) : nullptr;
  return s ? s->name : "";
}

void EmulatedCore::reset() {
  if (!image_) {
    throw std::logic_error("emulated core: reset before an image was loaded");
  }
  std::fill(ram_.begin(), ram_.end(), 0);
  for (uint32_t a = 0; a < kRamSize; a += 4) {
    std::memcpy(ram_.data() + a, &kRamPaint, 4);
  }
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
    write_reg(r, 0);
  }
  for (int r = UC_ARM_REG_S0; r <= UC_ARM_REG_S31; ++r) {
    write_reg(r, 0);
  }
  write_reg(UC_ARM_REG_FPSCR, 0);
  write_reg(UC_ARM_REG_CONTROL, 0);
  write_reg(UC_ARM_REG_XPSR, kXpsrThumb);
  uint32_t nzcv = read_reg(UC_ARM_REG_APSR_NZCV);
  write_reg(UC_ARM_REG_APSR_NZCV, nzcv); // refreshes the emulator's view of the mode
  write_reg(UC_ARM_REG_PRIMASK, 0);
  write_reg(UC_ARM_REG_BASEPRI, 0);
  write_reg(UC_ARM_REG_FAULTMASK, 0);
  write_reg(UC_ARM_REG_LR, 0xFFFFFFFF);
  write_reg(UC_ARM_REG_PSP, 0);
  write_reg(UC_ARM_REG_MSP, mem32(kFlashBase) & ~3u);
  write_reg(UC_ARM_REG_SP, mem32(kFlashBase) & ~3u);
  pc_ = mem32(kFlashBase + 4) & ~1u;
  frames_.clear();
  watches_.clear();
  watch_ret_ = 1;
  locked_up_ = false;
  fault_.reset();
  pending_fault_.reset();
  pending_fault_addr_.reset();
  pending_ = 0;
  dirty_ = true;
  anchor_ = 1;
}

// ---- Time.

Picos EmulatedCore::time_at(uint64_t count) const {
  uint64_t n = count - count_base_;
  if (ps_per_cycle_ != 0) {
    return time_base_ + Picos(n) * ps_per_cycle_;
  }
  return time_base_ + Picos((static_cast<unsigned __int128>(n) * kPsPerSecond) / hz_);
}

uint64_t EmulatedCore::count_at(Picos t) const {
  if (t <= time_base_) {
    return count_base_;
  }
  Picos d = t - time_base_;
  if (ps_per_cycle_ != 0) {
    return count_base_ + (d + ps_per_cycle_ - 1) / ps_per_cycle_;
  }
  auto x = static_cast<unsigned __int128>(d) * hz_;
  return count_base_ + uint64_t((x + kPsPerSecond - 1) / kPsPerSecond);
}

void EmulatedCore::set_clock(uint32_t hz) {
  if (hz_ != 0) {
    time_base_ = time_at(executed_);
  }
  count_base_ = executed_;
  hz_ = hz;
  // The usual clocks (16 MHz, 80 MHz) have a whole number of picoseconds per cycle.
  ps_per_cycle_ = kPsPerSecond % hz == 0 ? kPsPerSecond / hz : 0;
}

void EmulatedCore::sync() {
  Picos t = time_at(executed_);
  if (t > board_.sched.now() || (board_.sched.next_time() && *board_.sched.next_time() <= t)) {
    board_.sched.run_until(t);
  }
  uint32_t hz = board_.sched.cpu_hz();
  if (hz != hz_) {
    // The clock changed (a write to the clock registers): instructions from here on take the new
    // cycle time.
    set_clock(hz);
  }
}

// ---- Running.

void EmulatedCore::run(Picos span) { go(span); }

bool EmulatedCore::run_until(const std::function<bool()> &done, Picos limit) {
  if (done()) {
    return true;
  }
  done_ = &done;
  bool ok = go(limit);
  done_ = nullptr;
  return ok || done();
}

bool EmulatedCore::run_to(uint32_t addr, Picos limit) {
  break_addr_ = addr & ~1u;
  bool ok = false;
  try {
    ok = go(limit);
  } catch (...) {
    break_addr_ = 1;
    throw;
  }
  break_addr_ = 1;
  return ok && pc_ == (addr & ~1u);
}

void EmulatedCore::halt(Stop why) {
  stop_ = why;
  threshold_ = 0; // any block hook still to come goes the slow way, and sees the stop
  pending_ = 0;   // the block whose start stops does not run now
  uc_emu_stop(uc_);
}

bool EmulatedCore::go(Picos limit) {
  if (!image_) {
    throw std::logic_error("emulated core: run before an image was loaded");
  }
  Scheduler &s = board_.sched;
  deadline_ = s.now() + limit;
  time_base_ = s.now();
  count_base_ = executed_;
  set_clock(s.cpu_hz());
  update_slow_flags();
  bool reached = false;
  for (;;) {
    if (locked_up_) {
      // Nothing executes any more; the rest of the board goes on, the hook seeing every event (a
      // stop request, the pace).
      while (s.now() < *deadline_ && !stop_requested_) {
        auto next = s.next_time();
        s.run_until(next && *next < *deadline_ ? *next : *deadline_);
        if (hook_) {
          hook_();
        }
      }
      break;
    }
    stop_ = Stop::kNone;
    threshold_ = 0;
    irq_candidate_ = true;
    uc_err err = uc_emu_start(uc_, pc_ | 1, kUntil, 0, 0);
    if (error_) {
      auto e = error_;
      error_ = nullptr;
      deadline_.reset();
      std::rethrow_exception(e);
    }
    if (err == UC_ERR_OK && stop_ == Stop::kNone && !pending_fault_) {
      // The emulator returns on its own after WFI or WFE: the processor sleeps until an interrupt
      // is pending.
      uint32_t pc = read_reg(UC_ARM_REG_PC) & ~1u;
      const uint8_t *p = host(pc - 2, 2);
      uint16_t hw = p ? uint16_t(p[0] | (p[1] << 8)) : 0;
      if (hw == 0xBF30 || hw == 0xBF20) {
        executed_ += pending_;
        pending_ = 0;
        pc_ = pc;
        if (!sleep()) {
          reached = stop_ == Stop::kDone;
          break;
        }
        continue;
      }
    }
    if (err != UC_ERR_OK || stop_ == Stop::kNone) {
      executed_ += pending_;
      pending_ = 0;
      pc_ = read_reg(UC_ARM_REG_PC) & ~1u;
      std::string what;
      FaultKind kind = FaultKind::kBus;
      if (err == UC_ERR_INSN_INVALID) {
        kind = FaultKind::kUndefined;
        what = "undefined instruction";
      } else if (pending_fault_) {
        kind = pending_fault_->first;
        what = pending_fault_->second;
      } else if (err == UC_ERR_OK) {
        what = "execution reached " + hex(pc_);
      } else {
        what = std::string("memory access refused: ") + uc_strerror(err);
      }
      auto addr = pending_fault_addr_;
      pending_fault_.reset();
      pending_fault_addr_.reset();
      raise_fault(kind, what + " near " + hex(pc_) + " (" + where() + ")", pc_, addr);
      continue;
    }
    if (stop_ == Stop::kDeadline || stop_ == Stop::kRequested) {
      break;
    }
    if (stop_ == Stop::kDone || stop_ == Stop::kBreak) {
      reached = true;
      break;
    }
    if (stop_ == Stop::kInterrupt) {
      enter(stop_exception_, pc_);
      continue;
    }
    if (stop_ == Stop::kFault) {
      auto f = *pending_fault_;
      auto addr = pending_fault_addr_;
      pending_fault_.reset();
      pending_fault_addr_.reset();
      raise_fault(f.first, f.second, pc_, addr);
      continue;
    }
  }
  sync();
  deadline_.reset();
  stopped_ = stop_requested_;
  stop_requested_ = false;
  return reached;
}

bool EmulatedCore::sleep() {
  Scheduler &s = board_.sched;
  dirty_ = true;
  for (;;) {
    sync();
    if (board_.nvic.next_to_take(false) != 0) {
      return true; // woken: the interrupt is taken at once if the masks allow, else execution goes on
    }
    if (hook_) {
      hook_();
    }
    if (stop_requested_) {
      stop_ = Stop::kRequested;
      return false;
    }
    if (done_ && (*done_)()) {
      stop_ = Stop::kDone;
      return false;
    }
    uint64_t dl = count_at(*deadline_);
    if (executed_ >= dl) {
      stop_ = Stop::kDeadline;
      return false;
    }
    auto next = s.next_time();
    uint64_t until = next ? std::min(dl, std::max(count_at(*next), executed_ + 1)) : dl;
    slept_ += until - executed_;
    executed_ = until;
  }
}

// ---- The block hook: counting, events, interrupts, fast-forward.

void EmulatedCore::on_block(uc_struct *, uint64_t addr64, uint32_t size, void *p) {
  // The common case, kept small: a block of flash already decoded, nothing due, no interrupt to
  // look at, nothing to check about the block itself.
  auto *self = static_cast<EmulatedCore *>(p);
  auto addr = uint32_t(addr64);
  self->executed_ += self->pending_;
  self->pc_ = addr;
  if (addr < kFlashBase + kFlashSize) {
    const BlockInfo &bi = self->flash_blocks_[(addr - kFlashBase) / 2];
    if (bi.size == size && self->executed_ < self->threshold_ &&
        !((bi.flags & self->slow_flags_) | bi.marks) && !self->irq_candidate_ && !self->after_system_ &&
        !self->recording_ && addr != self->break_addr_ && addr != self->watch_ret_) {
      self->dirty_ |= (bi.flags & kImpure) != 0;
      self->pending_ = bi.instructions;
      return;
    }
  }
  self->pending_ = 0;
  self->block(addr, size);
}

EmulatedCore::BlockInfo &EmulatedCore::info(uint32_t addr, uint32_t size) {
  BlockInfo *bi;
  if (addr < kFlashBase + kFlashSize) {
    bi = &flash_blocks_[(addr - kFlashBase) / 2];
  } else if (addr >= kRamBase && addr < kRamBase + kRamSize) {
    bi = &ram_blocks_[(addr - kRamBase) / 2];
  } else {
    bi = &scratch_block_; // code outside flash and SRAM: decoded every time
    bi->size = 0;
  }
  if (bi->size != size) {
    thumb::Run r = thumb::decode(addr, size, [this](uint32_t a) {
      const uint8_t *p = host(a, 2);
      return p ? uint16_t(p[0] | (p[1] << 8)) : uint16_t(0);
    });
    uint8_t marks = bi->marks;
    *bi = BlockInfo{};
    bi->marks = marks;
    bi->size = uint16_t(size);
    bi->instructions = uint16_t(r.instructions);
    bi->flags = r.flags;
    bi->first_float = r.first_float;
  }
  return *bi;
}

void EmulatedCore::block(uint32_t addr, uint32_t size) {
  if (stop_ != Stop::kNone) {
    return; // stopping: this block will not run
  }
  BlockInfo &bi = info(addr, size);
  if (executed_ >= threshold_) {
    slow_path(addr);
    if (stop_ != Stop::kNone) {
      return;
    }
  }
  if (addr == break_addr_) {
    halt(Stop::kBreak);
    return;
  }
  if (after_system_) {
    recompute(); // the block before may have changed PRIMASK, FAULTMASK or BASEPRI
  }
  after_system_ = (bi.flags & thumb::kSystem) != 0;
  if (irq_candidate_) {
    if (int e = takeable()) {
      stop_exception_ = e;
      halt(Stop::kInterrupt);
      return;
    }
    // Pending but held back by a mask or by priority: nothing changes that until an event, a
    // peripheral access, an exception entry or return, or a mask instruction.
    irq_candidate_ = false;
  }
  if (bi.flags & thumb::kFloat) {
    if (!board_.scb.fpu_enabled()) {
      pending_fault_ = {FaultKind::kNoCoprocessor, "floating-point instruction at " + hex(bi.first_float) +
                                                       " (" + where() + ") while CPACR denies the FPU"};
      halt(Stop::kFault);
      return;
    }
    if (board_.scb.fpccr() & kFpccrLspact) {
      lazy_save();
    }
  }
  if (!watches_.empty() && addr == watch_ret_ && read_reg(UC_ARM_REG_SP) == watches_.back().sp) {
    const Watch &w = watches_.back();
    auto &f = stats_.functions[w.function];
    ++f.calls;
    f.instructions += (executed_ - w.start) - (handler_total_ - w.handler_base);
    watches_.pop_back();
    watch_ret_ = watches_.empty() ? 1 : watches_.back().ret;
  }
  if (bi.marks & kMarkProfiled) {
    for (size_t i = 0; i < stats_.functions.size(); ++i) {
      if (addr == stats_.functions[i].addr && frames_.empty()) {
        watches_.push_back(
            {executed_, handler_total_, read_reg(UC_ARM_REG_LR) & ~1u, read_reg(UC_ARM_REG_SP), i});
        watch_ret_ = watches_.back().ret;
        dirty_ = true;
      }
    }
  }
  if (bi.flags & kImpure) {
    dirty_ = true;
  } else if ((bi.flags & thumb::kBackBranch) && fast_forward_ && try_fast_forward(addr, bi)) {
    // jumped, or the anchor of a loop being watched
  } else if (recording_) {
    if (pass_.size() < 32) {
      pass_.emplace_back(addr, size);
    } else {
      recording_ = false;
    }
  }
  pending_ = bi.instructions;
}

void EmulatedCore::slow_path(uint32_t) {
  try {
    sync();
    if (error_) {
      halt(Stop::kError);
      return;
    }
    if (pending_fault_) {
      halt(Stop::kFault);
      return;
    }
    uint64_t dl = count_at(*deadline_);
    if (executed_ >= dl) {
      halt(Stop::kDeadline);
      return;
    }
    if (hook_) {
      hook_();
    }
    if (stop_requested_) {
      halt(Stop::kRequested);
      return;
    }
    if (done_ && (*done_)()) {
      halt(Stop::kDone);
      return;
    }
    recompute();
    update_slow_flags();
    auto next = board_.sched.next_time();
    threshold_ = next ? std::min(dl, count_at(*next)) : dl;
    if (threshold_ <= executed_) {
      threshold_ = executed_ + 1;
    }
  } catch (...) {
    error_ = std::current_exception();
    halt(Stop::kError);
  }
}

void EmulatedCore::update_slow_flags() {
  slow_flags_ = fast_forward_ ? thumb::kBackBranch : 0;
  // Floating-point blocks need a look only while the FPU is closed or a lazy save is pending.
  if (!board_.scb.fpu_enabled() || (board_.scb.fpccr() & kFpccrLspact)) {
    slow_flags_ |= thumb::kFloat;
  }
}

void EmulatedCore::recompute() { irq_candidate_ = board_.nvic.next_to_take(false) != 0; }

int EmulatedCore::takeable() const {
  bool primask = read_reg(UC_ARM_REG_PRIMASK) & 1;
  bool faultmask = read_reg(UC_ARM_REG_FAULTMASK) & 1;
  int e = board_.nvic.next_to_take(primask || faultmask);
  if (e == 0) {
    return 0;
  }
  if (faultmask && e != kNmi) {
    return 0;
  }
  uint32_t basepri = read_reg(UC_ARM_REG_BASEPRI) & 0xE0;
  int p = board_.nvic.priority(e);
  if (basepri != 0 && p >= int(basepri)) {
    return 0;
  }
  return e;
}

bool EmulatedCore::try_fast_forward(uint32_t addr, BlockInfo &bi) {
  if (bi.skip != 0) {
    --bi.skip;
    return false;
  }
  if (anchor_ != addr && recording_ && !dirty_) {
    return false; // another loop inside the pass being watched
  }
  if (anchor_ == addr && !dirty_ && anchor_period_ != 0) {
    // The loop was seen to repeat from this very state, and since then only its own pure blocks and
    // events that touched nothing it reads have run: it is back in that state.
    skip_passes();
    anchor_count_ = executed_;
    return true;
  }
  std::array<uint32_t, 16> regs{};
  uint64_t vals[16] = {};
  void *ptrs[16];
  for (int i = 0; i < 16; ++i) {
    ptrs[i] = &vals[i];
  }
  uc_reg_read_batch(uc_, const_cast<int *>(kLoopRegs), ptrs, 16);
  for (int i = 0; i < 16; ++i) {
    regs[i] = uint32_t(vals[i]);
  }
  bool same = anchor_ == addr && !dirty_ && regs == anchor_regs_;
  anchor_period_ = 0;
  if (same) {
    // A whole pass changed nothing: registers as before, no store, no peripheral access, no
    // exception. Until an event changes what the loop reads, it repeats exactly.
    anchor_period_ = executed_ - anchor_count_;
    bi.misses = 0;
    loop_reads_.reset();
    if (recording_) {
      std::array<uint32_t, 15> r{};
      std::copy_n(regs.begin(), 15, r.begin());
      loop_reads_ = thumb::reads_of_pass(
          pass_, r,
          [this](uint32_t a) {
            const uint8_t *p = host(a, 2);
            return p ? uint16_t(p[0] | (p[1] << 8)) : uint16_t(0);
          },
          [this](uint32_t a) -> std::optional<uint32_t> {
            if (uint64_t(a) + 4 <= kFlashBase + kFlashSize) {
              return mem32(a);
            }
            return std::nullopt;
          });
    }
    recording_ = false;
    skip_passes();
  } else if (anchor_ == addr && !dirty_) {
    // A loop that computes (a delay count, a checksum): look less often.
    bi.misses = uint8_t(std::min(bi.misses + 1, 10));
    bi.skip = uint16_t(1u << bi.misses);
  }
  if (!same) {
    // Watch the next pass from here: its blocks, to work out what it reads once it repeats.
    recording_ = true;
    pass_.clear();
    pass_.emplace_back(addr, bi.size);
  }
  anchor_ = addr;
  anchor_count_ = executed_;
  anchor_regs_ = regs;
  dirty_ = false;
  return true;
}

void EmulatedCore::skip_passes() {
  // Skip whole passes up to the last one that starts before the next event is due (or the run
  // ends), so that the event lands on the very instruction it would have reached pass by pass.
  uint64_t period = anchor_period_;
  if (period == 0 || threshold_ <= executed_) {
    return;
  }
  uint64_t k = (threshold_ - 1 - executed_) / period;
  if (k > 0) {
    executed_ += k * period;
    ++stats_.fast_forwards;
    stats_.fast_forwarded_instructions += k * period;
  }
}

// ---- Exceptions.

void EmulatedCore::enter(int e, uint32_t return_pc) {
  Nvic &nvic = board_.nvic;
  Scb &scb = board_.scb;
  uint32_t xpsr = read_reg(UC_ARM_REG_XPSR);
  uint32_t control = read_reg(UC_ARM_REG_CONTROL);
  bool from_handler = (xpsr & kIpsrMask) != 0;
  bool psp = !from_handler && (control & kControlSpsel);
  // With automatic state preservation off the processor never marks a floating-point context by
  // itself; the emulator does, so its mark counts only while ASPEN is set.
  bool fp = (control & kControlFpca) != 0 && (scb.fpccr() & kFpccrAspen) != 0;
  uint32_t sp = read_reg(UC_ARM_REG_SP);
  uint32_t size = fp ? kFpFrame : kBasicFrame;
  uint32_t frame = sp - size;
  if (board_.bus.find(0xE000ED00) == nullptr || (scb.read(0x14, 4) & kCcrStkalign)) {
    frame &= ~7u;
  }
  bool realigned = frame != sp - size;

  nvic.activate(e);
  ++stats_.entries[e];
  frames_.push_back({e, executed_, 0});
  dirty_ = true;
  threshold_ = 0;

  if (host(frame, size) == nullptr || frame < kRamBase) {
    raise_fault(FaultKind::kStacking,
                "exception " + std::to_string(e) + ": stack at " + hex(sp) + " is outside SRAM", return_pc);
    return;
  }
  uint32_t vals[8];
  for (int i = 0; i < 7; ++i) {
    vals[i] = read_reg(kFrameRegs[i]);
  }
  vals[6] = return_pc & ~1u;
  vals[7] = (xpsr & ~kXpsrRealigned) | (realigned ? kXpsrRealigned : 0);
  for (int i = 0; i < 8; ++i) {
    set_mem32(frame + 4 * i, vals[i]);
  }
  if (fp) {
    uint32_t fpccr = scb.fpccr();
    if (fpccr & kFpccrLspen) {
      // Lazy stacking: room is reserved; the registers are saved only if the handler uses the FPU.
      fpccr |= kFpccrLspact;
      fpccr = (fpccr & ~(kFpccrUser | kFpccrThread)) | (from_handler ? 0 : kFpccrThread) |
              (!from_handler && (control & kControlNpriv) ? kFpccrUser : 0);
      scb.set_fpccr(fpccr);
      scb.set_fpcar(frame + kBasicFrame);
    } else {
      for (int i = 0; i < 16; ++i) {
        set_mem32(frame + kBasicFrame + 4 * i, read_reg(UC_ARM_REG_S0 + i));
      }
      set_mem32(frame + kBasicFrame + 64, read_reg(UC_ARM_REG_FPSCR));
    }
  }

  // Switch to handler mode on the main stack.
  if (psp) {
    write_reg(UC_ARM_REG_PSP, frame);
    write_reg(UC_ARM_REG_CONTROL, control & ~(kControlSpsel | kControlFpca)); // SP is now MSP
  } else {
    write_reg(UC_ARM_REG_SP, frame);
    write_reg(UC_ARM_REG_CONTROL, control & ~(kControlSpsel | kControlFpca));
  }
  write_reg(UC_ARM_REG_XPSR, (xpsr & 0xF80F0000) | kXpsrThumb | uint32_t(e));
  write_reg(UC_ARM_REG_APSR_NZCV, read_reg(UC_ARM_REG_APSR_NZCV));
  uint32_t exc_return = 0xFFFFFFE1 | (fp ? 0 : 0x10) | (from_handler ? 0 : 8) | (psp ? 4 : 0);
  write_reg(UC_ARM_REG_LR, exc_return);

  // The handler's address from the vector table.
  uint32_t slot = scb.vtor() + 4 * uint32_t(e);
  if (host(slot, 4) == nullptr) {
    scb.record_fault(0, kHfsrVecttbl);
    raise_fault(FaultKind::kNoVector,
                "vector table entry of exception " + std::to_string(e) + " at " + hex(slot) +
                    " cannot be read",
                return_pc);
    return;
  }
  uint32_t vector = mem32(slot);
  if ((vector & 1) == 0) {
    raise_fault(FaultKind::kInvalidState,
                "exception " + std::to_string(e) + " taken with no handler in the vector table (entry " +
                    hex(vector) + ")",
                vector);
    return;
  }
  pc_ = vector & ~1u;
}

void EmulatedCore::handler_done() {
  if (frames_.empty()) {
    return;
  }
  Frame f = frames_.back();
  frames_.pop_back();
  uint64_t total = executed_ - f.start;
  stats_.handler_instructions[f.exception] += total - f.nested;
  if (!frames_.empty()) {
    frames_.back().nested += total;
  } else {
    handler_total_ += total;
  }
}

void EmulatedCore::raise_fault(FaultKind kind, const std::string &what, uint32_t return_pc,
                               std::optional<uint32_t> addr) {
  Nvic &nvic = board_.nvic;
  Scb &scb = board_.scb;
  if (!fault_) {
    fault_ = what;
  }
  board_.diag.warn(what);
  int configurable = kUsageFault;
  uint32_t cfsr = 0, hfsr = 0;
  switch (kind) {
  case FaultKind::kBus:
    configurable = kBusFault;
    cfsr = addr ? kCfsrPreciserr : kCfsrImpreciserr;
    break;
  case FaultKind::kFetch:
    configurable = kBusFault;
    cfsr = kCfsrIbuserr;
    addr.reset(); // an instruction fetch leaves BFAR alone
    break;
  case FaultKind::kStacking:
    configurable = kBusFault;
    cfsr = kCfsrStkerr;
    break;
  case FaultKind::kUndefined:
    cfsr = kCfsrUndefinstr;
    break;
  case FaultKind::kNoCoprocessor:
    cfsr = kCfsrNocp;
    break;
  case FaultKind::kInvalidState:
    cfsr = kCfsrInvstate;
    break;
  case FaultKind::kNoVector:
    configurable = 0;
    break;
  case FaultKind::kBreakpoint:
    configurable = 0;
    hfsr = kHfsrDebugevt;
    break;
  case FaultKind::kEscalated: // an SVC that could not be taken
    configurable = 0;
    hfsr = kHfsrForced;
    break;
  }
  int exec = effective_priority();
  int target = kHardFault;
  if (configurable != 0 && nvic.enabled(configurable) && nvic.priority(configurable) < exec &&
      !nvic.active(configurable)) {
    target = configurable;
  } else {
    hfsr |= configurable != 0 ? kHfsrForced : 0;
  }
  if (target == kHardFault && exec <= -1) {
    // A fault while the hard fault (or NMI) is being handled: the processor locks up.
    scb.record_fault(cfsr, hfsr, addr);
    locked_up_ = true;
    board_.diag.warn("processor locked up: " + what);
    return;
  }
  scb.record_fault(cfsr, hfsr, addr);
  enter(target, return_pc);
}

int EmulatedCore::effective_priority() const {
  // The priority the processor runs at: the active exceptions', raised by the masks.
  int exec = board_.nvic.execution_priority();
  if (read_reg(UC_ARM_REG_PRIMASK) & 1) {
    exec = std::min(exec, 0);
  }
  if (read_reg(UC_ARM_REG_FAULTMASK) & 1) {
    exec = std::min(exec, -1);
  }
  uint32_t basepri = read_reg(UC_ARM_REG_BASEPRI) & 0xE0;
  if (basepri != 0) {
    exec = std::min(exec, int(basepri));
  }
  return exec;
}

void EmulatedCore::lazy_save() {
  Scb &scb = board_.scb;
  uint32_t at = scb.fpcar();
  if (host(at, 0x44) != nullptr) {
    for (int i = 0; i < 16; ++i) {
      set_mem32(at + 4 * i, read_reg(UC_ARM_REG_S0 + i));
    }
    set_mem32(at + 64, read_reg(UC_ARM_REG_FPSCR));
  }
  scb.set_fpccr(scb.fpccr() & ~kFpccrLspact);
}

void EmulatedCore::on_interrupt(uc_struct *, uint32_t intno, void *p) {
  auto *self = static_cast<EmulatedCore *>(p);
  try {
    self->executed_ += self->pending_;
    self->pending_ = 0;
    uint32_t pc = self->read_reg(UC_ARM_REG_PC);
    uint32_t ipsr = self->read_reg(UC_ARM_REG_XPSR) & kIpsrMask;
    if ((intno == kExcpExceptionExit || intno == kExcpPrefetchAbort) && pc >= 0xFFFFFFE0 && ipsr != 0) {
      self->exception_return(pc | 1);
      return;
    }
    self->pc_ = pc & ~1u;
    FaultKind kind = FaultKind::kUndefined;
    std::string what;
    switch (intno) {
    case kExcpSwi:
      // SVC: a synchronous exception of its own, or a hard fault when it cannot be taken.
      self->stop_exception_ = kSvcall;
      if (self->board_.nvic.priority(kSvcall) < self->effective_priority()) {
        self->halt(Stop::kInterrupt);
        self->pc_ = pc & ~1u;
        return;
      }
      kind = FaultKind::kEscalated;
      what = "SVC at " + hex(pc - 2) + " while it cannot be taken";
      break;
    case kExcpUdef:
      what = "undefined instruction at " + hex(pc);
      break;
    case kExcpBkpt:
      kind = FaultKind::kBreakpoint;
      what = "breakpoint at " + hex(pc) + " with no debugger attached";
      break;
    case kExcpNocp:
      kind = FaultKind::kNoCoprocessor;
      what = "coprocessor instruction at " + hex(pc);
      break;
    case kExcpInvstate:
      kind = FaultKind::kInvalidState;
      what = "execution in ARM state at " + hex(pc);
      break;
    case kExcpPrefetchAbort:
      kind = FaultKind::kFetch;
      what = "instruction fetch from " + hex(pc);
      break;
    case kExcpDataAbort:
      kind = FaultKind::kBus;
      what = "data access refused near " + hex(pc);
      break;
    default:
      what = "processor exception " + std::to_string(intno) + " at " + hex(pc);
      break;
    }
    std::string fn = self->where();
    self->pending_fault_ = {kind, what + (fn.empty() ? "" : " (" + fn + ")")};
    self->halt(Stop::kFault);
    self->pc_ = pc & ~1u;
  } catch (...) {
    self->error_ = std::current_exception();
    self->halt(Stop::kError);
  }
}

void EmulatedCore::exception_return(uint32_t exc_return) {
  Nvic &nvic = board_.nvic;
  Scb &scb = board_.scb;
  uint32_t xpsr_now = read_reg(UC_ARM_REG_XPSR);
  int e = int(xpsr_now & kIpsrMask);
  uint32_t kind = exc_return & 0x1F;
  if ((exc_return & 0xFFFFFFE0) != 0xFFFFFFE0 || (kind & 0xF) == 0 ||
      ((kind & 0xF) != 1 && (kind & 0xF) != 9 && (kind & 0xF) != 0xD)) {
    scb.record_fault(kCfsrInvpc, kHfsrForced);
    pending_fault_ = {FaultKind::kInvalidState,
                      "exception return with invalid EXC_RETURN " + hex(exc_return)};
    pc_ = exc_return & ~1u;
    halt(Stop::kFault);
    return;
  }
  handler_done();
  nvic.deactivate(e);
  dirty_ = true;
  threshold_ = 0;

  // Tail-chaining: a pending exception that may run now is entered on the same frame.
  if (int next = takeable()) {
    nvic.activate(next);
    ++stats_.entries[next];
    frames_.push_back({next, executed_, 0});
    write_reg(UC_ARM_REG_CONTROL, read_reg(UC_ARM_REG_CONTROL) & ~kControlFpca);
    write_reg(UC_ARM_REG_XPSR, (xpsr_now & ~kIpsrMask) | uint32_t(next));
    write_reg(UC_ARM_REG_APSR_NZCV, read_reg(UC_ARM_REG_APSR_NZCV));
    write_reg(UC_ARM_REG_LR, exc_return);
    uint32_t slot = scb.vtor() + 4 * uint32_t(next);
    uint32_t vector = host(slot, 4) ? mem32(slot) : 0;
    if ((vector & 1) == 0) {
      pending_fault_ = {FaultKind::kInvalidState, "exception " + std::to_string(next) +
                                                      " taken with no handler in the vector table (entry " +
                                                      hex(vector) + ")"};
      pc_ = vector & ~1u;
      halt(Stop::kFault);
      return;
    }
    pc_ = vector & ~1u;
    write_reg(UC_ARM_REG_PC, vector | 1);
    return;
  }

  bool to_thread = exc_return & 8;
  bool use_psp = exc_return & 4;
  bool fp = !(exc_return & 0x10);
  uint32_t sp = read_reg(use_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP);
  uint32_t size = fp ? kFpFrame : kBasicFrame;
  if (host(sp, size) == nullptr || sp < kRamBase) {
    pending_fault_ = {FaultKind::kBus, "exception return: frame at " + hex(sp) + " is outside SRAM"};
    pc_ = exc_return & ~1u;
    halt(Stop::kFault);
    return;
  }
  uint32_t vals[8];
  for (int i = 0; i < 8; ++i) {
    vals[i] = mem32(sp + 4 * i);
  }
  if (fp) {
    uint32_t fpccr = scb.fpccr();
    if (fpccr & kFpccrLspact) {
      scb.set_fpccr(fpccr & ~kFpccrLspact); // never saved, so the registers are still the owner's
    } else {
      for (int i = 0; i < 16; ++i) {
        write_reg(UC_ARM_REG_S0 + i, mem32(sp + kBasicFrame + 4 * i));
      }
      write_reg(UC_ARM_REG_FPSCR, mem32(sp + kBasicFrame + 64));
    }
  }
  uint32_t new_sp = sp + size + ((vals[7] & kXpsrRealigned) ? 4 : 0);
  for (int i = 0; i < 6; ++i) {
    write_reg(kFrameRegs[i], vals[i]);
  }
  write_reg(UC_ARM_REG_XPSR_NZCVQG, vals[7] & ~kXpsrRealigned);
  uint32_t control = read_reg(UC_ARM_REG_CONTROL) & ~(kControlSpsel | kControlFpca);
  control |= (fp ? kControlFpca : 0) | (to_thread && use_psp ? kControlSpsel : 0);
  write_reg(UC_ARM_REG_CONTROL, control);
  write_reg(use_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, new_sp);
  write_reg(UC_ARM_REG_APSR_NZCV, read_reg(UC_ARM_REG_APSR_NZCV));
  pc_ = vals[6] & ~1u;
  write_reg(UC_ARM_REG_PC, vals[6] | 1);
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
  self->pending_fault_ = {fetch ? FaultKind::kFetch : FaultKind::kBus,
                          std::string("bus fault: ") + what + " address " + hex(uint32_t(addr)) + " (" +
                              std::to_string(size) + " bytes)"};
  self->pending_fault_addr_ = uint32_t(addr);
  return false; // the emulator stops with an error; the core enters the fault
}

// ---- Peripheral and system-control space.

uint64_t EmulatedCore::on_mmio_read(uc_struct *, uint64_t offset, unsigned size, void *p) {
  const Region &r = *static_cast<const Region *>(p);
  return r.core->mmio_read(r, uint32_t(offset), size);
}

void EmulatedCore::on_mmio_write(uc_struct *, uint64_t offset, unsigned size, uint64_t value, void *p) {
  const Region &r = *static_cast<const Region *>(p);
  r.core->mmio_write(r, uint32_t(offset), uint32_t(value), size);
}

void EmulatedCore::bus_fault(const BusFault &f) {
  if (pending_fault_) {
    return;
  }
  // A read that faults is precise (its address is known); a write goes through the write buffer and
  // is imprecise. Either way the core takes the fault at the next block.
  pending_fault_ = {FaultKind::kBus, std::string(f.what()) + " (" + where() + ")"};
  if (!f.is_write) {
    pending_fault_addr_ = f.addr;
  }
}

uint32_t EmulatedCore::bus_read(uint32_t addr, unsigned size) {
  sync(); // the access happens now: what fell due before it has happened
  uint32_t v = 0;
  try {
    v = board_.bus.read(addr, size);
  } catch (const BusFault &f) {
    bus_fault(f);
  }
  sync(); // the clock registers may have changed the cycle time
  return v;
}

void EmulatedCore::bus_write(uint32_t addr, uint32_t value, unsigned size) {
  sync();
  try {
    board_.bus.write(addr, value, size);
  } catch (const BusFault &f) {
    bus_fault(f);
  }
  sync();
}

uint32_t EmulatedCore::mmio_read(const Region &r, uint32_t offset, unsigned size) {
  uint32_t v = 0;
  try {
    dirty_ = true;
    threshold_ = 0; // events may have been scheduled or lines raised: look at the next block
    if (!r.bitband) {
      return bus_read(r.base + offset, size);
    }
    // Bit-band alias: each word stands for one bit of the aliased region.
    uint32_t byte = r.target + offset / 32, bit = (offset / 4) % 8;
    uint32_t word_addr = byte & ~3u, shift = (byte & 3) * 8 + bit;
    uint32_t w = r.target == kRamBase ? mem32(word_addr) : bus_read(word_addr, 4);
    v = (w >> shift) & 1;
  } catch (...) {
    error_ = std::current_exception();
  }
  return v;
}

void EmulatedCore::mmio_write(const Region &r, uint32_t offset, uint32_t value, unsigned size) {
  try {
    dirty_ = true;
    threshold_ = 0;
    if (!r.bitband) {
      bus_write(r.base + offset, value, size);
      return;
    }
    uint32_t byte = r.target + offset / 32, bit = (offset / 4) % 8;
    uint32_t word_addr = byte & ~3u, shift = (byte & 3) * 8 + bit;
    if (r.target == kRamBase) {
      uint32_t w = mem32(word_addr);
      set_mem32(word_addr, (w & ~(1u << shift)) | ((value & 1) << shift));
    } else {
      uint32_t w = bus_read(word_addr, 4);
      bus_write(word_addr, (w & ~(1u << shift)) | ((value & 1) << shift), 4);
    }
  } catch (...) {
    error_ = std::current_exception();
  }
}

// ---- Statistics.

void EmulatedCore::profile(const std::string &name) {
  uint32_t addr = image().address_of(name);
  if (addr >= kFlashBase + kFlashSize) {
    throw std::invalid_argument("emulated core: " + name + " is not in flash");
  }
  stats_.functions.push_back({name, addr, 0, 0});
  flash_blocks_[(addr - kFlashBase) / 2].marks |= kMarkProfiled;
}

void EmulatedCore::clear_stats() {
  for (auto &f : stats_.functions) {
    f.calls = f.instructions = 0;
  }
  auto functions = std::move(stats_.functions);
  stats_ = Stats{};
  stats_.functions = std::move(functions);
  watches_.clear();
  watch_ret_ = 1;
  // Exceptions in progress count from now.
  for (auto &f : frames_) {
    f.start = executed_;
    f.nested = 0;
  }
}

uint32_t EmulatedCore::deepest_stack() const {
  uint32_t top = mem32(kFlashBase);
  uint32_t bottom = kRamBase;
  if (auto s = image_->symbol("_ebss")) {
    bottom = s->value;
  }
  if (top <= bottom || top > kRamBase + kRamSize) {
    return 0;
  }
  for (uint32_t a = (bottom + 3) & ~3u; a < top; a += 4) {
    if (mem32(a) != kRamPaint) {
      return top - a;
    }
  }
  return 0;
}

std::string EmulatedCore::report() const {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "instructions: %" PRIu64 "\n", instructions());
  out += line;
  out += "interrupt handlers (instructions per entry):\n";
  for (int e = 1; e < kExceptions; ++e) {
    if (stats_.entries[e] == 0) {
      continue;
    }
    uint32_t vector = mem32(board_.scb.vtor() + 4 * uint32_t(e));
    const ElfImage::Symbol *s = image_->function_starting_at(vector);
    std::snprintf(line, sizeof line, "  %-24s exception %3d: %10" PRIu64 " entries, %8.1f per entry\n",
                  s ? s->name.c_str() : "?", e, stats_.entries[e],
                  double(stats_.handler_instructions[e]) / double(stats_.entries[e]));
    out += line;
  }
  for (const auto &f : stats_.functions) {
    std::snprintf(line, sizeof line, "%s: %" PRIu64 " calls, %.1f instructions per call\n", f.name.c_str(),
                  f.calls, f.calls ? double(f.instructions) / double(f.calls) : 0.0);
    out += line;
  }
  std::snprintf(line, sizeof line, "deepest stack: %u bytes\n", deepest_stack());
  out += line;
  return out;
}


} // namespace vboard
