// What a test or benchmark asks of the rig for a run of the whole firmware from reset: the core by
// name, the host build on the native core, the build's firmware.elf on the emulated core.
#pragma once

#include <string_view>

#include "machine/cores.h"
#include "machine/host_image.h"
#include "machine/rig.h"

inline vboard::CoreRequest firmware_request(std::string_view core, bool fast_forward = true) {
  vboard::CoreRequest r;
  r.name = core;
  r.host = vboard::firmware_host_build();
  r.fast_forward = fast_forward;
  return r;
}
