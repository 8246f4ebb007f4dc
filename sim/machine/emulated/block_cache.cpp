/*
 * Decodes blocks into tables with one entry per halfword of flash and SRAM, and gathers the SRAM
 * pages that hold code; a blanked entry has size 0, so its next lookup decodes it again.
 */
#include "machine/emulated/block_cache.h"

#include <algorithm>

#include "machine/emulated/thumb.h"

namespace vboard::emulated {

BlockCache::BlockCache(const MemoryMap &memory)
    : memory_(memory), flash_(kFlashSize / 2), ram_(kRamSize / 2) {}

BlockInfo &BlockCache::decode(BlockInfo &bi, uint32_t addr, uint32_t size) {
  thumb::Run r = thumb::decode(addr, size, [this](uint32_t a) { return memory_.halfword(a); },
                              in_flash(addr));
  uint8_t marks = bi.marks;
  bi = BlockInfo{};
  bi.marks = marks;
  bi.size = uint16_t(size);
  bi.instructions = uint16_t(r.instructions);
  bi.flags = r.flags;
  bi.first_float = r.first_float;
  for (size_t i = 0; i < 2; ++i) {
    // Saturates at 65535, where a bare cast would wrap 65536 to 0.
    bi.cycles[i] = uint16_t(std::min<uint32_t>(r.cycles[i], UINT16_MAX));
    bi.taken[i] = uint8_t(r.taken[i]);
  }
  bi.quotient = r.quotient;
  bi.writes = r.writes;
  if (in_ram(addr)) {
    // A block can straddle pages: 4 bytes at kRamBase + 0x7FE set bits 1 and 2. The listener is
    // called only when the mask grows.
    uint32_t before = ram_code_pages_;
    for (uint32_t a = addr; a < addr + size && in_ram(a); a += 2) {
      ram_code_pages_ |= 1u << ((a - kRamBase) / 1024);
    }
    if (ram_code_pages_ != before && ram_code_listener_) {
      ram_code_listener_(ram_code_pages_);
    }
  }
  return bi;
}

void BlockCache::forget_flash() {
  BlockInfo blank;
  blank.marks = all_marks_;
  std::fill(flash_.begin(), flash_.end(), blank);
}

void BlockCache::mark_all(uint8_t marks) {
  all_marks_ |= marks;
  for (BlockInfo &bi : flash_) {
    bi.marks |= marks;
  }
}

// ram_code_pages_ keeps its bits, so decoding in those pages again does not call the listener.
void BlockCache::forget_ram() { std::fill(ram_.begin(), ram_.end(), BlockInfo{}); }

void BlockCache::forget_all() {
  forget_flash();
  forget_ram();
}

} // namespace vboard::emulated
