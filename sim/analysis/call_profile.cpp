/*
 * Charges processor cycles to call stacks that it rebuilds from the sequence of executed blocks. A
 * stack is a path in the tree nodes_, a frame pairs a node index with a return address, and each
 * exception in progress has its own stack in contexts_. Blocks, idle waits and exception entries
 * and returns first charge the cycles since last_ to the frame on top and only then change
 * anything, so they must be reported in the order they happen. finish charges the last stretch
 * before write_folded, summary or absorb read the counts.
 */
#include "analysis/call_profile.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <sstream>

#include "machine/emulated/elf_image.h"
#include "machine/emulated/thumb.h"

namespace vboard::analysis {

namespace {

// Interrupts start at exception 16 and count from 0: 21 gives IRQ5, while an unnamed number below
// 16, such as 7, gives exception7.
std::string exception_name(int e) {
  switch (e) {
  case 2:
    return "NMI";
  case 3:
    return "HardFault";
  case 4:
    return "MemManage";
  case 5:
    return "BusFault";
  case 6:
    return "UsageFault";
  case 11:
    return "SVCall";
  case 12:
    return "DebugMonitor";
  case 14:
    return "PendSV";
  case 15:
    return "SysTick";
  default:
    return (e >= 16 ? std::string("IRQ") : std::string("exception")).append(std::to_string(e >= 16 ? e - 16 : e));
  }
}

// A handler's root frame: its exception's name in brackets.
std::string marked(int e) {
  std::string s(1, '[');
  s.append(exception_name(e)).push_back(']');
  return s;
}

// A whole of zero gives 0.0 % instead of a division by zero.
std::string percent(uint64_t part, uint64_t whole) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%5.1f %%", whole ? 100.0 * double(part) / double(whole) : 0.0);
  return buf;
}

} // namespace

CallProfile::CallProfile(const ElfImage &image, HalfwordReader halfword, uint64_t cycles_now)
    : image_(image), halfword_(std::move(halfword)), last_(cycles_now) {
  // Node 0 is the root: cycles without a known frame land there, and walks along the parents stop
  // at it.
  nodes_.push_back({0, 0});
  // The bottom context stands for code outside handlers; contexts_.back() relies on it being
  // there.
  contexts_.emplace_back();
}

// The key holds the parent in its upper 32 bits, so one function under two callers gets two nodes.
// A new node goes behind its parent, an order absorb needs. Callers hold indices, not references,
// because nodes_ may move as it grows.
uint32_t CallProfile::child(uint32_t parent, uint32_t what) {
  uint64_t key = (uint64_t(parent) << 32) | what;
  auto [it, added] = children_.try_emplace(key, uint32_t(nodes_.size()));
  if (added) {
    nodes_.push_back({parent, what});
  }
  return it->second;
}

// function_ids_ maps a start address to an index in names_, so both must grow together. An address
// without a symbol becomes a function of its own, named by its hex value.
uint32_t CallProfile::function_of(uint32_t addr) {
  const ElfImage::Symbol *s = image_.function_at(addr);
  uint32_t start = s ? s->start() : addr;
  auto [it, added] = function_ids_.try_emplace(start, uint32_t(names_.size()));
  if (added) {
    if (s) {
      names_.push_back(s->name);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%08x", unsigned(addr));
      names_.emplace_back(buf);
    }
  }
  return it->second;
}

// The answer is kept by block address, so each block is decoded at most once. The BLX mask leaves
// out the register bits: 0x4798 (BLX r3) gives 0x4780, but 0x4718 (BX r3) gives 0x4700.
bool CallProfile::ends_with_call(uint32_t addr, uint32_t size) {
  auto [it, added] = calls_.try_emplace(addr, false);
  if (added && size != 0) {
    LastInstruction l = last_instruction(addr, size, halfword_);
    it->second = thumb::is_wide(l.h1) ? (l.h1 & 0xF800) == 0xF000 && (l.h2 & 0xD000) == 0xD000 // BL
                                      : (l.h1 & 0xFF87) == 0x4780;                          // BLX register
  }
  return it->second;
}

// A count at or below last_ adds nothing and leaves last_ where it is.
void CallProfile::charge(uint64_t cycles) {
  const Context &c = contexts_.back();
  uint32_t node = c.frames.empty() ? 0 : c.frames.back().node;
  nodes_[node].cycles += cycles > last_ ? cycles - last_ : 0;
  last_ = std::max(last_, cycles);
}

// The cycles so far belong to the block before, hence the charge ahead of any stack change. An
// 8-byte block at 0x100 ending in BL sets call_ret to 0x108; the next block, at 0x400, pushes a
// frame with that return address, and a later block at 0x108 pops it.
void CallProfile::block(uint32_t addr, uint32_t size, uint64_t cycles) {
  charge(cycles);
  Context &c = contexts_.back();
  auto &frames = c.frames;
  // A handler's context keeps its exception at the bottom.
  size_t base = c.exception != 0 ? 1 : 0;
  bool returned = false;
  // The search runs from the top, so recursion pops the innermost match; a match further down
  // drops the frames above it too.
  for (size_t i = frames.size(); i > base; --i) {
    if (frames[i - 1].ret == addr) {
      frames.resize(i - 1);
      returned = true;
      break;
    }
  }
  // A branch inside the current function, even back to its first instruction, leaves the stack as
  // it is.
  if (!returned) {
    uint32_t under = frames.empty() ? 0 : frames.back().node;
    if (c.after_call) {
      frames.push_back({child(under, function_of(addr)), c.call_ret});
    } else if (frames.size() == base) {
      // The caller is unknown here. Return address 1 is odd, so no instruction address matches it.
      frames.push_back({child(under, function_of(addr)), 1});
    } else if (image_.function_starting_at(addr) != nullptr && nodes_[frames.back().node].what != function_of(addr)) {
      // A branch to another function's start from elsewhere: a tail call, which returns where the
      // frame it replaces would have.
      Frame &top = frames.back();
      top.node = child(nodes_[top.node].parent, function_of(addr));
    }
  }
  // Kept per context, so an interrupt between a call and the callee's first block doesn't lose the
  // call.
  c.after_call = ends_with_call(addr, size);
  c.call_ret = addr + size;
}

void CallProfile::exception_entered(int exception, uint64_t cycles) {
  charge(cycles);
  Context c;
  c.exception = exception;
  c.start = cycles;
  // Placed under the root, not under the interrupted frame, so a handler's cycles gather in one
  // subtree whatever it interrupts.
  c.frames.push_back({child(0, kExceptionBase + uint32_t(exception)), 1});
  contexts_.push_back(std::move(c));
  ++handlers_[exception].entries;
}

void CallProfile::exception_returned(uint64_t cycles) {
  charge(cycles);
  // With only the bottom context left there is no handler to close.
  if (contexts_.size() < 2) {
    return;
  }
  Context c = std::move(contexts_.back());
  contexts_.pop_back();
  uint64_t total = cycles - c.start;
  Handler &h = handlers_[c.exception];
  // A handler entered at 100 and left at 180, with 30 cycles of nested handlers, has a total of 80
  // and 50 of its own.
  uint64_t own = total - c.nested_handlers;
  h.cycles += own;
  h.worst = std::max(h.worst, own);
  // The handler below subtracts the whole total, which already includes deeper nesting; the bottom
  // context keeps no such sum.
  if (contexts_.size() > 1) {
    contexts_.back().nested_handlers += total;
  }
}

void CallProfile::idle(uint64_t cycles, uint64_t count) {
  charge(cycles);
  const Context &c = contexts_.back();
  uint32_t node = child(c.frames.empty() ? 0 : c.frames.back().node, kIdle);
  nodes_[node].cycles += count;
  // Moves past the idle stretch so it isn't charged twice: after idle(1000, 200), a charge at 1250
  // gives the frame 50.
  last_ = cycles + count;
}

// Nothing is charged here, so cycles since the last charge go to node 0 with the next one. Counts
// and nodes stay.
void CallProfile::processor_reset() {
  contexts_.clear();
  contexts_.emplace_back();
}

void CallProfile::finish(uint64_t cycles) { charge(cycles); }

// The nodes themselves stay, because open frames hold their indices. Handlers in progress are
// timed from here on.
void CallProfile::restart_counts(uint64_t cycles) {
  for (Node &n : nodes_) {
    n.cycles = 0;
  }
  handlers_ = {};
  for (Context &c : contexts_) {
    c.start = cycles;
    c.nested_handlers = 0;
  }
  last_ = cycles;
}

uint32_t CallProfile::function_id(uint32_t start, const std::string &name) {
  auto [it, added] = function_ids_.try_emplace(start, uint32_t(names_.size()));
  if (added) {
    names_.push_back(name);
  }
  return it->second;
}

// Function indices differ between profiles, so functions are matched by start address; values from
// kExceptionBase up are taken over unchanged.
void CallProfile::absorb(const CallProfile &other) {
  std::unordered_map<uint32_t, uint32_t> start_of; // other's function index -> its start
  for (const auto &[start, id] : other.function_ids_) {
    start_of[id] = start;
  }
  // A node's parent comes before it: each maps to this profile's node of the same stack.
  std::vector<uint32_t> mine(other.nodes_.size(), 0);
  for (uint32_t i = 1; i < other.nodes_.size(); ++i) {
    const Node &n = other.nodes_[i];
    uint32_t what = n.what >= kExceptionBase ? n.what : function_id(start_of.at(n.what), other.names_[n.what]);
    mine[i] = child(mine[n.parent], what);
    nodes_[mine[i]].cycles += n.cycles;
  }
  nodes_[0].cycles += other.nodes_[0].cycles;
  for (size_t e = 0; e < handlers_.size(); ++e) {
    handlers_[e].entries += other.handlers_[e].entries;
    handlers_[e].cycles += other.handlers_[e].cycles;
    handlers_[e].worst = std::max(handlers_[e].worst, other.handlers_[e].worst);
  }
}

uint64_t CallProfile::total() const {
  uint64_t sum = 0;
  for (const Node &n : nodes_) {
    sum += n.cycles;
  }
  return sum;
}

std::string CallProfile::frame_name(uint32_t what) const {
  if (what == kIdle) {
    return "[idle]";
  }
  if (what >= kExceptionBase) {
    return marked(int(what - kExceptionBase));
  }
  return names_[what];
}

void CallProfile::write_folded(std::ostream &out) const {
  std::map<std::string, uint64_t> lines;
  for (uint32_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].cycles == 0) {
      continue;
    }
    std::vector<uint32_t> path;
    for (uint32_t n = i; n != 0; n = nodes_[n].parent) {
      path.push_back(nodes_[n].what);
    }
    std::string stack;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      if (!stack.empty()) {
        stack.push_back(';');
      }
      stack.append(frame_name(*it));
    }
    // Cycles on the root have an empty path. Nodes whose names spell the same stack are added into
    // one line.
    lines[stack.empty() ? "[unknown]" : stack] += nodes_[i].cycles;
  }
  for (const auto &[stack, cycles] : lines) {
    out << stack << ' ' << cycles << '\n';
  }
}

std::string CallProfile::summary(size_t top) const {
  uint64_t all = total(), idle = 0;
  std::map<uint32_t, uint64_t> own, inclusive;
  // Node 0 is left out of the tables, but its cycles still count as busy.
  for (uint32_t i = 1; i < nodes_.size(); ++i) {
    if (nodes_[i].what == kIdle) {
      idle += nodes_[i].cycles;
      continue;
    }
    own[nodes_[i].what] += nodes_[i].cycles;
    std::set<uint32_t> seen;
    for (uint32_t n = i; n != 0; n = nodes_[n].parent) {
      // Recursion counts once: 10 cycles in the stack f;g;f add 10 to f's total, not 20.
      if (seen.insert(nodes_[n].what).second) {
        inclusive[nodes_[n].what] += nodes_[i].cycles;
      }
    }
  }
  auto ranked = [top](const std::map<uint32_t, uint64_t> &m) {
    std::vector<std::pair<uint64_t, uint32_t>> v;
    v.reserve(m.size());
    for (const auto &[what, cycles] : m) {
      v.emplace_back(cycles, what);
    }
    std::sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    if (v.size() > top) {
      v.resize(top);
    }
    return v;
  };
  std::ostringstream s;
  char line[160];
  uint64_t busy = all - idle;
  s << "profile: " << all << " cycles; idle wait (spins the fast-forward skipped, sleep) " << idle << " ("
    << percent(idle, all) << "), busy " << busy << "; shares below are of the busy cycles\n";
  auto table = [&](const char *title, const char *column, const auto &counts) {
    std::snprintf(line, sizeof line, "  %-32s %14s %8s\n", title, column, "share");
    s << line;
    for (const auto &[cycles, what] : ranked(counts)) {
      std::snprintf(line, sizeof line, "  %-32s %14llu %8s\n", frame_name(what).c_str(), (unsigned long long)cycles,
                    percent(cycles, busy).c_str());
      s << line;
    }
  };
  table("top functions by own cycles", "own cycles", own);
  table("top functions by total cycles", "total cycles", inclusive);
  std::snprintf(line, sizeof line, "  %-32s %14s %12s %12s\n", "handler", "entries", "mean cycles", "worst cycles");
  s << line;
  for (int e = 0; e < Nvic::kExceptions; ++e) {
    const Handler &h = handlers_[size_t(e)];
    // Also keeps the mean below from dividing by zero.
    if (h.entries == 0) {
      continue;
    }
    std::snprintf(line, sizeof line, "  %-32s %14llu %12.1f %12llu\n", marked(e).c_str(),
                  (unsigned long long)h.entries, double(h.cycles) / double(h.entries),
                  (unsigned long long)h.worst);
    s << line;
  }
  return s.str();
}

} // namespace vboard::analysis
