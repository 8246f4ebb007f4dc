// What the core knows of each translated block of code, by its start address: its size and
// instruction count and the kinds of instruction in it, decoded once per address; marks set on it
// from outside (the entry of a profiled function); and the idle fast-forward's counters for the
// block when it is the tail of a loop.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "machine/emulated/memory_map.h"

namespace vboard::emulated {

// Marks of a block, kept when it is decoded again.
inline constexpr uint8_t kMarkProfiled = 1; // a profiled function starts here
inline constexpr uint8_t kMarkObserved = 2; // an execution observer wants to see every block

// 32 bytes: the block hook finds an entry by a shift.
struct alignas(32) BlockInfo {
  uint16_t size = 0; // bytes; 0: not decoded yet
  uint16_t instructions = 0;
  uint8_t flags = 0; // thumb::Flags
  uint8_t marks = 0;
  // Fast-forward: consecutive passes that changed the registers, and passes to let go by before
  // looking again.
  struct Loop {
    uint8_t misses = 0;
    uint16_t skip = 0;
  } loop;
  uint32_t first_float = 0; // the first floating-point instruction (when thumb::kFloat)
  // Processor cycles, by whether the flash waits (index 1) or not: of the block when its last
  // instruction does not branch, and what a branch there adds (thumb::Run).
  std::array<uint16_t, 2> cycles{};
  std::array<uint8_t, 2> taken{};
  uint8_t quotient = 0xFF; // the register of its last divide's quotient, 0xFF: none
  uint16_t writes = 0;     // R0-R14 it may write (thumb::Run::writes)
};
static_assert(sizeof(BlockInfo) == 32);

class BlockCache {
public:
  explicit BlockCache(const MemoryMap &memory);

  // The entry of a block in flash, decoded or not: the block hook's quick look.
  const BlockInfo &flash_entry(uint32_t addr) const { return flash_[(addr - kFlashBase) / 2]; }
  // The block of `size` bytes at `addr`, decoded now unless it was at that size. Code outside flash
  // and SRAM is decoded every time.
  BlockInfo &decoded(uint32_t addr, uint32_t size) {
    BlockInfo &bi = entry(addr);
    return bi.size == size && &bi != &scratch_ ? bi : decode(bi, addr, size);
  }
  void mark(uint32_t flash_addr, uint8_t marks) { flash_[(flash_addr - kFlashBase) / 2].marks |= marks; }
  // Marks every block of flash, now and after flash is forgotten.
  void mark_all(uint8_t marks);
  // The block at `addr` as last decoded, or nullptr when none is known there.
  const BlockInfo *find(uint32_t addr) {
    const BlockInfo &bi = entry(addr);
    return bi.size != 0 && &bi != &scratch_ ? &bi : nullptr;
  }
  // The 1 KiB pages of SRAM that code has run from (bit n: the page at kRamBase + n KiB), and who is
  // told at once when a page joins them (code in SRAM must keep the emulator's check of stores).
  uint32_t ram_code_pages() const { return ram_code_pages_; }
  void on_ram_code(std::function<void(uint32_t pages)> listener) { ram_code_listener_ = std::move(listener); }
  // Code changed: everything known of flash (marks included), of SRAM, or of both, is dropped.
  void forget_flash();
  void forget_ram();
  void forget_all();

private:
  BlockInfo &entry(uint32_t addr) {
    if (in_flash(addr)) {
      return flash_[(addr - kFlashBase) / 2];
    }
    return in_ram(addr) ? ram_[(addr - kRamBase) / 2] : scratch_;
  }
  BlockInfo &decode(BlockInfo &bi, uint32_t addr, uint32_t size);

  BlockInfo scratch_; // (first: its alignment would pad the members around it)
  const MemoryMap &memory_;
  std::vector<BlockInfo> flash_, ram_;
  uint32_t ram_code_pages_ = 0;
  uint8_t all_marks_ = 0;
  std::function<void(uint32_t)> ram_code_listener_;
};

} // namespace vboard::emulated
