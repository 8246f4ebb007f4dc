// A firmware object's address as the bus sees it, for the host build's seam: in a file of its own,
// so that a program that brings its own register accesses (bench/limits/limit_native.cpp) links
// this part of the native core's seam without the rest.
#include "driverlib/hw_types.h"

#include <stdexcept>

namespace vboard::seam {

uint32_t address_of(const volatile void *p) {
  auto v = reinterpret_cast<uintptr_t>(p);
  if (v > 0xFFFFFFFFu) {
    throw std::logic_error("firmware object above 4 GiB: host binaries must be linked non-PIE");
  }
  return static_cast<uint32_t>(v);
}

} // namespace vboard::seam
