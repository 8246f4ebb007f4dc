#include "chip/comparator.h"

namespace vboard {

namespace {
constexpr uint32_t kMis = 0x000, kRis = 0x004, kInten = 0x008, kRefctl = 0x010, kStat0 = 0x020, kCtl0 = 0x024,
                   kUnitSpan = 0x020, kPp = 0xFC0;
// ACCTLn fields.
constexpr uint32_t kCinv = 0x2, kIsenShift = 2, kIslval = 0x10, kTsenShift = 5, kTslval = 0x80,
                   kAsrcpShift = 9, kToen = 0x800, kCtlMask = 0xEFE;
// ASRCP: VIN+ from the unit's own Cn+ pin, from C0+, from the internal reference.
constexpr uint32_t kSrcOwnPin = 0, kSrcC0Plus = 1, kSrcReference = 2;
// ACREFCTL fields.
constexpr uint32_t kRefVref = 0xF, kRefRng = 0x100, kRefEn = 0x200;
// ACMPPP: two comparators, both outputs on pins.
constexpr uint32_t kPpValue = 0x3 | (0x3u << 16);
// Sense fields (ISEN, TSEN): level, falling edge, rising edge, either edge.
constexpr uint32_t kLevel = 0, kFalling = 1, kRising = 2;

// Whether an output change from `was` to `is` (or the level `is` itself) is an event under `sense`.
bool sensed(uint32_t sense, bool level_value, bool was, bool is) {
  switch (sense) {
  case kLevel:
    return is == level_value;
  case kFalling:
    return was && !is;
  case kRising:
    return !was && is;
  default:
    return was != is;
  }
}
} // namespace

Comparator::Comparator(Scheduler &s, Diagnostics &d)
    : irq{Line("COMP.irq0"), Line("COMP.irq1")},
      adc_trigger{Line("COMP.adc_trigger0"), Line("COMP.adc_trigger1")}, out{TimedLine("COMP.out0"),
                                                                             TimedLine("COMP.out1")},
      sched_(s), diag_(d) {
  reset();
}

void Comparator::reset() {
  ris_ = inten_ = refctl_ = 0;
  for (int n = 0; n < kUnits; ++n) {
    u_[size_t(n)].ctl = 0;
    evaluate(n);
  }
  ris_ = 0; // what the reset's own evaluation raised is not an event
  update();
}

double Comparator::reference_volts() const {
  if (!(refctl_ & kRefEn)) {
    return 0.0;
  }
  double vref = double(refctl_ & kRefVref);
  if (refctl_ & kRefRng) {
    return vref * kSupplyVolts / 22.0;
  }
  return kSupplyVolts / 4.2 + vref * kSupplyVolts / 29.4;
}

void Comparator::set_plus(int unit, double volts) {
  if (unit < 0 || unit >= kUnits) {
    return;
  }
  u_[size_t(unit)].plus = volts;
  // C0+ may be comparator 1's VIN+ as well.
  for (int n = 0; n < kUnits; ++n) {
    evaluate(n);
  }
  update();
}

void Comparator::set_minus(int unit, double volts) {
  if (unit < 0 || unit >= kUnits) {
    return;
  }
  u_[size_t(unit)].minus = volts;
  evaluate(unit);
  update();
}

void Comparator::evaluate(int n) {
  Unit &u = u_[size_t(n)];
  double plus = u.plus;
  switch ((u.ctl >> kAsrcpShift) & 0x3) {
  case kSrcOwnPin:
    break;
  case kSrcC0Plus:
    plus = u_[0].plus;
    break;
  case kSrcReference:
    plus = reference_volts();
    break;
  default:
    plus = 0.0; // reserved
    break;
  }
  bool was = u.level;
  bool is = (plus > u.minus) != ((u.ctl & kCinv) != 0);
  u.level = is;
  if (sensed((u.ctl >> kIsenShift) & 0x3, (u.ctl & kIslval) != 0, was, is)) {
    ris_ |= 1u << n;
  }
  if ((u.ctl & kToen) && sensed((u.ctl >> kTsenShift) & 0x3, (u.ctl & kTslval) != 0, was, is)) {
    adc_trigger[size_t(n)].set(true);
    adc_trigger[size_t(n)].set(false);
  }
  if (out[size_t(n)].level() != is) {
    out[size_t(n)].drive(is, sched_.now());
  }
}

void Comparator::update() {
  for (int n = 0; n < kUnits; ++n) {
    irq[size_t(n)].set(((ris_ & inten_) >> n & 1) != 0);
  }
}

uint32_t Comparator::read(uint32_t off, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, false);
    return 0;
  }
  for (int n = 0; n < kUnits; ++n) {
    if (off == kStat0 + uint32_t(n) * kUnitSpan) {
      return u_[size_t(n)].level ? 0x2 : 0; // OVAL
    }
    if (off == kCtl0 + uint32_t(n) * kUnitSpan) {
      return u_[size_t(n)].ctl;
    }
  }
  switch (off) {
  case kMis:
    return ris_ & inten_;
  case kRis:
    return ris_;
  case kInten:
    return inten_;
  case kRefctl:
    return refctl_;
  case kPp:
    return kPpValue;
  }
  diag_.unimplemented(name(), off, false);
  return 0;
}

void Comparator::write(uint32_t off, uint32_t value, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, true);
    return;
  }
  for (int n = 0; n < kUnits; ++n) {
    if (off == kCtl0 + uint32_t(n) * kUnitSpan) {
      u_[size_t(n)].ctl = value & kCtlMask;
      // A new inversion or source is an edge of the output like any other; a level sense is seen
      // at once.
      evaluate(n);
      update();
      return;
    }
    if (off == kStat0 + uint32_t(n) * kUnitSpan) {
      return; // read-only
    }
  }
  switch (off) {
  case kMis:
    // Write one to clear; a level-sensed condition that still holds raises it again.
    ris_ &= ~(value & 0x3);
    for (int n = 0; n < kUnits; ++n) {
      const Unit &u = u_[size_t(n)];
      if (((u.ctl >> kIsenShift) & 0x3) == kLevel && u.level == ((u.ctl & kIslval) != 0)) {
        ris_ |= 1u << n;
      }
    }
    break;
  case kInten:
    inten_ = value & 0x3;
    break;
  case kRefctl:
    refctl_ = value & (kRefVref | kRefRng | kRefEn);
    for (int n = 0; n < kUnits; ++n) {
      evaluate(n);
    }
    break;
  case kRis:
  case kPp:
    return; // read-only
  default:
    diag_.unimplemented(name(), off, true);
    return;
  }
  update();
}

} // namespace vboard
