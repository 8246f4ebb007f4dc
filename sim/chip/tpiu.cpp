#include "chip/tpiu.h"

namespace vboard {

namespace {
// Offsets from 0xE0040000.
constexpr uint32_t kSspsr = 0x000, kCspsr = 0x004, kAcpr = 0x010, kSppr = 0x0F0, kFfsr = 0x300, kFfcr = 0x304,
                   kType = 0xFC8;
// One-bit port only (SSPSR, CSPSR); the formatter stopped (FFSR); TYPE: serial wire output with
// Manchester and NRZ.
constexpr uint32_t kSspsrValue = 0x1, kFfsrValue = 0x8, kFfcrReset = 0x102, kTypeValue = 0xCA1;
} // namespace

void Tpiu::reset() {
  cspsr_ = 0x1;
  acpr_ = 0;
  sppr_ = 0x1; // Manchester
  ffcr_ = kFfcrReset;
}

uint32_t Tpiu::read(uint32_t off, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, false);
    return 0;
  }
  switch (off) {
  case kSspsr:
    return kSspsrValue;
  case kCspsr:
    return cspsr_;
  case kAcpr:
    return acpr_;
  case kSppr:
    return sppr_;
  case kFfsr:
    return kFfsrValue;
  case kFfcr:
    return ffcr_;
  case kType:
    return kTypeValue;
  }
  diag_.unimplemented(name(), off, false);
  return 0;
}

void Tpiu::write(uint32_t off, uint32_t value, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, true);
    return;
  }
  switch (off) {
  case kCspsr:
    cspsr_ = value & kSspsrValue;
    return;
  case kAcpr:
    acpr_ = value & 0xFFFF;
    return;
  case kSppr:
    sppr_ = value & 0x3;
    return;
  case kFfcr:
    ffcr_ = (ffcr_ & ~0x2u) | (value & 0x2); // EnFCont; TrigIn reads 1
    return;
  case kSspsr:
  case kFfsr:
  case kType:
    return; // read-only
  }
  diag_.unimplemented(name(), off, true);
}

} // namespace vboard
