#include "chip/itm.h"

#include "chip/id_registers.h"

namespace vboard {

namespace {
// Offsets from 0xE0000000.
constexpr uint32_t kStimEnd = 0x080, kTer = 0xE00, kTpr = 0xE40, kTcr = 0xE80, kLar = 0xFB0, kLsr = 0xFB4;
constexpr uint32_t kUnlockKey = 0xC5ACCE55;
// TCR: ITMENA, TSENA, SYNCENA, TXENA, SWOENA, the prescaler, the trace bus ID; BUSY reads 0.
constexpr uint32_t kTcrWritable = 0x007F031F;
constexpr IdRegisters kIds{0x01, 0xB0, 0x3B, 0x00, 0x04};
} // namespace

void Itm::reset() {
  ter_ = tpr_ = tcr_ = 0;
  trcena_ = false;
  locked_ = true;
}

uint32_t Itm::read(uint32_t off, unsigned size) {
  if (off < kStimEnd) {
    return enabled() ? 1 : 0; // FIFOREADY
  }
  if (IdRegisters::covers(off) && size == 4) {
    return kIds.read(off);
  }
  if (size != 4) {
    diag_.unimplemented(name(), off, false);
    return 0;
  }
  switch (off) {
  case kTer:
    return ter_;
  case kTpr:
    return tpr_;
  case kTcr:
    return tcr_;
  case kLsr:
    return 0x1 | (locked_ ? 0x2 : 0); // lock present (SLI), and whether it is locked (SLK)
  }
  diag_.unimplemented(name(), off, false);
  return 0;
}

void Itm::write(uint32_t off, uint32_t value, unsigned size) {
  if (off < kStimEnd) {
    int port = int(off / 4);
    if ((off & 3) != 0) {
      diag_.unimplemented(name(), off, true);
      return;
    }
    if (enabled() && ((ter_ >> port) & 1) != 0 && sink_) {
      sink_(port, size == 4 ? value : value & ((1u << (8 * size)) - 1), size);
    }
    return;
  }
  if (size != 4) {
    diag_.unimplemented(name(), off, true);
    return;
  }
  if (off == kLar) {
    locked_ = value != kUnlockKey;
    return;
  }
  // The processor's own writes to the control registers need the lock open (a debugger's do not;
  // firmware that sets up ITM unlocks it first).
  if (off == kTer || off == kTpr || off == kTcr) {
    if (locked_) {
      diag_.warn("ITM: write to a control register while the lock is closed (ITM_LAR not written with "
                 "0xC5ACCE55): ignored");
      return;
    }
    (off == kTer   ? ter_
     : off == kTpr ? tpr_
                   : tcr_) = value & (off == kTcr   ? kTcrWritable
                                      : off == kTpr ? 0xF
                                                    : ~0u);
    return;
  }
  diag_.unimplemented(name(), off, true);
}

} // namespace vboard
