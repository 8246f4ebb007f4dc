// The bus: one wiring table from address ranges to peripheral models, and the memory port through
// which bus masters (the uDMA controller, the emulated core) reach RAM and flash.
#pragma once

#include <cstdint>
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
  virtual ~MemoryPort() = default;
  virtual bool contains(uint32_t addr, unsigned size) const = 0;
  virtual uint32_t read(uint32_t addr, unsigned size) = 0;
  virtual void write(uint32_t addr, uint32_t value, unsigned size) = 0;
};

class Bus {
public:
  struct Mapping {
    uint32_t base;
    uint32_t size;
    Peripheral *model;
    // Whether the peripheral's clock is on; an access while it is off faults. Empty: always on.
    std::function<bool()> clocked;
  };

  // Adds a range; refuses one that overlaps a mapped range (std::logic_error).
  void map(uint32_t base, uint32_t size, Peripheral &model, std::function<bool()> clocked = {});
  const std::vector<Mapping> &mappings() const { return maps_; }
  const Mapping *find(uint32_t addr) const;

  // A processor access to a peripheral register. Unmapped addresses and gated clocks raise BusFault.
  uint32_t read(uint32_t addr, unsigned size);
  void write(uint32_t addr, uint32_t value, unsigned size);

  // A bus master's access: peripheral ranges as above, everything else through the memory port.
  void set_memory(MemoryPort *memory) { memory_ = memory; }
  uint32_t master_read(uint32_t addr, unsigned size);
  void master_write(uint32_t addr, uint32_t value, unsigned size);

private:
  const Mapping &route(uint32_t addr, unsigned size, bool is_write) const;
  std::vector<Mapping> maps_;
  MemoryPort *memory_ = nullptr;
};

std::string hex32(uint32_t v);

} // namespace vboard
