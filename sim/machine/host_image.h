// The host build of the firmware as the native core runs it: its vector table and reset handler,
// and the statics a tool may watch by name, as a debugger reads them from the image's symbols. The
// only place above the firmware that names its symbols.
#pragma once

#include "machine/cores.h"

namespace vboard {

// What a program that links the firmware's host build hands to CoreRequest::host.
HostBuild firmware_host_build();

} // namespace vboard
