/*
 * Decodes accesses to the processor's system registers by offset and keeps the fault, trace and
 * floating-point state that a core reads back through the accessors. Priorities, pending bits and
 * the fault enables that take effect live in the Nvic, which read() and write() query and change,
 * so the two blocks have to be reset together. Two writes leave through lines: AIRCR pulses the
 * reset request and DEMCR drives the trace enable.
 */
#include "chip/scb.h"

namespace vboard {

namespace {
// Offsets from 0xE000ED00.
constexpr uint32_t kCpuid = 0x00, kIcsr = 0x04, kVtor = 0x08, kAircr = 0x0C, kScr = 0x10, kCcr = 0x14,
                   kShpr1 = 0x18, kShpr3 = 0x20, kShcsr = 0x24, kCfsr = 0x28, kHfsr = 0x2C, kMmfar = 0x34,
                   kBfar = 0x38, kCpacr = 0x88, kStir = 0x200, kFpccr = 0x234, kFpcar = 0x238,
                   kFpdscr = 0x23C;
constexpr uint32_t kMpuType = 0x90, kMpuCtrl = 0x94, kMpuRnr = 0x98, kMpuRbar = 0x9C, kMpuAliasEnd = 0xBC,
                   kDhcsr = 0xF0, kDcrsr = 0xF4, kDcrdr = 0xF8, kDemcr = 0xFC, kAfsr = 0x3C, kDfsr = 0x30,
                   kMvfr0 = 0x240, kMvfr1 = 0x244;
constexpr uint32_t kAircrSysresetreq = 1u << 2, kDemcrTrcena = 1u << 24;
// DEMCR's writable bits: TRCENA, the monitor bits and the vector catches.
constexpr uint32_t kDemcrWritable = 0x010F07F1;

// The processor's feature registers (0xE000ED40-0xE000ED7C): ID_PFR0-1, ID_DFR0, ID_AFR0,
// ID_MMFR0-3, ID_ISAR0-4, as a Cortex-M4 with the FPU reports them; then MVFR0-1 of its FPU.
constexpr uint32_t kFeatureFirst = 0x40;
constexpr uint32_t kFeatures[] = {0x00000030, 0x00000200, 0x00100000, 0x00000000, 0x00100030,
                                  0x00000000, 0x01000000, 0x00000000, 0x01101110, 0x02111000,
                                  0x21112231, 0x01111110, 0x01310132};
constexpr uint32_t kMvfr0Value = 0x10110021, kMvfr1Value = 0x11000011;
// MPU_TYPE: eight regions, unified.
constexpr uint32_t kMpuTypeValue = 0x00000800;
} // namespace

// Also run by the constructor. Exception state is left to Nvic::reset(), which clears the enables
// of faults 4 to 6 just as SHCSR is cleared here.
void Scb::reset() {
  vtor_ = aircr_prigroup_ = scr_ = shcsr_ = cfsr_ = hfsr_ = mmfar_ = bfar_ = cpacr_ = 0;
  ccr_ = kCcrStkalign;
  fpccr_ = kFpccrAspen | kFpccrLspen;
  fpcar_ = fpdscr_ = 0;
  demcr_ = mpu_ctrl_ = mpu_rnr_ = 0;
  mpu_rbar_.fill(0);
  mpu_rasr_.fill(0);
  trace_enable.set(false);
  reset_request.set(false);
}

// Status bits accumulate over faults until software writes ones to clear them. Without an address,
// BFAR and its valid bit keep what an earlier fault left.
void Scb::record_fault(uint32_t cfsr_bits, uint32_t hfsr_bits, std::optional<uint32_t> bfar) {
  cfsr_ |= cfsr_bits;
  hfsr_ |= hfsr_bits;
  if (bfar) {
    bfar_ = *bfar;
    cfsr_ |= 0x8000; // BFARVALID
  }
}

uint32_t Scb::read(uint32_t off, unsigned size) {
  // Byte offset maps to exception number: 0x18 is exception 4 and 0x23 is 4 + 0x23 - 0x18 = 15,
  // SysTick. This range comes before the size check because priorities may be accessed one byte at
  // a time.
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
  // The table's length sets the range: 13 words cover 0x40 to 0x73, and 0x48 gives index 2.
  if (off >= kFeatureFirst && off < kFeatureFirst + 4 * std::size(kFeatures)) {
    return kFeatures[(off - kFeatureFirst) / 4];
  }
  if (off >= kMpuRbar && off <= kMpuAliasEnd) {
    // RBAR/RASR and their three aliases, all on the region RNR selects.
    bool rasr = ((off - kMpuRbar) / 4) % 2 == 1;
    // The region number fills the low bits and VALID reads 0, so writing the value back stays on
    // the same region.
    return rasr ? mpu_rasr_[mpu_rnr_] : (mpu_rbar_[mpu_rnr_] | mpu_rnr_);
  }
  switch (off) {
  case kMpuType:
    return kMpuTypeValue;
  case kMpuCtrl:
    return mpu_ctrl_;
  case kMpuRnr:
    return mpu_rnr_;
  case kDhcsr: // no debugger attached: C_DEBUGEN clear
  case kDcrsr:
  case kDcrdr:
  case kDfsr:
  case kAfsr:
    return 0;
  case kDemcr:
    return demcr_;
  case kMvfr0:
    return kMvfr0Value;
  case kMvfr1:
    return kMvfr1Value;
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
    // The top half reads 0xFA05, not the write key 0x05FA. With priority group 3 this gives
    // 0xFA050300, which is ignored if written back unchanged.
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
  if (off >= kMpuRbar && off <= kMpuAliasEnd) {
    if (((off - kMpuRbar) / 4) % 2 == 1) {
      mpu_rasr_[mpu_rnr_] = value & 0x173FFF3F;
    } else {
      // RNR must move before the store below: 0x20000013 selects region 3, then stores base
      // 0x20000000 there. The mask of 7 keeps the index inside the eight-entry arrays.
      if (value & 0x10) { // VALID: the region number comes with the address
        mpu_rnr_ = value & 7;
      }
      mpu_rbar_[mpu_rnr_] = value & 0xFFFFFFE0;
    }
    return;
  }
  switch (off) {
  case kIcsr:
    // Zero bits change nothing, so no read is needed first. Clears follow sets: a write with both
    // bits 28 and 27 leaves PendSV not pending.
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
    // The table's 155 words take 620 bytes, so its base is aligned to the next power of two, 1024.
    vtor_ = value & 0xFFFFFC00;
    return;
  case kAircr:
    if ((value >> 16) != 0x05FA) {
      return; // writes without the key are ignored
    }
    aircr_prigroup_ = (value >> 8) & 7;
    if (value & kAircrSysresetreq) {
      // The line ends low, so a later request raises it again.
      reset_request.set(true);
      reset_request.set(false);
    }
    return;
  case kMpuCtrl:
    // Warns only when the enable bit goes from 0 to 1, not when it is rewritten.
    if ((value & 1) != 0 && (mpu_ctrl_ & 1) == 0) {
      diag_.warn("SCB: the MPU is enabled (MPU_CTRL), but its regions are not enforced here");
    }
    mpu_ctrl_ = value & 7;
    return;
  case kMpuRnr:
    mpu_rnr_ = value & 7;
    return;
  case kDemcr:
    demcr_ = value & kDemcrWritable;
    trace_enable.set((demcr_ & kDemcrTrcena) != 0);
    return;
  case kDhcsr:
  case kDcrsr:
  case kDcrdr:
  case kDfsr:
  case kAfsr:
    return; // the debugger's registers: a write from the processor without the key does nothing
  case kScr:
    scr_ = value & 0x16;
    return;
  case kCcr:
    ccr_ = value & 0x31B;
    return;
  case kShcsr:
    shcsr_ = value & 0x0007FD8B;
    // shcsr_ only serves reads; these calls are what let the Nvic take the faults.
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
    // Interrupt 138 becomes exception 154, the last one; higher numbers are ignored, which keeps
    // the Nvic's arrays in bounds.
    if ((value & 0x1FF) + 16 < Nvic::kExceptions) {
      nvic_.set_pending(int(value & 0x1FF) + 16);
    }
    return;
  case kFpccr:
    // Only ASPEN and LSPEN come from the write. LSPACT, USER and THREAD are kept, so software
    // cannot drop a deferred register save by changing the settings.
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
