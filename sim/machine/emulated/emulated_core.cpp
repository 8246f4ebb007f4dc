#include "machine/emulated/emulated_core.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "machine/board.h"

#include <unicorn/unicorn.h>

namespace vboard {

using emulated::kFlashBase;
using emulated::kFlashSize;

EmulatedCore::EmulatedCore(Board &board)
    : board_(board), memory_(board.diag, *this),
      debug_(cpu_.engine(), reinterpret_cast<emulated::DebugPoints::MemoryHook>(on_watched), this),
      blocks_(memory_), ff_(cpu_, memory_),
      // NOLINTNEXTLINE(bugprone-throw-keyword-missing): the exception model, not a thrown object
      exceptions_(cpu_, memory_, board, profiler_) {
  uc_engine *uc = cpu_.engine();
  memory_.map_into(uc);
  uc_hook h;
  emulated::check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(on_block), this, 1, 0),
                  "block hook");
  emulated::check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void *>(on_interrupt), this, 1, 0),
                  "interrupt hook");
  emulated::check(uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(on_invalid), this, 1, 0),
                  "invalid access hook");
  board_.bus.set_memory(&memory_);
  board_.flash.attach(this);
  blocks_.on_ram_code([this](uint32_t pages) { memory_.keep_stores_plain(cpu_, pages); });
}

EmulatedCore::~EmulatedCore() {
  board_.flash.attach(nullptr);
  board_.bus.set_memory(nullptr);
}

void EmulatedCore::load(const std::string &elf_path, const std::function<bool()> &stop) {
  auto img = std::make_unique<ElfImage>(ElfImage::load(elf_path, stop));
  memory_.load_flash(*img);
  image_ = std::move(img);
  blocks_.forget_all();
  reset();
}

void EmulatedCore::add_observer(emulated::ExecutionObserver *observer) {
  profiler_.add_observer(observer);
  blocks_.mark_all(emulated::kMarkObserved);
}

void EmulatedCore::reset() {
  if (!image_) {
    throw std::logic_error("emulated core: reset before an image was loaded");
  }
  fold_resume();
  step_ = Step{};
  memory_.power_on_ram();
  cpu_.reset(memory_.word(kFlashBase) & ~3u);
  pc_ = memory_.word(kFlashBase + 4) & ~1u;
  profiler_.reset();
  exceptions_.reset();
  ff_.reset();
  run_.fault.reset();
  run_.asleep = false;
  count_.pending = 0;
  count_.pending_instructions = 0;
  count_.taken = 0;
  look_.after_divide = false;
  next_plain_stores_ = 0;
}

void EmulatedCore::system_reset() {
  board_.system_reset();
  fold_resume();
  step_ = Step{};
  cpu_.reset(memory_.word(kFlashBase) & ~3u);
  pc_ = memory_.word(kFlashBase + 4) & ~1u;
  profiler_.reset(); // no handler or profiled call in progress; the counts go on
  exceptions_.reset();
  ff_.reset();
  run_.fault.reset();
  run_.asleep = false;
  count_.pending = 0;
}

void EmulatedCore::stop() {
  run_.stop_requested = true;
  count_.threshold = 0; // the next block start takes the slow path, which sees the request
}

void EmulatedCore::set_fast_forward(bool on) {
  ff_.set_enabled(on);
  update_slow_flags();
}

std::string EmulatedCore::where() const {
  const ElfImage::Symbol *s = image_ ? image_->function_at(pc_) : nullptr;
  return s ? s->name : "";
}

void EmulatedCore::fold_resume() {
  // The block that was cut short will not go on where it was cut: what its first part ran counts
  // as run now.
  Resume r = std::exchange(resume_, Resume{});
  count_.executed += r.carry;
  count_.instructions += r.carry_instructions;
}

// ---- What a debugger needs.

bool EmulatedCore::add_watchpoint(uint32_t addr, uint32_t len, emulated::Access access) {
  using namespace emulated;
  bool sram = within(addr, len, kRamBase, kRamSize);
  if (!sram && !within(addr, len, kPeriphBase, kPeriphSize) && !within(addr, len, kPpbBase, kPpbSize)) {
    return false;
  }
  return debug_.add_watchpoint(addr, len, access, sram);
}

void EmulatedCore::set_reg(emulated::Reg r, uint64_t value) {
  ff_.touch();
  if (r == emulated::Reg::kPc) {
    if ((uint32_t(value) & ~1u) != pc_) {
      fold_resume();
    }
    pc_ = uint32_t(value) & ~1u;
    run_.asleep = false; // a processor sent elsewhere is not waiting for an interrupt there
    return;
  }
  cpu_.set_reg(r, value);
}

void EmulatedCore::read_memory(uint32_t addr, std::span<uint8_t> out) const {
  if (out.empty()) {
    return;
  }
  const uint8_t *p = out.size() <= kFlashSize ? memory_.host(addr, unsigned(out.size())) : nullptr;
  if (p == nullptr) {
    throw std::out_of_range("emulated core: " + hex32(addr) + " is neither flash nor SRAM");
  }
  std::memcpy(out.data(), p, out.size());
}

void EmulatedCore::write_memory(uint32_t addr, std::span<const uint8_t> bytes) {
  if (bytes.empty()) {
    return;
  }
  uint8_t *p = bytes.size() <= kFlashSize ? memory_.host(addr, unsigned(bytes.size())) : nullptr;
  if (p == nullptr) {
    throw std::out_of_range("emulated core: " + hex32(addr) + " is neither flash nor SRAM");
  }
  std::memcpy(p, bytes.data(), bytes.size());
  code_changed(addr, uint32_t(bytes.size()));
}

std::span<uint8_t> EmulatedCore::flash_bytes() {
  return {memory_.host(emulated::kFlashBase, emulated::kFlashSize), emulated::kFlashSize};
}

void EmulatedCore::code_changed(uint32_t addr, uint32_t len) {
  ff_.code_changed();
  // Code may have changed: the emulator's translations and what the core knows of the blocks go.
  uc_ctl_remove_cache(cpu_.engine(), addr & ~1u, uint64_t(addr) + len + 4);
  if (emulated::in_flash(addr)) {
    blocks_.forget_flash();
    for (const auto &f : profiler_.stats().functions) {
      blocks_.mark(f.addr, emulated::kMarkProfiled);
    }
  } else {
    blocks_.forget_ram();
  }
}

void EmulatedCore::poke(uint32_t addr, uint32_t value, unsigned size) {
  memory_.poke(addr, value, size);
  ff_.code_changed();
  if (emulated::in_flash(addr)) {
    blocks_.forget_flash(); // code may have changed
  }
}

void EmulatedCore::profile(const std::string &name) {
  uint32_t addr = image().address_of(name);
  if (!emulated::in_flash(addr)) {
    throw std::invalid_argument("emulated core: " + name + " is not in flash");
  }
  profiler_.add_function(name, addr);
  blocks_.mark(addr, emulated::kMarkProfiled);
}

std::string EmulatedCore::report() const {
  return profiler_.report(instructions(), cycles(), deepest_stack(), board_.scb.vtor(), memory_, *image_);
}

// ---- Peripheral and system space: the board's bus, at the instant of the access.

void EmulatedCore::device_access() {
  // Now and then, SRAM's stores off the emulator's checked path again (the emulator takes the mark
  // off a page whenever it refills its translation entry, which is rare).
  constexpr uint64_t kPlainStoresPeriod = 8'000'000;
  if (count_.executed >= next_plain_stores_) {
    memory_.keep_stores_plain(cpu_, blocks_.ram_code_pages());
    next_plain_stores_ = count_.executed + kPlainStoresPeriod;
  }
  ff_.touch();
  count_.threshold = 0; // events may have been scheduled or lines raised: look at the next block
}

uint32_t EmulatedCore::device_read(uint32_t addr, unsigned size) {
  if (debug_.watching()) {
    watched(addr, size, false);
  }
  sync(); // the access happens now: what fell due before it has happened
  uint32_t v = 0;
  try {
    v = board_.bus.read(addr, size);
  } catch (const BusFault &f) {
    bus_fault(f);
  } catch (const NotModelled &e) {
    not_modelled(e);
  }
  sync(); // the clock registers may have changed the cycle time
  return v;
}

void EmulatedCore::device_write(uint32_t addr, uint32_t value, unsigned size) {
  if (debug_.watching()) {
    watched(addr, size, true);
  }
  sync();
  try {
    board_.bus.write(addr, value, size);
  } catch (const BusFault &f) {
    bus_fault(f);
  } catch (const NotModelled &e) {
    not_modelled(e);
  }
  sync();
  if (board_.system_reset_pending() || board_.processor_off()) {
    count_.threshold = 0; // the next block start carries it out
  }
}

void EmulatedCore::not_modelled(const std::exception &e) {
  uint32_t pc = cpu_.reg(UC_ARM_REG_PC) & ~1u;
  std::string fn = where();
  throw std::runtime_error(std::string(e.what()) + "; by the instruction at " + hex32(pc) +
                           (fn.empty() ? "" : " (" + fn + ")"));
}

void EmulatedCore::bus_fault(const BusFault &f) {
  if (run_.fault) {
    return;
  }
  // A read that faults is precise (its address is known); a write goes through the write buffer and
  // is imprecise. Either way the core takes the fault at the next block.
  run_.fault = emulated::PendingFault{FaultKind::kBus, std::string(f.what()) + " (" + where() + ")",
                                      f.is_write ? std::nullopt : std::optional<uint32_t>(f.addr)};
}

} // namespace vboard
