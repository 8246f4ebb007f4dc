#include "machine/emulated/fast_forward.h"

#include <algorithm>

#include "machine/emulated/cpu.h"
#include "machine/emulated/memory_map.h"

namespace vboard::emulated {

void FastForward::memory_written(uint32_t addr, unsigned size) {
  // A spinning loop may be reading what just changed, unless it is known to read elsewhere.
  if (anchor_.period != 0 && loop_reads_known_) {
    for (const auto &r : loop_reads_) {
      if (addr < r.addr + r.size && r.addr < addr + size) {
        dirty_ = true;
        return;
      }
    }
    return;
  }
  dirty_ = true;
}

uint64_t FastForward::at_loop(uint32_t addr, BlockInfo &bi, uint64_t count, uint64_t due) {
  bool again = anchor_.addr == addr && !dirty_; // one pass on (or a few, while looking less often)
  if (bi.loop.skip != 0) {
    --bi.loop.skip;
    dirty_ = dirty_ || !again; // another loop's pass: the one watched did not go round
    return 0;
  }
  if (again && anchor_.period != 0) {
    // The loop was seen to repeat from this very state, and since then only its own passes and
    // events that touched nothing it reads have run: it is back in that state.
    return jump(count, due);
  }
  std::array<uint32_t, 16> regs = cpu_.loop_state(bi.writes);
  anchor_.period = 0;
  if (again && anchor_.writes == bi.writes && regs == anchor_.regs) {
    // A whole pass changed nothing: registers as before, no store, no peripheral access, no
    // exception. Until an event changes what the loop reads, it repeats exactly.
    anchor_.period = count - anchor_.count;
    anchor_.period_instructions = instructions_ - anchor_.instructions;
    bi.loop.misses = 0;
    loop_reads_known_ = reads_of_pass(addr, bi.size, regs[13]); // (SP is always among the compared)
    return jump(count, due);
  }
  if (again && anchor_.settled) {
    // A loop that computes (a delay count, a checksum): look less often. (The first pass after
    // something else ran may only bring its registers up to date, as after an interrupt.)
    bi.loop.misses = uint8_t(std::min(bi.loop.misses + 1, 10));
    bi.loop.skip = uint16_t(1u << bi.loop.misses);
  }
  anchor_.settled = again;
  anchor_.addr = addr;
  anchor_.writes = bi.writes;
  anchor_.count = count;
  anchor_.instructions = instructions_;
  anchor_.regs = regs;
  dirty_ = false;
  return 0;
}

uint64_t FastForward::jump(uint64_t count, uint64_t due) {
  uint64_t skipped = passes_to_skip(count, due);
  uint64_t passes = anchor_.period ? skipped / anchor_.period : 0;
  jumped_instructions_ = passes * anchor_.period_instructions;
  anchor_.count = count + skipped;
  anchor_.instructions = instructions_ + jumped_instructions_;
  return skipped;
}

uint64_t FastForward::passes_to_skip(uint64_t count, uint64_t due) const {
  // Whole passes up to the last one that starts before `due`, so that what falls due then lands on
  // the very instruction it would have reached pass by pass.
  uint64_t period = anchor_.period;
  if (period == 0 || due <= count) {
    return 0;
  }
  return (due - 1 - count) / period * period;
}

bool FastForward::reads_of_pass(uint32_t addr, uint32_t size, uint32_t sp) {
  std::array<uint32_t, 15> r = cpu_.core_registers();
  r[13] = sp;
  if (addr == reads_.addr && size == reads_.size && r == reads_.regs) {
    return loop_reads_known_; // the same instructions from the same registers read the same
  }
  // (Code in flash changes only through code_changed(); code in SRAM may change under the loop.)
  reads_ = in_flash(addr) ? ReadsFor{addr, size, r} : ReadsFor{};
  pass_.assign(1, {addr, size});
  return thumb::reads_of_pass(
      pass_, r, [this](uint32_t a) { return memory_.halfword(a); },
      [this](uint32_t a) -> std::optional<uint32_t> {
        if (uint64_t(a) + 4 <= kFlashBase + kFlashSize) {
          return memory_.word(a);
        }
        return std::nullopt;
      },
      loop_reads_);
}

} // namespace vboard::emulated
