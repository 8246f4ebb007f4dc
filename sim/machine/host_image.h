// The host build of the firmware as the native core runs it: its vector table and reset handler.
// The only place above the firmware that names its start-up symbols.
#pragma once

#include "machine/native_core.h"

namespace vboard {

HostImage firmware_host_image();

} // namespace vboard
