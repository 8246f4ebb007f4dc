// Where the processor's cycles go, by call stack: the stack is followed from what the processor does
// (a block that a BL or BLX ended calls the next block's function, a block at a frame's return
// address returns to it, a branch to a function's first instruction from elsewhere is a tail call,
// an exception entry starts a stack of its own and its return ends it), and every cycle is charged
// to the stack that was running. Written as folded stacks ("a;b;c 1234", the format of flame-graph
// tools and speedscope), with a summary table of functions and handlers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/coverage.h"
#include "chip/nvic.h"
#include "machine/emulated/observer.h"

namespace vboard {
class ElfImage;
}

namespace vboard::analysis {

class CallProfile : public emulated::ExecutionObserver {
public:
  CallProfile(const ElfImage &image, HalfwordReader halfword, uint64_t cycles_now);

  void block(uint32_t addr, uint32_t size, uint64_t cycles) override;
  void exception_entered(int exception, uint64_t cycles) override;
  void exception_returned(uint64_t cycles) override;
  void processor_reset() override;
  void idle(uint64_t cycles, uint64_t count) override;

  // Charges the cycles up to `cycles` to the stack running now (at the end of a run).
  void finish(uint64_t cycles);
  // Counts start again from `cycles` (the stacks running are kept): a run made again from power-on
  // to the point where it takes the place of another, whose counts absorb() then adds.
  void restart_counts(uint64_t cycles);
  // Adds the cycles and handler entries of `other` (a profile of the same image, finished), stack by
  // stack.
  void absorb(const CallProfile &other);

  // One line per stack: the frames from its root, ';' between them, a space and its cycles.
  // A handler's stack starts with its exception, e.g. "[SysTick];SysTickIntHandler"; the idle wait
  // is a frame of its own, "[idle]", above the function that waits.
  void write_folded(std::ostream &out) const;
  // The share of the idle wait, the top functions by own and by total cycles (the idle wait apart),
  // and each handler's entries with its mean and worst cycles.
  std::string summary(size_t top = 10) const;

  uint64_t total() const;
  struct Handler {
    uint64_t entries = 0, cycles = 0, worst = 0; // cycles in the handler itself, nested ones apart
  };
  const std::array<Handler, Nvic::kExceptions> &handlers() const { return handlers_; }

private:
  // A node of the tree of stacks: its function (or exception: kExceptionBase + number) under its
  // parent, and the cycles spent with it on top.
  static constexpr uint32_t kExceptionBase = 0x80000000u;
  static constexpr uint32_t kIdle = 0xFFFFFFFFu;
  struct Node {
    uint32_t parent;
    uint32_t what; // index into names_, or kExceptionBase + exception
    uint64_t cycles = 0;
  };
  struct Frame {
    uint32_t node;
    uint32_t ret; // the address its caller goes on at; odd: a root
  };
  struct Context {
    std::vector<Frame> frames;
    bool after_call = false; // the last block ended with BL or BLX
    uint32_t call_ret = 1;   // and returns here
    int exception = 0;       // 0: thread mode
    uint64_t start = 0;      // cycles at the handler's entry
    uint64_t nested_handlers = 0; // cycles of the handlers that preempted it
  };

  void charge(uint64_t cycles);
  uint32_t child(uint32_t parent, uint32_t what);
  uint32_t function_of(uint32_t addr);
  bool ends_with_call(uint32_t addr, uint32_t size);
  std::string frame_name(uint32_t what) const;

  const ElfImage &image_;
  uint32_t function_id(uint32_t start, const std::string &name);
  HalfwordReader halfword_;
  std::vector<Node> nodes_; // node 0: the root of every stack
  std::unordered_map<uint64_t, uint32_t> children_;
  std::vector<std::string> names_;
  std::unordered_map<uint32_t, uint32_t> function_ids_; // function start -> index into names_
  std::unordered_map<uint32_t, bool> calls_;             // block address -> ends with BL/BLX
  std::vector<Context> contexts_;                        // thread mode first, then each active handler
  uint64_t last_ = 0;
  std::array<Handler, Nvic::kExceptions> handlers_{};
};

} // namespace vboard::analysis
