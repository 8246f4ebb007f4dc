#include "chip/dwt.h"

#include "chip/id_registers.h"

namespace vboard {

namespace {
// Offsets from 0xE0001000.
constexpr uint32_t kCtrl = 0x000, kCyccnt = 0x004, kCpicnt = 0x008, kFoldcnt = 0x018, kPcsr = 0x01C,
                   kComp0 = 0x020, kCompEnd = 0x050;
// CTRL: four comparators (NUMCOMP), and the writable controls (CYCCNTENA, POSTPRESET, POSTINIT,
// CYCTAP, SYNCTAP, PCSAMPLENA and the event counter enables).
constexpr uint32_t kCtrlNumcomp = 0x40000000, kCtrlWritable = 0x007F1FFF;
// Comparator registers: COMPn all bits, MASKn 5 bits, FUNCTIONn its controls; MATCHED reads 0.
constexpr uint32_t kCompWritable[] = {0xFFFFFFFF, 0x1F, 0x000FFDAF};
constexpr IdRegisters kIds{0x02, 0xB0, 0x3B, 0x00, 0x04};
} // namespace

Dwt::Dwt(Scheduler &s, Diagnostics &d) : sched_(s), diag_(d) {
  sched_.on_clock_change([this] { rebase(); });
  reset();
}

void Dwt::reset() {
  ctrl_ = 0;
  trcena_ = false;
  base_ = 0;
  since_ = sched_.now();
  rate_ = sched_.cpu_clock();
  comparators_.fill(0);
}

// A clock change notifies after the new rate is in place; the cycles up to now ran at the old one,
// which rate_ still holds.
void Dwt::rebase() {
  base_ = cyccnt();
  since_ = sched_.now();
  rate_ = sched_.cpu_clock();
}

uint32_t Dwt::cyccnt() const {
  if (!counting()) {
    return base_;
  }
  return base_ + uint32_t(rate_.cycles_floor(sched_.now() - since_));
}

void Dwt::set_trace_enabled(bool on) {
  rebase();
  trcena_ = on;
}

uint32_t Dwt::read(uint32_t off, unsigned size) {
  if (IdRegisters::covers(off) && size == 4) {
    return kIds.read(off);
  }
  if (size != 4) {
    diag_.unimplemented(name(), off, false);
    return 0;
  }
  if (off >= kComp0 && off < kCompEnd) {
    return comparators_[(off - kComp0) / 4];
  }
  switch (off) {
  case kCtrl:
    return kCtrlNumcomp | ctrl_;
  case kCyccnt:
    return cyccnt();
  case kPcsr:
    return 0xFFFFFFFF; // no sample of the PC offered (the processor is halted to a debugger only)
  }
  if (off >= kCpicnt && off <= kFoldcnt) {
    return 0;
  }
  diag_.unimplemented(name(), off, false);
  return 0;
}

void Dwt::write(uint32_t off, uint32_t value, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, true);
    return;
  }
  if (off >= kComp0 && off < kCompEnd) {
    uint32_t i = (off - kComp0) / 4;
    if (i % 4 == 3) {
      diag_.unimplemented(name(), off, true); // the reserved word after each FUNCTIONn
      return;
    }
    comparators_[i] = value & kCompWritable[i % 4];
    if (i % 4 == 2 && (value & 0xF) != 0) {
      diag_.warn("DWT: comparator " + std::to_string(i / 4) +
                 " set to match, but the DWT's comparators do not match here (a debugger's watchpoints do)");
    }
    return;
  }
  switch (off) {
  case kCtrl:
    rebase();
    ctrl_ = value & kCtrlWritable;
    return;
  case kCyccnt:
    base_ = value;
    since_ = sched_.now();
    rate_ = sched_.cpu_clock();
    return;
  }
  if (off >= kCpicnt && off <= kFoldcnt) {
    return; // the event counters count nothing here; a write (to clear them) leaves them 0
  }
  diag_.unimplemented(name(), off, true);
}

} // namespace vboard
