// Line, function and branch coverage of an image on the emulated core: which blocks of code ran and
// how often, and which way each conditional branch that ends a block went. Turned into an lcov
// tracefile through the image's debug information.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/debug_info.h"
#include "analysis/tracefile.h"
#include "machine/emulated/observer.h"

namespace vboard::analysis {

// Reads a halfword of code (the emulated core's memory as it stands).
using HalfwordReader = std::function<uint16_t(uint32_t)>;

// The instruction that ends the block of `size` bytes at `addr`: its address and its halfwords (the
// second 0 for a 16-bit one).
struct LastInstruction {
  uint32_t addr;
  uint16_t h1, h2;
};
LastInstruction last_instruction(uint32_t addr, uint32_t size, const HalfwordReader &halfword);

// The instruction at `addr` whose first halfword is `h1` (and second `h2`) is a conditional branch
// with two ways out: B<c> (16- and 32-bit) and CB(N)Z.
bool is_conditional_branch(uint16_t h1, uint16_t h2);

class CoverageRecorder : public emulated::ExecutionObserver {
public:
  explicit CoverageRecorder(HalfwordReader halfword) : halfword_(std::move(halfword)) {}

  void block(uint32_t addr, uint32_t size, uint64_t cycles) override;
  void exception_entered(int exception, uint64_t cycles) override;
  void exception_returned(uint64_t cycles) override;
  void processor_reset() override;

  // The run so far as a tracefile: every source file of `info`, its lines and functions with their
  // counts (0 where never reached), and the conditional branches with the times each way was taken.
  Tracefile tracefile(const DebugInfo &info, const std::string &test_name) const;
  // Counts start again from nothing (where the run stands is kept): a run made again from power-on
  // to the point where it takes the place of another, whose counts absorb() then adds.
  void restart_counts();
  // Adds the counts of `other` (a recorder of the same image).
  void absorb(const CoverageRecorder &other);

private:
  struct Block {
    uint32_t size = 0;
    uint64_t count = 0;
    uint32_t branch = 1; // the conditional branch that ends it; odd: none
  };
  struct Outcome {
    uint64_t taken = 0, not_taken = 0;
  };
  // The conditional branch the last block ended with, and where it falls through to.
  struct Pending {
    uint32_t branch = 1;
    uint32_t fall_through = 0;
  };

  uint32_t ending_branch(uint32_t addr, uint32_t size) const;

  HalfwordReader halfword_;
  std::unordered_map<uint32_t, Block> blocks_;
  std::unordered_map<uint32_t, Outcome> outcomes_;
  Pending pending_;
  std::vector<Pending> interrupted_; // of the contexts an exception preempted
};

} // namespace vboard::analysis
