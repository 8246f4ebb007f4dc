/*
 * Turns a debugger's requests into operations on the emulated core and the board's bus, and keeps
 * the books that outlive a single request. Memory requests are split by address: device space goes
 * through the bus in aligned accesses, the rest straight to the core. breaks_ and watches_ count
 * the points inserted, so that rebind() can set them again on another core and stops() can list
 * them for a replay. changed_run_ and flash_programmed_ record what the debugger altered; reset()
 * drops the first only if flash was left alone.
 */
#include "debug/gdb_target.h"

#include <cstdio>

#include "debug/target_description.h"
#include "machine/board.h"
#include "machine/rig.h"
#include "machine/rig_holder.h"

namespace vboard::debug {

namespace {

using emulated::Access;

std::optional<Access> watch_access(int type) {
  switch (type) {
  case 2:
    return Access::kWrite;
  case 3:
    return Access::kRead;
  case 4:
    return Access::kAccess;
  default:
    return std::nullopt;
  }
}

// The size of the next access to [addr, addr + len) of device space: naturally aligned, at most a
// word.
unsigned access_size(uint32_t addr, size_t len) {
  // Seven bytes from an address ending in 2 go as a halfword at 2, a word at 4 and a byte at 8.
  if (addr % 4 == 0 && len >= 4) {
    return 4;
  }
  return addr % 2 == 0 && len >= 2 ? 2 : 1;
}

// The whole range must lie in one of the two areas; one that runs over an edge does not count as
// device space.
bool device_space(uint32_t addr, size_t len) {
  using namespace emulated;
  return within(addr, len, kPeriphBase, kPeriphSize) || within(addr, len, kPpbBase, kPpbSize);
}

} // namespace

std::optional<std::pair<uint64_t, unsigned>> GdbTarget::read_register(size_t n) const {
  const auto &regs = registers();
  if (n >= regs.size()) {
    return std::nullopt;
  }
  return std::make_pair(core_->reg(regs[n].reg), regs[n].bits / 8);
}

bool GdbTarget::write_register(size_t n, uint64_t value) {
  const auto &regs = registers();
  if (n >= regs.size()) {
    return false;
  }
  core_->set_reg(regs[n].reg, value);
  changed_run_ = true;
  return true;
}

std::optional<std::vector<uint8_t>> GdbTarget::read_memory(uint32_t addr, size_t len) {
  // Summed in 64 bits, as 32 would wrap: 4 bytes at 0xFFFFFFFC end exactly at 2^32 and pass, 5 do
  // not.
  if (len == 0 || uint64_t(addr) + len > uint64_t(1) << 32) {
    return std::nullopt;
  }
  std::vector<uint8_t> out(len);
  if (!device_space(addr, len)) {
    try {
      core_->read_memory(addr, out);
    } catch (const std::out_of_range &) {
      return std::nullopt;
    }
    return out;
  }
  // Set before the first access, because a read that faults halfway has already had the side
  // effects of the accesses before it.
  changed_run_ = true;
  for (size_t i = 0; i < len;) {
    unsigned size = access_size(addr + uint32_t(i), len - i);
    uint32_t v = 0;
    try {
      v = board_->bus.read(addr + uint32_t(i), size);
    } catch (const BusFault &) {
      return std::nullopt;
    }
    for (unsigned b = 0; b < size; ++b) {
      // Least significant byte first: a word 0x11223344 comes out as 44 33 22 11.
      out[i + b] = uint8_t(v >> (8 * b));
    }
    i += size;
  }
  return out;
}

bool GdbTarget::write_memory(uint32_t addr, std::span<const uint8_t> bytes) {
  using namespace emulated;
  if (bytes.empty()) {
    return false;
  }
  changed_run_ = true;
  if (within(addr, bytes.size(), kRamBase, kRamSize)) {
    core_->write_memory(addr, bytes);
    return true;
  }
  if (!device_space(addr, bytes.size())) {
    return false;
  }
  for (size_t i = 0; i < bytes.size();) {
    unsigned size = access_size(addr + uint32_t(i), bytes.size() - i);
    uint32_t v = 0;
    for (unsigned b = 0; b < size; ++b) {
      v |= uint32_t(bytes[i + b]) << (8 * b);
    }
    try {
      board_->bus.write(addr + uint32_t(i), v, size);
    } catch (const BusFault &) {
      // The accesses made before the fault are not undone, so a false return can leave part of the
      // bytes stored.
      return false;
    }
    i += size;
  }
  return true;
}

bool GdbTarget::erase_flash(uint32_t addr, uint32_t len) {
  using namespace emulated;
  // Both the start and the length must be multiples of kFlashBlock; a partial block is refused,
  // not rounded.
  if (len == 0 || addr % kFlashBlock != 0 || len % kFlashBlock != 0 ||
      !within(addr, len, kFlashBase, kFlashSize)) {
    return false;
  }
  core_->write_memory(addr, std::vector<uint8_t>(len, 0xFF));
  changed_run_ = flash_programmed_ = true;
  return true;
}

bool GdbTarget::program_flash(uint32_t addr, std::span<const uint8_t> bytes) {
  using namespace emulated;
  if (bytes.empty() || !within(addr, bytes.size(), kFlashBase, kFlashSize)) {
    return false;
  }
  std::vector<uint8_t> cells(bytes.size());
  core_->read_memory(addr, cells);
  for (size_t i = 0; i < cells.size(); ++i) {
    // The AND lets bits be cleared but not set: 0x3C programmed over 0xF0 leaves 0x30. Bytes come
    // out as given only where the cells hold 0xFF.
    cells[i] &= bytes[i];
  }
  core_->write_memory(addr, cells);
  changed_run_ = flash_programmed_ = true;
  return true;
}

bool GdbTarget::insert_point(int type, uint32_t addr, uint32_t len) {
  if (type == 0 || type == 1) {
    if (!core_->add_breakpoint(addr)) {
      return false; // as many as the core takes
    }
    // Bit 0, which marks Thumb code in an address, is cleared in the key, so 0x101 and 0x100 share
    // one entry. remove_point() and hardware_breakpoint() look it up the same way.
    auto &counts = breaks_[addr & ~1u];
    (type == 0 ? counts.first : counts.second)++;
    return true;
  }
  auto access = watch_access(type);
  if (!access) {
    return false;
  }
  // The lookup creates an entry with count 0 when there is none. It is erased again if the core
  // refuses the point, or rebind() and stops() would take it for one that is set. Repeated inserts
  // only raise the count.
  int &count = watches_[{type, addr, len}];
  if (count == 0 && !core_->add_watchpoint(addr, len, *access)) {
    watches_.erase({type, addr, len});
    return false;
  }
  ++count;
  return true;
}

bool GdbTarget::remove_point(int type, uint32_t addr, uint32_t len) {
  if (type == 0 || type == 1) {
    auto it = breaks_.find(addr & ~1u);
    if (it == breaks_.end()) {
      return true; // removing one that is not there is no error
    }
    int &count = type == 0 ? it->second.first : it->second.second;
    // Held at zero, so removing a type that was not inserted leaves the other alone: with counts
    // (1, 0), removing type 1 keeps the breakpoint in the core.
    count = count > 0 ? count - 1 : 0;
    if (it->second.first == 0 && it->second.second == 0) {
      breaks_.erase(it);
      core_->remove_breakpoint(addr);
    }
    return true;
  }
  auto access = watch_access(type);
  if (!access) {
    return false;
  }
  auto it = watches_.find({type, addr, len});
  // The core's watchpoint goes only with the last of the inserts counted for the same type,
  // address and length.
  if (it != watches_.end() && --it->second == 0) {
    watches_.erase(it);
    core_->remove_watchpoint(addr, len, *access);
  }
  return true;
}

bool GdbTarget::hardware_breakpoint(uint32_t addr) const {
  auto it = breaks_.find(addr & ~1u);
  return it != breaks_.end() && it->second.second > 0;
}

void GdbTarget::remove_all_points() {
  breaks_.clear();
  watches_.clear();
  core_->clear_debug_points();
}

Rig *GdbTarget::rig() const { return holder_ != nullptr ? &holder_->rig() : nullptr; }

void GdbTarget::rebind(Board &board, EmulatedCore &core) {
  board_ = &board;
  core_ = &core;
  // Clears the new core, not the old one, so that it holds exactly the points in the two maps.
  core_->clear_debug_points();
  for (const auto &[addr, counts] : breaks_) {
    core_->add_breakpoint(addr);
  }
  for (const auto &[key, count] : watches_) {
    const auto &[type, addr, len] = key;
    // The dereference holds because insert_point() checks the type before it makes an entry, so
    // the keys carry only types 2 to 4.
    core_->add_watchpoint(addr, len, *watch_access(type));
  }
  // The new run holds only its inputs, as made from power-on: nothing the debugger changed.
  changed_run_ = flash_programmed_ = false;
}

ReplayStops GdbTarget::stops() const {
  ReplayStops s;
  for (const auto &[addr, counts] : breaks_) {
    s.breakpoints.push_back(addr);
  }
  for (const auto &[key, count] : watches_) {
    const auto &[type, addr, len] = key;
    s.watches.push_back({addr, len, *watch_access(type)});
  }
  return s;
}

void GdbTarget::reset() {
  if (Rig *rig = this->rig(); rig != nullptr) {
    rig->reset();
  } else {
    board_->reset();
    core_->reset();
  }
  // Programmed flash outlasts the reset, so a run with it still counts as changed; register and
  // memory changes alone are forgotten.
  changed_run_ = flash_programmed_;
}

Picos GdbTarget::time() const { return board_->sched.now(); }

std::string GdbTarget::where() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08x", unsigned(core_->reg(emulated::Reg::kPc)));
  std::string fn = core_->where();
  // The function name is added in brackets only when the core has one for this place.
  return fn.empty() ? buf : std::string(buf) + " (" + fn + ")";
}

} // namespace vboard::debug
