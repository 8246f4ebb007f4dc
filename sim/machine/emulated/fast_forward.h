// Idle fast-forward. When the foreground spins in a loop that neither stores nor touches a
// peripheral, and a whole pass left every register as it was, the loop can only end through an
// event: the instruction count jumps over the whole passes up to the next event (or the run's end),
// so that the event lands on the very instruction it would have reached without the jump.
//
// The loop is watched at its anchor, a block ending in a branch backwards: one pass from the anchor
// back to it with nothing in between that could change what the loop sees ("dirty": a store, a
// peripheral access, an exception, a sleep) and the same registers makes it a repeating loop. An
// event that writes memory (the uDMA controller's control words) ends the jumping only if the loop
// reads what was written, as far as its instructions tell.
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
  }

  // Something happened that may change what a spinning loop sees.
  void touch() { dirty_ = true; }
  // A block with these flags starts without a closer look (the block hook's quick path).
  void ran(uint8_t flags) {
    bool impure = (flags & kImpure) != 0;
    dirty_ |= impure;
    own_stores_ |= impure;
  }
  // Whether the blocks of a pass are being noted: then every block start wants the closer look.
  bool recording() const { return recording_; }
  // A bus master stored into [addr, addr + size).
  void memory_written(uint32_t addr, unsigned size);

  // The closer look at the start of the block `bi` at `addr`, at cycle count `count` and
  // instruction count `instructions`, with the next event (or the run's end) due at cycle `due`.
  // Returns the cycles to jump over (and jumped_instructions() the instructions in them).
  uint64_t at_block(uint32_t addr, uint32_t size, BlockInfo &bi, uint64_t count, uint64_t instructions,
                    uint64_t due) {
    instructions_ = instructions;
    if (bi.flags & kImpure) {
      dirty_ = own_stores_ = true;
      return 0;
    }
    if ((bi.flags & thumb::kBackBranch) && enabled_) {
      if (auto skipped = at_loop_tail(addr, bi, count, due)) {
        return *skipped; // jumped, or the anchor of a loop being watched
      }
    }
    if (recording_) {
      note(addr, size);
    }
    return 0;
  }

  // The instructions of the cycles the last jump went over.
  uint64_t jumped_instructions() const { return jumped_instructions_; }

private:
  // The loop being watched: its anchor block, the counts and registers at its last pass.
  struct Anchor {
    uint32_t addr = 1; // odd: none
    uint64_t count = 0;
    uint64_t instructions = 0;
    uint64_t period = 0;              // cycles per pass once the loop was seen to repeat, else 0
    uint64_t period_instructions = 0; // instructions per pass, then
    std::array<uint32_t, 16> regs{};
  };
  uint64_t jump(uint64_t count, uint64_t due);

  // A block of the pass being watched.
  void note(uint32_t addr, uint32_t size);
  std::optional<uint64_t> at_loop_tail(uint32_t addr, BlockInfo &bi, uint64_t count, uint64_t due);
  uint64_t passes_to_skip(uint64_t count, uint64_t due) const;
  // Works out loop_reads_ for the pass just recorded; false when its reads cannot be told.
  bool reads_of_pass(const std::array<uint32_t, 16> &regs);

  const Cpu &cpu_;
  const MemoryMap &memory_;
  bool enabled_ = true;
  bool dirty_ = true;       // something since the anchor's last pass that could have changed the loop
  bool own_stores_ = false; // of that, blocks of the pass itself (not an event or an exception)
  Anchor anchor_;
  bool recording_ = false; // noting the blocks of the pass that starts at the anchor
  std::vector<std::pair<uint32_t, uint32_t>> pass_;
  // What the repeating loop reads, when that could be worked out: a bus master's write elsewhere
  // leaves it repeating.
  std::vector<thumb::Range> loop_reads_; // storage kept from loop to loop
  bool loop_reads_known_ = false;
  uint64_t instructions_ = 0; // at the block being looked at
  uint64_t jumped_instructions_ = 0;
};

} // namespace vboard::emulated
