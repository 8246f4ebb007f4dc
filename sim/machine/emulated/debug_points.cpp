#include "machine/emulated/debug_points.h"

#include <algorithm>
#include <vector>

#include "machine/emulated/cpu.h"
#include "machine/emulated/memory_map.h"

#include <unicorn/unicorn.h>

namespace vboard::emulated {

namespace {

bool catches(Access watch, bool write) {
  return (uint8_t(watch) & uint8_t(write ? Access::kWrite : Access::kRead)) != 0;
}

} // namespace

DebugPoints::DebugPoints(uc_struct *uc, MemoryHook on_access, void *user)
    : uc_(uc), on_access_(on_access), user_(user) {
  // The emulator stops at its exits only; with none it runs until something else stops it.
  check(uc_ctl_exits_enable(uc_), "exits");
  check(uc_ctl_set_exits(uc_, nullptr, 0), "exits");
}

bool DebugPoints::add_breakpoint(uint32_t addr) {
  if (breakpoints_.size() >= kMaxBreakpoints && breakpoints_.count(addr & ~1u) == 0) {
    return false;
  }
  breakpoints_.insert(addr & ~1u);
  update_exits();
  return true;
}

void DebugPoints::remove_breakpoint(uint32_t addr) {
  breakpoints_.erase(addr & ~1u);
  update_exits();
}

void DebugPoints::set_step_exit(std::optional<uint32_t> addr) {
  step_exit_ = addr;
  update_exits();
}

void DebugPoints::set_point_exit(std::optional<uint32_t> addr) {
  point_exit_ = addr;
  update_exits();
}

void DebugPoints::pass(std::optional<uint32_t> addr) {
  passed_ = addr;
  update_exits();
}

void DebugPoints::update_exits() {
  std::set<uint32_t> exits = breakpoints_;
  if (passed_) {
    exits.erase(*passed_);
  }
  if (step_exit_) {
    exits.insert(*step_exit_);
  }
  if (point_exit_) {
    exits.insert(*point_exit_);
  }
  if (exits == exits_) {
    return;
  }
  std::vector<uint64_t> list(exits.begin(), exits.end());
  check(uc_ctl_set_exits(uc_, list.data(), list.size()), "exits");
  // The emulator looks at its exits when it translates code. Translations that run into an exit
  // that came or went are dropped, so that the change holds at once.
  std::vector<uint32_t> changed;
  std::set_symmetric_difference(exits.begin(), exits.end(), exits_.begin(), exits_.end(),
                                std::back_inserter(changed));
  for (uint32_t e : changed) {
    uc_ctl_remove_cache(uc_, e == 0 ? 0 : e - 1, uint64_t(e) + 1);
  }
  exits_ = std::move(exits);
}

bool DebugPoints::add_watchpoint(uint32_t addr, uint32_t len, Access access, bool in_sram) {
  if (len == 0 || uint64_t(addr) + len > uint64_t(1) << 32 || watches_.size() >= kMaxWatchpoints) {
    return false;
  }
  Watch w{addr, len, access, {}};
  if (in_sram) {
    for (Access kind : {Access::kRead, Access::kWrite}) {
      if ((uint8_t(access) & uint8_t(kind)) == 0) {
        continue;
      }
      uc_hook h = 0;
      int type = kind == Access::kRead ? UC_HOOK_MEM_READ : UC_HOOK_MEM_WRITE;
      check(uc_hook_add(uc_, &h, type, reinterpret_cast<void *>(on_access_), user_, addr,
                        uint64_t(addr) + len - 1),
            "watchpoint hook");
      w.hooks.push_back(h);
    }
    drop_translations();
  }
  watches_.push_back(std::move(w));
  return true;
}

void DebugPoints::remove_watchpoint(uint32_t addr, uint32_t len, Access access) {
  auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch &w) {
    return w.addr == addr && w.len == len && w.access == access;
  });
  if (it == watches_.end()) {
    return;
  }
  for (uc_hook h : it->hooks) {
    uc_hook_del(uc_, h);
  }
  if (!it->hooks.empty()) {
    drop_translations(); // translated again without the hook, they run at full speed again
  }
  watches_.erase(it);
}

void DebugPoints::drop_translations() {
  // Translated code calls the memory hooks only when it was translated with them there. Code runs
  // from flash and SRAM only: dropping what was translated there is enough (and cheap, where the
  // emulator's flush of everything resets its whole code buffer, a gigabyte).
  uc_ctl_remove_cache(uc_, kFlashBase, uint64_t(kFlashBase) + kFlashSize);
  uc_ctl_remove_cache(uc_, kRamBase, uint64_t(kRamBase) + kRamSize);
}

bool DebugPoints::accessed(uint32_t addr, unsigned size, bool write) {
  for (const Watch &w : watches_) {
    if (addr < w.addr + w.len && w.addr < addr + size && catches(w.access, write)) {
      if (!hit_) {
        hit_ = WatchHit{std::max(addr, w.addr), w.access};
      }
      return true;
    }
  }
  return false;
}

std::optional<WatchHit> DebugPoints::take_hit() {
  auto h = hit_;
  hit_.reset();
  return h;
}

void DebugPoints::clear() {
  while (!watches_.empty()) {
    const Watch &w = watches_.back();
    remove_watchpoint(w.addr, w.len, w.access);
  }
  hit_.reset();
  breakpoints_.clear();
  step_exit_.reset();
  point_exit_.reset();
  passed_.reset();
  update_exits();
}

} // namespace vboard::emulated
