// Idle fast-forward. When the foreground spins in a loop that neither stores nor touches a
// peripheral, and a whole pass left every register as it was, the loop can only end through an
// event: the instruction count jumps over the whole passes up to the next event (or the run's end),
// so that the event lands on the very instruction it would have reached without the jump.
//
// The loops watched are the known idle loops: a block that branches back to its own start and
// holds no store, no floating-point and no system instruction (thumb::kSpins), the shape of every
// wait on a flag. A pass is then exactly one run of that block, so the registers it may write (and
// xPSR) are all a pass can change: only those are compared. Any other block that runs, a
// peripheral access, an exception or a sleep in between ("dirty") means the next visit is not one
// pass on. An event that writes memory (the uDMA controller's control words) ends the jumping only
// if the loop reads what was written, as far as its instructions tell.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "machine/emulated/block_cache.h"
#include "machine/emulated/thumb.h"

namespace vboard::emulated {

class Cpu;
class MemoryMap;

// Blocks that may change what a spinning loop sees.
inline constexpr uint8_t kImpure = thumb::kStores | thumb::kFloat | thumb::kSystem;

class FastForward {
public:
  FastForward(const Cpu &cpu, const MemoryMap &memory) : cpu_(cpu), memory_(memory) {}

  void set_enabled(bool on) { enabled_ = on; }
  bool enabled() const { return enabled_; }
  // Processor reset: no loop known.
  void reset() {
    dirty_ = true;
    anchor_.addr = 1;
    reads_.addr = 1;
  }
  // Code or flash may have changed: what a loop was found to read is worked out again.
  void code_changed() {
    touch();
    reads_.addr = 1;
  }

  // Something happened that may change what a spinning loop sees.
  void touch() { dirty_ = true; }
  // A block other than a known idle loop started without a closer look (the block hook's quick
  // path): whatever loop is watched did not go round by itself.
  void ran() { dirty_ = true; }
  // Whether the block is a known idle loop, which wants a closer look at every start.
  static bool spins(const BlockInfo &bi) { return (bi.flags & thumb::kSpins) && !(bi.flags & kImpure); }
  // A bus master stored into [addr, addr + size).
  void memory_written(uint32_t addr, unsigned size);

  // The closer look at the start of the block `bi` at `addr`, at cycle count `count` and
  // instruction count `instructions`, with the next event (or the run's end) due at cycle `due`.
  // Returns the cycles to jump over (and jumped_instructions() the instructions in them).
  uint64_t at_block(uint32_t addr, BlockInfo &bi, uint64_t count, uint64_t instructions, uint64_t due) {
    if (!enabled_ || !spins(bi)) {
      dirty_ = true;
      return 0;
    }
    instructions_ = instructions;
    return at_loop(addr, bi, count, due);
  }

  // The instructions of the cycles the last jump went over.
  uint64_t jumped_instructions() const { return jumped_instructions_; }

private:
  // The loop being watched: its block, the counts and registers at its last pass.
  struct Anchor {
    uint32_t addr = 1; // odd: none
    uint16_t writes = 0; // the registers compared (BlockInfo::writes)
    bool settled = false; // taken one pass after the one before, nothing else in between
    uint64_t count = 0;
    uint64_t instructions = 0;
    uint64_t period = 0;              // cycles per pass once the loop was seen to repeat, else 0
    uint64_t period_instructions = 0; // instructions per pass, then
    std::array<uint32_t, 16> regs{};  // Cpu::loop_state
  };
  uint64_t jump(uint64_t count, uint64_t due);
  uint64_t at_loop(uint32_t addr, BlockInfo &bi, uint64_t count, uint64_t due);
  uint64_t passes_to_skip(uint64_t count, uint64_t due) const;
  // Works out loop_reads_ for the loop at `addr` of `size` bytes, with SP at `sp`; false when its
  // reads cannot be told.
  bool reads_of_pass(uint32_t addr, uint32_t size, uint32_t sp);

  const Cpu &cpu_;
  const MemoryMap &memory_;
  bool enabled_ = true;
  bool dirty_ = true; // something since the anchor's last pass that could have changed the loop
  Anchor anchor_;
  std::vector<std::pair<uint32_t, uint32_t>> pass_; // the loop's block, for thumb::reads_of_pass
  // What the repeating loop reads, when that could be worked out: a bus master's write elsewhere
  // leaves it repeating.
  std::vector<thumb::Range> loop_reads_; // storage kept from loop to loop
  bool loop_reads_known_ = false;
  // The loop in flash and the registers loop_reads_ were worked out for (the same loop is met
  // again after every interrupt, mostly in the same state).
  struct ReadsFor {
    uint32_t addr = 1; // odd: none
    uint32_t size = 0;
    std::array<uint32_t, 15> regs{};
  } reads_;
  uint64_t instructions_ = 0; // at the block being looked at
  uint64_t jumped_instructions_ = 0;
};

} // namespace vboard::emulated
