// What the emulated core counts as the firmware runs: handler entries and the instructions spent
// in each handler, calls of profiled functions and their instructions, the idle fast-forward's
// jumps, and the deepest stack; and the report vboard --stats prints of them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "chip/nvic.h"
#include "machine/emulated/observer.h"

namespace vboard {
class ElfImage;
} // namespace vboard

namespace vboard::emulated {

class Cpu;
class MemoryMap;

struct Stats {
  // By exception number: entries, and cycles spent in the handler itself (from the start of its
  // entry to the end of its return, nested exceptions not included).
  std::array<uint64_t, Nvic::kExceptions> entries{};
  std::array<uint64_t, Nvic::kExceptions> handler_instructions{};
  // Profiled functions: calls and cycles from entry to return, callees included, exceptions that
  // preempted them not included.
  struct Function {
    std::string name;
    uint32_t addr = 0;
    uint64_t calls = 0;
    uint64_t instructions = 0;
  };
  std::vector<Function> functions;
  uint64_t fast_forwards = 0; // jumps taken by idle fast-forward
  uint64_t fast_forwarded_instructions = 0;
  uint64_t fast_forwarded_cycles = 0;
};

// Keeps the statistics from the points the core tells it about; counts (`now`) are the core's
// cycles.
class Profiler {
public:
  const Stats &stats() const { return stats_; }

  // Counts calls of the function at `addr` from now on.
  void add_function(const std::string &name, uint32_t addr);
  // Processor reset: no handler and no profiled call in progress.
  void reset();
  // Counts start again from zero; handlers in progress count from now.
  void clear(uint64_t now);

  void entered(int exception, uint64_t now);
  // The entry just counted for `exception` went to `late` instead (late arrival).
  void replace_entry(int exception, int late) {
    --stats_.entries[exception];
    ++stats_.entries[late];
    if (!frames_.empty()) {
      frames_.back().exception = late;
    }
  }
  void returned(uint64_t now);
  // Tools told of every exception entry and return (and, through the core, of every block).
  void add_observer(ExecutionObserver *o) { observers_.push_back(o); }
  void remove_observer(ExecutionObserver *o) { std::erase(observers_, o); }
  const std::vector<ExecutionObserver *> &observers() const { return observers_; }
  void fast_forwarded(uint64_t cycles, uint64_t instructions) {
    ++stats_.fast_forwards;
    stats_.fast_forwarded_cycles += cycles;
    stats_.fast_forwarded_instructions += instructions;
  }

  // The return address of the innermost profiled call in progress (odd: none); the block there
  // wants the closer look.
  uint32_t watched_return() const { return watch_ret_; }
  // Whether a function is profiled (only then is a return watched).
  bool watching() const { return !stats_.functions.empty(); }
  // The block at `addr` starts (`profiled`: a profiled function starts there): ends the innermost
  // profiled call if this is its return, starts one in thread mode. Returns whether one started.
  bool at_block(uint32_t addr, bool profiled, const Cpu &cpu, uint64_t now) {
    return (addr == watch_ret_ || profiled) && call_boundary(addr, profiled, cpu, now);
  }

  // Instructions per entry of each handler, per call of each profiled function, and the deepest
  // stack.
  std::string report(uint64_t instructions, uint64_t cycles, uint32_t deepest_stack, uint32_t vtor, const MemoryMap &memory,
                     const ElfImage &image) const;

private:
  struct Frame {
    int exception;
    uint64_t start;  // instruction count at entry
    uint64_t nested; // instructions of exceptions that preempted this one
  };
  struct Watch {
    uint64_t start;
    uint64_t handler_base; // exception instructions counted when the call began
    uint32_t ret;
    uint32_t sp;
    size_t function;
  };

  bool call_boundary(uint32_t addr, bool profiled, const Cpu &cpu, uint64_t now);

  uint32_t watch_ret_ = 1;
  std::vector<Watch> watches_;
  std::vector<Frame> frames_;
  uint64_t handler_total_ = 0; // instructions in exceptions entered from thread mode
  Stats stats_;
  std::vector<ExecutionObserver *> observers_;
};

// Bytes of stack used at the deepest point since power-on: SRAM from the top of the stack (the
// vector table's first word) down to the lowest word that no longer holds the power-on paint.
uint32_t deepest_stack(const MemoryMap &memory, const ElfImage &image);

} // namespace vboard::emulated
