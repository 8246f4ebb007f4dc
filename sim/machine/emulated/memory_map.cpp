/*
 * Holds the bytes of flash and SRAM in host arrays and maps those same arrays into the emulator,
 * so that emulated code, bus masters and host-side reads see one copy. Accesses to peripheral
 * space, system space and the bit-band aliases arrive through callbacks instead, which pass them
 * to the client or turn an alias access into one on a single bit. map_into() comes before
 * load_flash() and before a poke() into flash, since both drop translated code through the
 * emulator handle it stores.
 */
#include "machine/emulated/memory_map.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/diag.h"
#include "machine/emulated/cpu.h"
#include "machine/emulated/elf_image.h"

#include <unicorn/unicorn.h>

namespace vboard::emulated {

namespace {

// Each bit has a 4-byte word of its own in the alias, so a byte takes 32 bytes there.
constexpr uint32_t kPeriphAlias = 0x42000000, kPeriphAliasSize = kPeriphSize * 32;
constexpr uint32_t kRamAlias = 0x22000000, kRamAliasSize = kRamSize * 32;

// The word a bit-band alias offset stands for, and the bit of it.
struct AliasedBit {
  uint32_t word;
  uint32_t shift;
};
// Offset 0x2C, for example, is byte 1 and bit 11 % 8 = 3 of the target, which gives the word at
// offset 0 and shift 1 * 8 + 3 = 11.
AliasedBit aliased_bit(uint32_t target, uint32_t offset) {
  uint32_t byte = target + offset / 32, bit = (offset / 4) % 8;
  return {byte & ~3u, (byte & 3) * 8 + bit};
}

} // namespace

MemoryMap::MemoryMap(Diagnostics &diag, Client &client)
    : diag_(diag), client_(client), flash_(kFlashSize, 0xFF),
      ram_(kRamSize, 0), regions_{Region{this, kPeriphBase, kPeriphSize, 0, false},
                                  Region{this, kPpbBase, kPpbSize, 0, false},
                                  Region{this, kPeriphAlias, kPeriphAliasSize, kPeriphBase, true},
                                  Region{this, kRamAlias, kRamAliasSize, kRamBase, true}} {}

void MemoryMap::map_into(uc_struct *uc) {
  uc_ = uc;
  check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "flash");
  check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_.data()), "SRAM");
  // The emulator keeps the address of each region for its callbacks, so regions_ must stay where
  // it is while the mapping is in use.
  for (Region &r : regions_) {
    check(uc_mmio_map(uc_, r.base, r.size, on_read, &r, on_write, &r), "peripheral space");
  }
}

void MemoryMap::load_flash(const ElfImage &image) {
  std::fill(flash_.begin(), flash_.end(), 0xFF); // erased flash
  for (const auto &seg : image.segments()) {
    if (seg.bytes.empty()) {
      continue; // zero-filled data: the reset handler clears it
    }
    // The end is computed in 64 bits, so a segment near the top of the address space cannot wrap
    // round and pass.
    if (seg.load_addr < kFlashBase || uint64_t(seg.load_addr) + seg.bytes.size() > kFlashBase + kFlashSize) {
      throw std::runtime_error(image.path() + ": segment at " + hex32(seg.load_addr) +
                               " is not stored in flash; only flash keeps its contents at reset");
    }
    std::memcpy(flash_.data() + (seg.load_addr - kFlashBase), seg.bytes.data(), seg.bytes.size());
  }
  // Blocks translated from the former flash contents would otherwise go on running.
  uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
}

void MemoryMap::power_on_ram() {
  used_pages_ = 0;
  paint_.resize(kRamSize);
  for (uint32_t a = 0; a < kRamSize; a += 4) {
    std::memcpy(ram_.data() + a, &kRamPaint, 4);
  }
  // The copy is what keep_stores_plain() compares pages with to find those not yet stored into.
  std::copy(ram_.begin(), ram_.end(), paint_.begin());
}

uint8_t *MemoryMap::host(uint32_t addr, unsigned size) {
  return const_cast<uint8_t *>(static_cast<const MemoryMap *>(this)->host(addr, size));
}

const uint8_t *MemoryMap::host(uint32_t addr, unsigned size) const {
  // In 64 bits the end cannot wrap: 0xFFFFFFFE with size 4 ends at 0x100000002 and matches neither
  // memory.
  uint64_t end = uint64_t(addr) + size;
  if (addr >= kRamBase && end <= uint64_t(kRamBase) + kRamSize) {
    return ram_.data() + (addr - kRamBase);
  }
  if (end <= uint64_t(kFlashBase) + kFlashSize) {
    return flash_.data() + (addr - kFlashBase);
  }
  return nullptr;
}

uint32_t MemoryMap::peek(uint32_t addr, unsigned size) const {
  const uint8_t *p = host(addr, size);
  if (p == nullptr) {
    throw std::out_of_range("emulated core: " + hex32(addr) + " is neither flash nor SRAM");
  }
  // Starts at zero because a copy of 1 or 2 bytes leaves the upper ones alone; `size` is at most
  // 4.
  uint32_t v = 0;
  std::memcpy(&v, p, size);
  return v;
}

void MemoryMap::poke(uint32_t addr, uint32_t value, unsigned size) {
  uint8_t *p = host(addr, size);
  if (p == nullptr) {
    throw std::out_of_range("emulated core: " + hex32(addr) + " is neither flash nor SRAM");
  }
  std::memcpy(p, &value, size);
  if (in_flash(addr)) {
    // The emulator does not see this store, so translations of the changed code are dropped here.
    uc_ctl_remove_cache(uc_, addr & ~1u, addr + size + 4);
  }
}

// The word must lie in flash or SRAM: host()'s result is used unchecked.
void MemoryMap::set_word(uint32_t addr, uint32_t value) { std::memcpy(host(addr, 4), &value, 4); }

// Gives 0 outside flash and SRAM rather than throwing, unlike peek(), so a decoder may read past
// the end.
uint16_t MemoryMap::halfword(uint32_t addr) const {
  const uint8_t *p = host(addr, 2);
  return p ? uint16_t(p[0] | (p[1] << 8)) : uint16_t(0);
}

bool MemoryMap::contains(uint32_t addr, unsigned size) const {
  uint64_t end = uint64_t(addr) + size;
  return (addr >= kRamBase && end <= uint64_t(kRamBase) + kRamSize) ||
         end <= uint64_t(kFlashBase) + kFlashSize;
}

uint32_t MemoryMap::read(uint32_t addr, unsigned size) { return peek(addr, size); }

MemoryPort::Direct MemoryMap::direct() const {
  // The third value is biased by kRamBase: adding an SRAM address to it gives the host address of
  // that byte.
  return {kRamBase, uint64_t(kRamBase) + kRamSize, reinterpret_cast<uintptr_t>(ram_.data()) - kRamBase, true};
}

void MemoryMap::write(uint32_t addr, uint32_t value, unsigned size) {
  if (in_flash(addr)) {
    diag_.warn("bus master write to flash at " + hex32(addr) + " ignored");
    return;
  }
  std::memcpy(host(addr, size), &value, size);
  // Told after the copy, so the client finds the new contents in place.
  client_.memory_written(addr, size);
}

void MemoryMap::keep_stores_plain(Cpu &cpu, uint32_t code_pages) {
  // Only bits that are new since the last call matter here; a page that no longer holds code needs
  // no return to checked stores.
  if (code_pages & ~plain_code_pages_) {
    cpu.checked_stores(); // a page marked before holds code now
  }
  plain_code_pages_ = code_pages;
  const uint32_t page = cpu.page_size();
  for (uint32_t a = kRamBase; a < kRamBase + kRamSize; a += page) {
    // Any 1 KiB piece of the emulator's page with code keeps the whole page checked.
    uint32_t first = (a - kRamBase) / 1024, pieces = page >= 1024 ? page / 1024 : 1;
    // With 4 KiB pages the second page has first = 4 and pieces = 4, so mask = 0xF0. Shifting a
    // 32-bit value by 32 is undefined, hence the separate case.
    uint32_t mask = pieces >= 32 ? ~0u : ((1u << pieces) - 1) << first;
    if ((code_pages & mask) != 0) {
      continue;
    }
    // Pages that still hold the power-on paint alone have not been stored into: nothing to gain.
    if (!(used_pages_ & mask)) {
      // The paint repeats every 4 bytes, so the start of paint_ serves for any page.
      if (std::memcmp(ram_.data() + (a - kRamBase), paint_.data(), std::min<size_t>(page, paint_.size())) ==
          0) {
        continue;
      }
      // Stays set until the next power_on_ram(), which spares later calls the comparison.
      used_pages_ |= mask;
    }
    if (!cpu.plain_stores(a)) {
      return;
    }
  }
}

// ---- Peripheral space, system space and the bit-band aliases.

uint64_t MemoryMap::on_read(uc_struct *, uint64_t offset, unsigned size, void *p) {
  const Region &r = *static_cast<const Region *>(p);
  return r.map->mmio_read(r, uint32_t(offset), size);
}

void MemoryMap::on_write(uc_struct *, uint64_t offset, unsigned size, uint64_t value, void *p) {
  const Region &r = *static_cast<const Region *>(p);
  r.map->mmio_write(r, uint32_t(offset), uint32_t(value), size);
}

uint32_t MemoryMap::mmio_read(const Region &r, uint32_t offset, unsigned size) {
  uint32_t v = 0;
  // An exception must not unwind through the emulator's own frames, so it is handed to the client
  // and the read yields 0.
  try {
    client_.device_access();
    if (!r.bitband) {
      return client_.device_read(r.base + offset, size);
    }
    AliasedBit b = aliased_bit(r.target, offset);
    // The SRAM alias reads the array directly; the peripheral alias reads the whole word from the
    // device, with whatever effect that read has.
    uint32_t w = r.target == kRamBase ? word(b.word) : client_.device_read(b.word, 4);
    v = (w >> b.shift) & 1;
  } catch (...) {
    client_.access_failed(std::current_exception());
  }
  return v;
}

void MemoryMap::mmio_write(const Region &r, uint32_t offset, uint32_t value, unsigned size) {
  try {
    client_.device_access();
    if (!r.bitband) {
      client_.device_write(r.base + offset, value, size);
      return;
    }
    AliasedBit b = aliased_bit(r.target, offset);
    // Only bit 0 of the value counts: writing 2 clears the bit, writing 3 sets it. The word's
    // other bits are written back as read.
    auto merged = [&](uint32_t w) { return (w & ~(1u << b.shift)) | ((value & 1) << b.shift); };
    if (r.target == kRamBase) {
      set_word(b.word, merged(word(b.word)));
    } else {
      client_.device_write(b.word, merged(client_.device_read(b.word, 4)), 4);
    }
  } catch (...) {
    client_.access_failed(std::current_exception());
  }
}

} // namespace vboard::emulated
