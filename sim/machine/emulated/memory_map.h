// The processor's address space in the emulator: flash and SRAM as host buffers mapped into it, and
// the ranges whose accesses the core answers itself: the peripheral and the system space (the
// board's bus) and the bit-band aliases of SRAM and of the peripherals (one word per bit), which the
// emulator does not model. Bus masters (the uDMA controller) reach flash and SRAM through here too.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "base/bus.h"

struct uc_struct;

namespace vboard {
class Diagnostics;
class ElfImage;
} // namespace vboard

namespace vboard::emulated {

class Cpu;

inline constexpr uint32_t kFlashBase = 0x00000000, kFlashSize = 256 * 1024;
inline constexpr uint32_t kRamBase = 0x20000000, kRamSize = 32 * 1024;
// The peripheral space and the private peripheral bus (the system control space among it).
inline constexpr uint32_t kPeriphBase = 0x40000000, kPeriphSize = 0x00100000;
inline constexpr uint32_t kPpbBase = 0xE0000000, kPpbSize = 0x00100000;
// What fills SRAM at power-on here, so that the deepest stack can be read off afterwards.
inline constexpr uint32_t kRamPaint = 0xA5A5A5A5;

inline bool in_flash(uint32_t addr) { return addr < kFlashBase + kFlashSize; }
inline bool in_ram(uint32_t addr) { return addr >= kRamBase && addr < kRamBase + kRamSize; }
// Whether [addr, addr + len) lies within the range of `size` bytes at `base`.
inline bool within(uint32_t addr, uint64_t len, uint32_t base, uint32_t size) {
  return addr >= base && addr + len <= uint64_t(base) + size;
}

class MemoryMap : public MemoryPort {
public:
  // What the accesses the memory map cannot answer from its buffers turn into.
  class Client {
  public:
    // The processor is about to access the peripheral or system space (or a bit-band alias).
    virtual void device_access() = 0;
    // That access, on the board's bus.
    virtual uint32_t device_read(uint32_t addr, unsigned size) = 0;
    virtual void device_write(uint32_t addr, uint32_t value, unsigned size) = 0;
    // A bus master stored into SRAM.
    virtual void memory_written(uint32_t addr, unsigned size) = 0;
    // An access ended in an exception, which cannot be thrown through the emulator.
    virtual void access_failed(std::exception_ptr error) = 0;

  protected:
    ~Client() = default;
  };

  MemoryMap(Diagnostics &diag, Client &client);
  MemoryMap(const MemoryMap &) = delete;
  MemoryMap &operator=(const MemoryMap &) = delete;

  // Maps flash, SRAM and the ranges of the callbacks into the emulator `uc`, which is to be closed
  // before the map goes (the emulator keeps pointers to the buffers and to the ranges).
  void map_into(uc_struct *uc);

  // Erases flash and writes the image's stored bytes into it; throws std::runtime_error on a
  // segment stored outside flash (only flash keeps its contents at reset).
  void load_flash(const ElfImage &image);
  // SRAM as at power-on: painted with kRamPaint.
  void power_on_ram();

  // The host bytes behind [addr, addr + size) of flash or SRAM; nullptr elsewhere.
  uint8_t *host(uint32_t addr, unsigned size);
  const uint8_t *host(uint32_t addr, unsigned size) const;
  // Flash or SRAM; std::out_of_range elsewhere. A poke into flash drops the emulator's translations
  // of the code there.
  uint32_t peek(uint32_t addr, unsigned size) const;
  void poke(uint32_t addr, uint32_t value, unsigned size);
  uint32_t word(uint32_t addr) const { return peek(addr, 4); }
  // A word of flash or SRAM the caller knows to be there.
  void set_word(uint32_t addr, uint32_t value);
  // The halfword of code at `addr`, 0 outside flash and SRAM.
  uint16_t halfword(uint32_t addr) const;

  // Stores into SRAM without the emulator's check for translated code written over, which costs
  // a heap allocation per store: every page of SRAM that holds no code (`code_pages`, 1 KiB each)
  // is marked for plain stores. The emulator drops the mark when it refills a page's translation
  // entry, so the core calls this now and then. Code found in a page that was marked puts every
  // page back to checked stores first.
  void keep_stores_plain(Cpu &cpu, uint32_t code_pages);

  // As a bus master sees it.
  bool contains(uint32_t addr, unsigned size) const override;
  uint32_t read(uint32_t addr, unsigned size) override;
  void write(uint32_t addr, uint32_t value, unsigned size) override;
  // SRAM, for the masters' loads (their stores come here, to be told to the core).
  Direct direct() const override;

private:
  // A range whose accesses come to the callbacks below.
  struct Region {
    MemoryMap *map;
    uint32_t base;   // where the range starts
    uint32_t size;   // bytes
    uint32_t target; // bit-band alias: the first byte it aliases; otherwise unused
    bool bitband;
  };

  static uint64_t on_read(uc_struct *uc, uint64_t offset, unsigned size, void *region);
  static void on_write(uc_struct *uc, uint64_t offset, unsigned size, uint64_t value, void *region);
  uint32_t mmio_read(const Region &r, uint32_t offset, unsigned size);
  void mmio_write(const Region &r, uint32_t offset, uint32_t value, unsigned size);

  uc_struct *uc_ = nullptr;
  Diagnostics &diag_;
  Client &client_;
  std::vector<uint8_t> flash_, ram_;
  std::array<Region, 4> regions_;
  uint32_t plain_code_pages_ = 0; // the code pages when SRAM was last marked
  uint32_t used_pages_ = 0;       // 1 KiB pages of SRAM found stored into since power-on
  std::vector<uint8_t> paint_;    // SRAM as painted at power-on
};

} // namespace vboard::emulated
