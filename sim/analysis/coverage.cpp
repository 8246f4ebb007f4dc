/*
 * Counts block runs and the way each closing conditional branch went, then spreads those counts
 * over source lines, functions and branches. A branch's way is known only when the next block
 * starts, so block() settles the branch left pending by the block before it and leaves its own.
 * Exception entry sets the pending branch aside and return brings it back, so a handler's first
 * block is not taken for the branch's destination.
 */
#include "analysis/coverage.h"

#include <algorithm>
#include <map>

#include "machine/emulated/thumb.h"

namespace vboard::analysis {

using thumb::is_wide;

// Thumb mixes 2- and 4-byte instructions, so the last one is found by walking from the start. With
// a wide one at 0x100 and size 6, the walk goes 0x100, 0x104, 0x106 and returns 0x104.
LastInstruction last_instruction(uint32_t addr, uint32_t size, const HalfwordReader &halfword) {
  uint32_t last = addr;
  for (uint32_t a = addr; a < addr + size;) {
    last = a;
    a += is_wide(halfword(a)) ? 4 : 2;
  }
  uint16_t h1 = halfword(last);
  return {last, h1, is_wide(h1) ? halfword(last + 2) : uint16_t(0)};
}

bool is_conditional_branch(uint16_t h1, uint16_t h2) {
  if ((h1 & 0xF000) == 0xD000) {
    return ((h1 >> 8) & 0xF) < 0xE; // B<c> T1 (0xE is UDF, 0xF is SVC)
  }
  // The mask leaves out bit 11 (CBZ or CBNZ) and bit 9 (part of the offset), so first bytes 0xB1,
  // 0xB3, 0xB9 and 0xBB match.
  if ((h1 & 0xF500) == 0xB100) {
    return true; // CBZ, CBNZ
  }
  // B<c>.W T3: condition in bits 9:6 of the first halfword, 0b111x belongs to other instructions.
  return (h1 & 0xF800) == 0xF000 && (h2 & 0xD000) == 0x8000 && ((h1 >> 6) & 0xF) < 0xE;
}

uint32_t CoverageRecorder::ending_branch(uint32_t addr, uint32_t size) const {
  // Without this, an empty block would be credited with the instruction at its address, which it
  // did not run.
  if (size == 0) {
    return 1;
  }
  LastInstruction last = last_instruction(addr, size, halfword_);
  return is_conditional_branch(last.h1, last.h2) ? last.addr : 1;
}

void CoverageRecorder::block(uint32_t addr, uint32_t size, uint64_t) {
  // A 16-bit branch at 0x104 falls through to 0x106: a next block at 0x106 counts as not taken,
  // one elsewhere as taken.
  if (pending_.branch != 1) {
    Outcome &o = outcomes_[pending_.branch];
    ++(addr == pending_.fall_through ? o.not_taken : o.taken);
  }
  Block &b = blocks_[addr];
  // A new entry has size 0, so its first run decodes the block; later runs of the same size read
  // no code.
  if (b.size != size) {
    b.size = std::max(b.size, size);
    b.branch = ending_branch(addr, b.size);
  }
  ++b.count;
  pending_ = b.branch != 1 ? Pending{b.branch, addr + b.size} : Pending{};
}

void CoverageRecorder::exception_entered(int, uint64_t) {
  // Pushed even when no branch is pending, so that each return pops the entry of its own
  // exception.
  interrupted_.push_back(pending_);
  pending_ = {};
}

void CoverageRecorder::exception_returned(uint64_t) {
  if (!interrupted_.empty()) {
    pending_ = interrupted_.back();
    interrupted_.pop_back();
  } else {
    pending_ = {};
  }
}

void CoverageRecorder::processor_reset() {
  pending_ = {};
  interrupted_.clear();
}

// The pending branch stays: absorbed counts lack the outcome of the other run's last branch, and
// the next block here supplies it.
void CoverageRecorder::restart_counts() {
  blocks_.clear();
  outcomes_.clear();
}

void CoverageRecorder::absorb(const CoverageRecorder &other) {
  for (const auto &[addr, o] : other.blocks_) {
    Block &b = blocks_[addr];
    // The branch belongs to the end of the longer block, so size and branch are replaced together.
    if (b.size < o.size) {
      b.size = o.size;
      b.branch = o.branch;
    }
    b.count += o.count;
  }
  for (const auto &[addr, o] : other.outcomes_) {
    outcomes_[addr].taken += o.taken;
    outcomes_[addr].not_taken += o.not_taken;
  }
}

Tracefile CoverageRecorder::tracefile(const DebugInfo &info, const std::string &test_name) const {
  // Executions of each halfword of code: every run of a block runs each of its halfwords once.
  std::map<uint32_t, uint64_t> hits;
  for (const auto &[addr, b] : blocks_) {
    for (uint32_t a = addr; a < addr + b.size; a += 2) {
      // Blocks may overlap, so counts add up: 0x100 with size 8 run 3 times and 0x104 with size 4
      // run twice give 5 at 0x104.
      hits[a] += b.count;
    }
  }
  auto most_in = [&hits](uint32_t low, uint32_t high) {
    uint64_t most = 0;
    for (auto it = hits.lower_bound(low); it != hits.end() && it->first < high; ++it) {
      most = std::max(most, it->second);
    }
    return most;
  };

  Tracefile t;
  t.test_name = test_name;
  for (const std::string &f : info.files()) {
    t.files[f];
  }
  // Lines: a line ran as often as the most-run instruction of its stretches of code.
  const auto &rows = info.rows();
  struct Stretch {
    uint32_t low, high, file, line;
  };
  std::vector<Stretch> stretches;
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    const DebugInfo::Row &r = rows[i];
    // A stretch needs a source line and a higher next address; of several rows at one address,
    // only the last can start one.
    if (r.end || r.line == 0 || rows[i + 1].addr <= r.addr) {
      continue;
    }
    stretches.push_back({r.addr, rows[i + 1].addr, r.file, r.line});
    uint64_t &count = t.files[info.files()[r.file]].lines[r.line];
    // The maximum, not the sum: a loop line with stretches run once and 10 times reports 10. The
    // lookup also lists lines that never ran, with 0.
    count = std::max(count, most_in(r.addr, rows[i + 1].addr));
  }
  std::sort(stretches.begin(), stretches.end(), [](const Stretch &a, const Stretch &b) { return a.low < b.low; });

  // Functions: calls are the runs of the block at the function's entry.
  for (const DebugInfo::Function &fn : info.functions()) {
    auto it = blocks_.find(fn.low);
    // When no block starts at the entry, the count of its first halfword stands in, 0 if it never
    // ran.
    uint64_t calls = it != blocks_.end() ? it->second.count : most_in(fn.low, fn.low + 2);
    Tracefile::Function &out = t.files[info.files()[fn.file]].functions[fn.name];
    out.line = fn.line;
    // Functions of one name in one file share an entry, so their calls add up.
    out.count += calls;
  }

  // Branches: every conditional branch in the functions' code, numbered along its line.
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> per_line; // (file, line) -> branches so far
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (const DebugInfo::Function &fn : info.functions()) {
    ranges.emplace_back(fn.low, fn.high);
  }
  std::sort(ranges.begin(), ranges.end());
  for (const auto &[low, high] : ranges) {
    for (uint32_t a = low; a < high;) {
      // Literal pool halfwords could decode as branches, so they are stepped over.
      if (info.is_data(a)) {
        a += 2;
        continue;
      }
      uint16_t h1 = halfword_(a);
      uint16_t h2 = is_wide(h1) ? halfword_(a + 2) : 0;
      uint32_t next = a + (is_wide(h1) ? 4 : 2);
      if (is_conditional_branch(h1, h2)) {
        auto s = std::upper_bound(stretches.begin(), stretches.end(), a,
                                  [](uint32_t x, const Stretch &st) { return x < st.low; });
        if (s != stretches.begin() && a < std::prev(s)->high) {
          const Stretch &st = *std::prev(s);
          uint32_t n = per_line[{st.file, st.line}]++;
          auto &branches = t.files[info.files()[st.file]].branches;
          auto ran = hits.find(a);
          // No value means the branch was never reached; 0 means it ran but never went that way.
          if (ran == hits.end() || ran->second == 0) {
            branches[{st.line, n, 0}] = std::nullopt;
            branches[{st.line, n, 1}] = std::nullopt;
          } else {
            auto o = outcomes_.find(a);
            Outcome way = o != outcomes_.end() ? o->second : Outcome{};
            branches[{st.line, n, 0}] = way.taken;
            branches[{st.line, n, 1}] = way.not_taken;
          }
        }
      }
      a = next;
    }
  }
  return t;
}

} // namespace vboard::analysis
