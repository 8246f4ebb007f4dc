/*
 * Builds warning texts and passes on each distinct one once; the set detects repeats while the
 * vector keeps their order, and quiet mode still records them.
 */
#include "base/diag.h"

#include <cstdio>

#include "base/bus.h"

namespace vboard {

void Diagnostics::unimplemented(const std::string &model, uint32_t offset, bool is_write) {
  warn(model + ": unimplemented register " + (is_write ? "write" : "read") + " at offset " + hex32(offset));
}

void Diagnostics::warn(const std::string &text) {
  if (!seen_.insert(text).second) {
    return;
  }
  messages_.push_back(text);
  if (!quiet_) {
    std::fprintf(stderr, "vboard: %s\n", text.c_str());
  }
}

} // namespace vboard
