// The board with the native core beside it: what the chip and module tests run the firmware's host
// build on. The test itself is the foreground, unless it runs a firmware function as one.
#pragma once

#include "machine/board.h"
#include "machine/native_core.h"

struct NativeBoard : vboard::Board {
  vboard::NativeCore core{*this};
};
