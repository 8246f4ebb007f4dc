#include "machine/host_image.h"

#include "startup_gcc.h"

namespace vboard {

HostImage firmware_host_image() { return {g_pfnVectors, NUM_INTERRUPTS, ResetISR}; }

} // namespace vboard
