// A debugger's breakpoints and watchpoints on the emulated core.
//
// Breakpoints leave the code alone: they are exits of the emulator, which ends the translated
// block before such an address and returns there, before the instruction runs. The instruction
// being single-stepped ends at one more exit. Watchpoints are address ranges with the kind of
// access they catch; the processor's accesses are checked against them (SRAM through memory hooks
// of the emulator, which exist only while an SRAM watchpoint does; the peripheral and system space
// by the core on its way to the bus), and the first hit is kept until the core takes it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

struct uc_struct;

namespace vboard::emulated {

enum class Access : uint8_t { kRead = 1, kWrite = 2, kAccess = 3 };

// An access that a watchpoint caught: the first watched address it touched.
struct WatchHit {
  uint32_t addr;
  Access access; // the watchpoint's kind
};

class DebugPoints {
public:
  // At most this many breakpoints (distinct addresses) and watchpoints at a time: far more than a
  // debugging session sets, few enough that every check stays cheap.
  static constexpr size_t kMaxBreakpoints = 256;
  static constexpr size_t kMaxWatchpoints = 32;

  // The emulator's memory hook for SRAM watchpoints calls `on_access(uc, type, addr, size, value,
  // user)`.
  using MemoryHook = void (*)(uc_struct *, int, uint64_t, int, int64_t, void *);

  // Turns the emulator's exits on. Its hooks go with the emulator.
  DebugPoints(uc_struct *uc, MemoryHook on_access, void *user);
  DebugPoints(const DebugPoints &) = delete;
  DebugPoints &operator=(const DebugPoints &) = delete;

  // Returns false when kMaxBreakpoints are set already (one at `addr` again is no new one).
  bool add_breakpoint(uint32_t addr);
  void remove_breakpoint(uint32_t addr);
  bool breakpoint_at(uint32_t addr) const { return breakpoints_.count(addr) != 0; }
  // The end of the instruction being stepped, or none.
  void set_step_exit(std::optional<uint32_t> addr);
  // Where a run to a point ends in the middle of a block, or none.
  void set_point_exit(std::optional<uint32_t> addr);
  // While set, the breakpoint at `addr` does not stop (the processor steps off it).
  void pass(std::optional<uint32_t> addr);
  // Whether the emulator stops before `addr`.
  bool is_exit(uint32_t addr) const { return exits_.count(addr) != 0; }

  // A watchpoint on [addr, addr + len) for `access`; `in_sram` when the range lies in SRAM, where
  // only the emulator sees the accesses. Returns false for an empty range, one that runs past the
  // top of the address space, and when kMaxWatchpoints are set already.
  bool add_watchpoint(uint32_t addr, uint32_t len, Access access, bool in_sram);
  void remove_watchpoint(uint32_t addr, uint32_t len, Access access);
  bool watching() const { return !watches_.empty(); }
  // The processor accessed [addr, addr + size) (`write` or a read): records the first hit. Returns
  // whether the access hit a watchpoint.
  bool accessed(uint32_t addr, unsigned size, bool write);
  bool hit_pending() const { return hit_.has_value(); }
  const std::optional<WatchHit> &pending_hit() const { return hit_; }
  std::optional<WatchHit> take_hit();

  // Every breakpoint and watchpoint gone (the debugger left).
  void clear();

private:
  struct Watch {
    uint32_t addr;
    uint32_t len;
    Access access;
    std::vector<size_t> hooks; // the emulator's memory hooks for it (SRAM)
  };

  void update_exits();
  void drop_translations();

  uc_struct *uc_;
  MemoryHook on_access_;
  void *user_;
  std::set<uint32_t> breakpoints_;
  std::optional<uint32_t> step_exit_, point_exit_, passed_;
  std::set<uint32_t> exits_; // what the emulator was last given
  std::vector<Watch> watches_;
  std::optional<WatchHit> hit_;
};

} // namespace vboard::emulated
