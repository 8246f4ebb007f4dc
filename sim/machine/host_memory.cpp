#include "machine/host_memory.h"

#include <cstring>
#include <stdexcept>

// Bounds of the host executable's image, from the GNU linker.
extern "C" char __executable_start[]; // NOLINT(bugprone-reserved-identifier): the linker's name
extern "C" char _end[];

namespace vboard {

HostMemory::HostMemory() {
  if (reinterpret_cast<uintptr_t>(_end) > 0xFFFFFFFFu) {
    throw std::logic_error("host binary is linked above 4 GiB: link it non-PIE (-no-pie)");
  }
}

bool HostMemory::contains(uint32_t addr, unsigned size) const {
  auto lo = reinterpret_cast<uintptr_t>(__executable_start);
  auto hi = reinterpret_cast<uintptr_t>(_end);
  return addr >= lo && uint64_t(addr) + size <= hi;
}

uint32_t HostMemory::read(uint32_t addr, unsigned size) {
  uint32_t v = 0;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a bus address is the host address of a firmware static
  std::memcpy(&v, reinterpret_cast<const void *>(uintptr_t(addr)), size);
  return v;
}

void HostMemory::write(uint32_t addr, uint32_t value, unsigned size) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a bus address is the host address of a firmware static
  std::memcpy(reinterpret_cast<void *>(uintptr_t(addr)), &value, size);
}

// The whole image is host memory at the very addresses the bus uses.
MemoryPort::Direct HostMemory::direct() const {
  return {uint32_t(reinterpret_cast<uintptr_t>(__executable_start)), reinterpret_cast<uintptr_t>(_end), 0};
}

} // namespace vboard
