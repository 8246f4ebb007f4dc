// The host build of the firmware as the native core runs it: its vector table and reset handler,
// and the statics a tool may watch by name, as a debugger reads them from the image's symbols. The
// only place above the firmware that names its symbols.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "machine/native_core.h"

namespace vboard {

HostImage firmware_host_image();

// A reader of the firmware static named `symbol` (as the image's symbol table names it), or an
// empty function if the host build has no such static to watch.
std::function<uint32_t()> host_watch(std::string_view symbol);

} // namespace vboard
