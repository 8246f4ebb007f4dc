// RAM and flash of the host build as the bus masters see them: the firmware's statics, which the
// host links below 4 GiB. The native core puts it on the bus; the emulated core brings memory of
// its own.
#pragma once

#include <cstdint>

#include "base/bus.h"

namespace vboard {

class HostMemory : public MemoryPort {
public:
  // Refuses a host binary linked above 4 GiB, whose statics no bus address reaches.
  HostMemory();

  bool contains(uint32_t addr, unsigned size) const override;
  uint32_t read(uint32_t addr, unsigned size) override;
  void write(uint32_t addr, uint32_t value, unsigned size) override;
  Direct direct() const override;
};

} // namespace vboard
