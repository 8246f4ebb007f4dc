// PLACEHOLDER until the system-control model lands: every clock on, nothing implemented.
#include "chip/sysctl.h"

namespace vboard {
SysCtl::SysCtl(Scheduler &, Diagnostics &) {}
uint32_t SysCtl::read(uint32_t, unsigned) { return 0; }
void SysCtl::write(uint32_t, uint32_t, unsigned) {}
void SysCtl::reset() {}
bool SysCtl::clocked(Module, int) const { return true; }
void SysCtl::set_reset_cause(uint32_t) {}
uint32_t SysCtl::reset_cause() const { return 0; }
uint32_t SysCtl::system_clock_hz() const { return 16000000; }
} // namespace vboard
