// The seam the firmware's host build calls: every register access and processor primitive goes to
// the native core, which runs it against the board. (A firmware object's bus address is in
// seam_address.cpp, apart, so that a program with a seam of its own can keep that one.)
#include "driverlib/cpu.h"
#include "driverlib/hw_types.h"
#include "machine/native_core.h"

namespace vboard::seam {

uint32_t read(uint32_t addr, unsigned size) { return NativeCore::current().bus_read(addr, size); }

void write(uint32_t addr, uint32_t value, unsigned size) {
  NativeCore::current().bus_write(addr, value, size);
}

} // namespace vboard::seam

using vboard::NativeCore;

uint32_t CPUcpsid(void) { return NativeCore::current().cpsid(); }
uint32_t CPUcpsie(void) { return NativeCore::current().cpsie(); }
uint32_t CPUprimask(void) { return NativeCore::current().primask() ? 1 : 0; }
void CPUwfi(void) { NativeCore::current().spin(); }
void CPUSpin(void) { NativeCore::current().spin(); }
void CPUCycles(uint32_t ulCycles) { NativeCore::current().delay_cycles(ulCycles); }
