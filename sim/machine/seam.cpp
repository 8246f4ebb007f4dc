// The seam the firmware's host build calls: every register access and processor primitive goes to
// the native core, which runs it against the board.
#include "driverlib/cpu.h"
#include "driverlib/hw_types.h"
#include "machine/native_core.h"

#include <stdexcept>

namespace vboard::seam {

uint32_t read(uint32_t addr, unsigned size) { return NativeCore::current().bus_read(addr, size); }

void write(uint32_t addr, uint32_t value, unsigned size) {
  NativeCore::current().bus_write(addr, value, size);
}

uint32_t address_of(const volatile void *p) {
  auto v = reinterpret_cast<uintptr_t>(p);
  if (v > 0xFFFFFFFFu) {
    throw std::logic_error("firmware object above 4 GiB: host binaries must be linked non-PIE");
  }
  return static_cast<uint32_t>(v);
}

} // namespace vboard::seam

using vboard::NativeCore;

uint32_t CPUcpsid(void) { return NativeCore::current().cpsid(); }
uint32_t CPUcpsie(void) { return NativeCore::current().cpsie(); }
uint32_t CPUprimask(void) { return NativeCore::current().primask() ? 1 : 0; }
void CPUwfi(void) { NativeCore::current().spin(); }
void CPUSpin(void) { NativeCore::current().spin(); }
void CPUCycles(uint32_t ulCycles) { NativeCore::current().delay_cycles(ulCycles); }
