#include "chip/scb.h"

namespace vboard {

namespace {
// Offsets from 0xE000ED00.
constexpr uint32_t kCpuid = 0x00, kIcsr = 0x04, kVtor = 0x08, kAircr = 0x0C, kScr = 0x10, kCcr = 0x14,
                   kShpr1 = 0x18, kShpr3 = 0x20, kShcsr = 0x24, kCfsr = 0x28, kHfsr = 0x2C, kMmfar = 0x34,
                   kBfar = 0x38, kCpacr = 0x88, kStir = 0x200, kFpccr = 0x234, kFpcar = 0x238,
                   kFpdscr = 0x23C;
} // namespace

void Scb::reset() {
  vtor_ = aircr_prigroup_ = scr_ = shcsr_ = cfsr_ = hfsr_ = mmfar_ = bfar_ = cpacr_ = 0;
  ccr_ = kCcrStkalign;
  fpccr_ = kFpccrAspen | kFpccrLspen;
  fpcar_ = fpdscr_ = 0;
}

void Scb::record_fault(uint32_t cfsr_bits, uint32_t hfsr_bits, std::optional<uint32_t> bfar) {
  cfsr_ |= cfsr_bits;
  hfsr_ |= hfsr_bits;
  if (bfar) {
    bfar_ = *bfar;
    cfsr_ |= 0x8000; // BFARVALID
  }
}

uint32_t Scb::read(uint32_t off, unsigned size) {
  if (off >= kShpr1 && off < kShpr3 + 4) {
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) {
      v |= uint32_t(nvic_.priority_byte(int(4 + off - kShpr1 + i))) << (8 * i);
    }
    return v;
  }
  if (size != 4) {
    diag_.unimplemented(name(), off, false);
    return 0;
  }
  switch (off) {
  case kCpuid:
    return 0x410FC241; // Cortex-M4 r0p1
  case kIcsr: {
    uint32_t v = uint32_t(nvic_.current());
    for (int e = 2; e < Nvic::kExceptions; ++e) {
      if (nvic_.pending(e)) {
        v |= uint32_t(e) << 12; // VECTPENDING: the first pending one found
        v |= 0x00400000;        // ISRPENDING
        break;
      }
    }
    if (nvic_.pending(15)) {
      v |= 0x04000000;
    }
    if (nvic_.pending(14)) {
      v |= 0x10000000;
    }
    return v;
  }
  case kVtor:
    return vtor_;
  case kAircr:
    return 0xFA050000 | (aircr_prigroup_ << 8);
  case kScr:
    return scr_;
  case kCcr:
    return ccr_;
  case kShcsr:
    return shcsr_;
  case kCfsr:
    return cfsr_;
  case kHfsr:
    return hfsr_;
  case kMmfar:
    return mmfar_;
  case kBfar:
    return bfar_;
  case kCpacr:
    return cpacr_;
  case kFpccr:
    return fpccr_;
  case kFpcar:
    return fpcar_;
  case kFpdscr:
    return fpdscr_;
  }
  diag_.unimplemented(name(), off, false);
  return 0;
}

void Scb::write(uint32_t off, uint32_t value, unsigned size) {
  if (off >= kShpr1 && off < kShpr3 + 4) {
    for (unsigned i = 0; i < size; ++i) {
      nvic_.set_priority_byte(int(4 + off - kShpr1 + i), uint8_t(value >> (8 * i)));
    }
    return;
  }
  if (size != 4) {
    diag_.unimplemented(name(), off, true);
    return;
  }
  switch (off) {
  case kIcsr:
    if (value & 0x80000000) {
      nvic_.set_pending(2);
    }
    if (value & 0x10000000) {
      nvic_.set_pending(14);
    }
    if (value & 0x08000000) {
      nvic_.clear_pending(14);
    }
    if (value & 0x04000000) {
      nvic_.set_pending(15);
    }
    if (value & 0x02000000) {
      nvic_.clear_pending(15);
    }
    return;
  case kVtor:
    vtor_ = value & 0xFFFFFC00;
    return;
  case kAircr:
    if ((value >> 16) != 0x05FA) {
      return; // writes without the key are ignored
    }
    aircr_prigroup_ = (value >> 8) & 7;
    if (value & 4) {
      diag_.warn("SCB: a system reset request (AIRCR SYSRESETREQ) is not modelled; the board runs on");
    }
    return;
  case kScr:
    scr_ = value & 0x16;
    return;
  case kCcr:
    ccr_ = value & 0x31B;
    return;
  case kShcsr:
    shcsr_ = value & 0x0007FD8B;
    nvic_.set_fault_enabled(4, value & 0x10000);
    nvic_.set_fault_enabled(5, value & 0x20000);
    nvic_.set_fault_enabled(6, value & 0x40000);
    return;
  case kCfsr:
    cfsr_ &= ~value; // write one to clear
    return;
  case kHfsr:
    hfsr_ &= ~value;
    return;
  case kMmfar:
    mmfar_ = value;
    return;
  case kBfar:
    bfar_ = value;
    return;
  case kCpacr:
    cpacr_ = value & 0x00F00000;
    return;
  case kStir:
    if ((value & 0x1FF) + 16 < Nvic::kExceptions) {
      nvic_.set_pending(int(value & 0x1FF) + 16);
    }
    return;
  case kFpccr:
    fpccr_ = (fpccr_ & 0x3FFFFFFF) | (value & 0xC0000000);
    return;
  case kFpcar:
    fpcar_ = value & ~7u;
    return;
  case kFpdscr:
    fpdscr_ = value & 0x07C00000;
    return;
  }
  diag_.unimplemented(name(), off, true);
}

} // namespace vboard
