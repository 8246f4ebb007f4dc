// The bus: one wiring table from address ranges to peripheral models, and the memory port through
// which bus masters (the uDMA controller, the emulated core) reach RAM and flash.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vboard {

// A memory-mapped peripheral model. Offsets are relative to the start of the mapping.
class Peripheral {
public:
  virtual ~Peripheral() = default;
  virtual std::string name() const = 0;
  virtual uint32_t read(uint32_t offset, unsigned size) = 0;
  virtual void write(uint32_t offset, uint32_t value, unsigned size) = 0;
  // Back to the documented reset values.
  virtual void reset() = 0;
};

// An access the chip would answer with a bus fault.
class BusFault : public std::runtime_error {
public:
  BusFault(uint32_t addr, bool is_write, const std::string &why);
  uint32_t addr;
  bool is_write;
};

// RAM and flash as seen by a bus master.
class MemoryPort {
public:
  // A range of the port that is plain host memory: bus address a is at host address a + offset.
  // A port that must see the masters' stores itself (to tell the processor) names it for loads
  // only.
  struct Direct {
    uint32_t lo = 0;
    uint64_t hi = 0; // one past the end
    uintptr_t offset = 0;
    bool loads_only = false;
  };

  virtual ~MemoryPort() = default;
  virtual bool contains(uint32_t addr, unsigned size) const = 0;
  virtual uint32_t read(uint32_t addr, unsigned size) = 0;
  virtual void write(uint32_t addr, uint32_t value, unsigned size) = 0;
  // A port may name one such range (fixed for as long as it is the bus's port); masters then
  // reach it without a call per access. None by default.
  virtual Direct direct() const { return {}; }
};

class Bus {
public:
  struct Mapping {
    uint32_t base;
    uint32_t size;
    Peripheral *model;
    // Whether the peripheral's clock is on; an access while it is off faults. Empty: always on.
    std::function<bool()> clocked;
    // Whether the model answers on this range now, for a model reachable through one of several
    // apertures (a GPIO port on the legacy or the high-performance bus); an access to the range
    // not selected faults. Empty: always selected.
    std::function<bool()> selected;
    // Whether a write listener watches the model.
    bool watched = false;
  };

  // Adds a range; refuses one that overlaps a mapped range (std::logic_error).
  void map(uint32_t base, uint32_t size, Peripheral &model, std::function<bool()> clocked = {},
           std::function<bool()> selected = {});
  const std::vector<Mapping> &mappings() const { return maps_; }
  const Mapping *find(uint32_t addr) const;

  // A processor access to a peripheral register. Unmapped addresses and gated clocks raise BusFault.
  // Inline: the cores make one at every register access of the firmware.
  uint32_t read(uint32_t addr, unsigned size) {
    const Mapping &m = route(addr, size, false);
    return m.model->read(addr - m.base, size);
  }
  void write(uint32_t addr, uint32_t value, unsigned size) {
    access_write(addr, value, size);
    for (const auto &l : written_listeners_) {
      l();
    }
  }

  // A bus master's access: peripheral ranges as above, everything else through the memory port.
  void set_memory(MemoryPort *memory) {
    memory_ = memory;
    direct_ = memory != nullptr ? memory->direct() : MemoryPort::Direct{};
  }
  // Whether a bus master's access to [addr, addr + size) goes through without a fault now: memory,
  // or a peripheral's range whose clock is on and whose aperture is selected.
  bool master_accepts(uint32_t addr, unsigned size) const;
  // Whether [addr, addr + size) is memory (not a peripheral) to a bus master.
  bool in_memory(uint32_t addr, unsigned size) const {
    return in_direct(addr, size) || (memory_ != nullptr && memory_->contains(addr, size));
  }
  // Called with the offset and value of every processor (and bus master) write to one of `model`'s
  // registers, before the register sees it: a model that works ahead of the events falls back to
  // them here. Writes to other models do not call it.
  void on_register_write(const Peripheral &model, std::function<void(uint32_t offset, uint32_t value)> listener);
  // Called after every processor write to a peripheral register has taken effect (not after a
  // bus master's, which may be in the middle of its work).
  void on_register_written(std::function<void()> listener) {
    written_listeners_.push_back(std::move(listener));
  }
  uint32_t master_read(uint32_t addr, unsigned size) {
    if (in_direct(addr, size)) {
      return load(host(addr), size);
    }
    return master_read_slow(addr, size);
  }
  // The host bytes behind [addr, addr + n) where that is memory a bus master reads directly (a
  // run of items read at once); nullptr otherwise.
  const uint8_t *master_bytes(uint32_t addr, uint32_t n) const {
    return in_direct(addr, n) ? static_cast<const uint8_t *>(host(addr)) : nullptr;
  }
  void master_write(uint32_t addr, uint32_t value, unsigned size) {
    if (!direct_.loads_only && in_direct(addr, size)) {
      store(host(addr), value, size);
      return;
    }
    master_write_slow(addr, value, size);
  }

private:
  bool in_direct(uint32_t addr, unsigned size) const {
    return addr >= direct_.lo && uint64_t(addr) + size <= direct_.hi;
  }
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the memory port's direct window maps bus to host addresses
  void *host(uint32_t addr) const { return reinterpret_cast<void *>(uintptr_t(addr) + direct_.offset); }
  static uint32_t load(const void *p, unsigned size) {
    switch (size) {
    case 1:
      return *static_cast<const uint8_t *>(p);
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    default: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    }
  }
  static void store(void *p, uint32_t value, unsigned size) {
    switch (size) {
    case 1:
      *static_cast<uint8_t *>(p) = uint8_t(value);
      return;
    case 2: {
      uint16_t v = uint16_t(value);
      std::memcpy(p, &v, 2);
      return;
    }
    default:
      std::memcpy(p, &value, 4);
      return;
    }
  }
  uint32_t master_read_slow(uint32_t addr, unsigned size);
  void master_write_slow(uint32_t addr, uint32_t value, unsigned size);
  // The mapping at `addr` by the page table (find() where it cannot tell).
  const Mapping *lookup(uint32_t addr) const {
    if (const Region *r = region_of_[addr >> kRegionBits]) {
      const Mapping *m = r->pages[(addr >> kPageBits) & (r->pages.size() - 1)];
      if (m != nullptr && addr - m->base < m->size) {
        return m;
      }
    }
    return find(addr);
  }
  // Whether the mapping answers the access: within its end, its clock on, its aperture selected.
  static bool answers(const Mapping &m, uint32_t addr, unsigned size) {
    return addr - m.base + size <= m.size && (!m.clocked || m.clocked()) && (!m.selected || m.selected());
  }
  // Faults an access the mapping cannot answer.
  static void check(const Mapping &m, uint32_t addr, unsigned size, bool is_write) {
    if (!answers(m, addr, size)) {
      refuse(m, addr, size, is_write);
    }
  }
  [[noreturn]] static void refuse(const Mapping &m, uint32_t addr, unsigned size, bool is_write);
  void build_pages();
  std::vector<Mapping> maps_;
  // A page table over the 1 MiB regions that have mappings, 4 KiB a page: a page's entry is a
  // mapping with addresses in the page (nullptr: none); an address it does not hold (another
  // mapping's in the same page, or none) is find()'s to answer. A mapping too large to enter page
  // by page leaves the table unused.
  static constexpr unsigned kPageBits = 12, kRegionBits = 20;
  struct Region {
    uint32_t top; // address >> kRegionBits
    std::array<const Mapping *, 1u << (kRegionBits - kPageBits)> pages;
  };
  std::vector<Region> regions_;
  // Each 1 MiB region's entry in regions_ (nullptr: none, or the table unused).
  std::array<const Region *, size_t(1) << (32 - kRegionBits)> region_of_{};
  MemoryPort *memory_ = nullptr;
  MemoryPort::Direct direct_;
  struct WriteListener {
    const Peripheral *model;
    std::function<void(uint32_t, uint32_t)> fn;
  };
  std::vector<WriteListener> write_listeners_;
  std::vector<std::function<void()>> written_listeners_;
  // The mapping that answers the access, or BusFault.
  const Mapping &route(uint32_t addr, unsigned size, bool is_write) const {
    const Mapping *m = lookup(addr);
    if (m == nullptr) {
      unmapped(addr, is_write);
    }
    check(*m, addr, size, is_write);
    return *m;
  }
  [[noreturn]] static void unmapped(uint32_t addr, bool is_write);
  // The listeners see a write before the checks, whatever they find.
  void access_write(uint32_t addr, uint32_t value, unsigned size) {
    const Mapping *m = lookup(addr);
    if (m == nullptr) {
      unmapped(addr, true);
    }
    if (m->watched) {
      tell_listeners(*m, addr, value);
    }
    check(*m, addr, size, true);
    m->model->write(addr - m->base, value, size);
  }
  void tell_listeners(const Mapping &m, uint32_t addr, uint32_t value);
};

std::string hex32(uint32_t v);

} // namespace vboard
