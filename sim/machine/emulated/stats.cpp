/*
 * Keeps cycle accounts of exception handlers and chosen functions, and prints them as text.
 * Exception entries and returns push and pop frames; the time of each outermost handler adds to
 * handler_total_, which call_boundary uses to leave interrupts out of a function's cost. Times are
 * differences of the caller's running count `now`, which must not go backwards. Stack depth is
 * read separately, from the paint left in SRAM.
 */
#include "machine/emulated/stats.h"

#include <cinttypes>
#include <cstdio>

#include "machine/emulated/cpu.h"
#include "machine/emulated/elf_image.h"
#include "machine/emulated/memory_map.h"

#include <unicorn/unicorn.h>

namespace vboard::emulated {

void Profiler::add_function(const std::string &name, uint32_t addr) {
  stats_.functions.push_back({name, addr, 0, 0});
}

void Profiler::reset() {
  for (ExecutionObserver *o : observers_) {
    o->processor_reset();
  }
  frames_.clear();
  watches_.clear();
  // Return addresses are kept with bit 0 cleared, so 1 matches none of them.
  watch_ret_ = 1;
}

void Profiler::clear(uint64_t now) {
  for (auto &f : stats_.functions) {
    f.calls = f.instructions = 0;
  }
  auto functions = std::move(stats_.functions);
  stats_ = Stats{};
  stats_.functions = std::move(functions);
  watches_.clear();
  watch_ret_ = 1;
  // Handlers in progress stay on the stack and count from `now`. handler_total_ keeps its value,
  // as only differences of it are used.
  for (auto &f : frames_) {
    f.start = now;
    f.nested = 0;
  }
}

void Profiler::entered(int exception, uint64_t now) {
  ++stats_.entries[exception];
  frames_.push_back({exception, now, 0});
  for (ExecutionObserver *o : observers_) {
    o->exception_entered(exception, now);
  }
}

void Profiler::returned(uint64_t now) {
  for (ExecutionObserver *o : observers_) {
    o->exception_returned(now);
  }
  if (frames_.empty()) {
    return;
  }
  Frame f = frames_.back();
  frames_.pop_back();
  // A entered at 100, B within it from 150 to 180, A returning at 220: B gets 30, A 120 - 30 = 90,
  // and handler_total_ grows by 120, B included.
  uint64_t total = now - f.start;
  stats_.handler_instructions[f.exception] += total - f.nested;
  if (!frames_.empty()) {
    frames_.back().nested += total;
  } else {
    handler_total_ += total;
  }
}

bool Profiler::call_boundary(uint32_t addr, bool profiled, const Cpu &cpu, uint64_t now) {
  // The stack pointer tells recursive calls apart, which share a return address. Ends are handled
  // before starts, since one address can be both.
  if (!watches_.empty() && addr == watch_ret_ && cpu.reg(UC_ARM_REG_SP) == watches_.back().sp) {
    const Watch &w = watches_.back();
    auto &f = stats_.functions[w.function];
    ++f.calls;
    // 500 cycles from start to return with 120 in handlers count as 380.
    f.instructions += (now - w.start) - (handler_total_ - w.handler_base);
    watches_.pop_back();
    watch_ret_ = watches_.empty() ? 1 : watches_.back().ret;
  }
  bool started = false;
  if (profiled) {
    for (size_t i = 0; i < stats_.functions.size(); ++i) {
      // Calls made inside a handler are not watched.
      if (addr == stats_.functions[i].addr && frames_.empty()) {
        watches_.push_back({now, handler_total_, cpu.reg(UC_ARM_REG_LR) & ~1u, cpu.reg(UC_ARM_REG_SP), i});
        watch_ret_ = watches_.back().ret;
        started = true;
      }
    }
  }
  return started;
}

std::string Profiler::report(uint64_t instructions, uint64_t cycles, uint32_t deepest_stack, uint32_t vtor,
                             const MemoryMap &memory, const ElfImage &image) const {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "instructions: %" PRIu64 "\ncycles: %" PRIu64 "\n", instructions, cycles);
  out += line;
  out += "interrupt handlers (cycles per entry, its entry included):\n";
  for (int e = 1; e < Nvic::kExceptions; ++e) {
    if (stats_.entries[e] == 0) {
      continue;
    }
    uint32_t vector = memory.word(vtor + 4 * uint32_t(e));
    const ElfImage::Symbol *s = image.function_starting_at(vector);
    std::snprintf(line, sizeof line, "  %-24s exception %3d: %10" PRIu64 " entries, %8.1f per entry\n",
                  s ? s->name.c_str() : "?", e, stats_.entries[e],
                  double(stats_.handler_instructions[e]) / double(stats_.entries[e]));
    out += line;
  }
  for (const auto &f : stats_.functions) {
    std::snprintf(line, sizeof line, "%s: %" PRIu64 " calls, %.1f cycles per call\n", f.name.c_str(),
                  f.calls, f.calls ? double(f.instructions) / double(f.calls) : 0.0);
    out += line;
  }
  std::snprintf(line, sizeof line, "deepest stack: %u bytes\n", deepest_stack);
  out += line;
  return out;
}

uint32_t deepest_stack(const MemoryMap &memory, const ElfImage &image) {
  uint32_t top = memory.word(kFlashBase);
  uint32_t bottom = kRamBase;
  if (auto s = image.symbol("_ebss")) {
    bottom = s->value;
  }
  if (top <= bottom || top > kRamBase + kRamSize) {
    return 0;
  }
  // The lowest word no longer painted marks the depth: top 0x20008000 and a change at 0x20007F00
  // give 256 bytes.
  for (uint32_t a = (bottom + 3) & ~3u; a < top; a += 4) {
    if (memory.word(a) != kRamPaint) {
      return top - a;
    }
  }
  return 0;
}

} // namespace vboard::emulated
