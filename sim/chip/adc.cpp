#include "chip/adc.h"

#include <algorithm>
#include <cmath>

namespace vboard {

namespace {
// Register offsets.
constexpr uint32_t kActss = 0x000, kRis = 0x004, kIm = 0x008, kIsc = 0x00C, kOstat = 0x010, kEmux = 0x014,
                   kUstat = 0x018, kSspri = 0x020, kSpc = 0x024, kPssi = 0x028, kSac = 0x030, kDcisc = 0x034,
                   kCtl = 0x038, kSeqBase = 0x040, kSeqSpan = 0x020, kDcric = 0xD00, kDcctl = 0xE00,
                   kDccmp = 0xE40, kPp = 0xFC0, kPc = 0xFC4, kCc = 0xFC8;
// Offsets within a sequencer's block.
constexpr uint32_t kMux = 0x0, kSsctl = 0x4, kFifo = 0x8, kFstat = 0xC, kOp = 0x10, kDc = 0x14;
// SSCTL nibble: differential, end of sequence, interrupt, temperature sensor.
constexpr uint32_t kStepD = 0x1, kStepEnd = 0x2, kStepIe = 0x4, kStepTs = 0x8;
constexpr uint32_t kBusy = 1u << 16;
// ADCPP: 1 Msps, 12 inputs, 8 digital comparators, 12-bit resolution, a temperature sensor.
constexpr uint32_t kPpValue = 0x7 | (12u << 4) | (8u << 10) | (12u << 18) | (1u << 23);
constexpr int kCodes = 4096;

uint32_t step_mask(int seq) { return seq == 0 ? 0xFFFFFFFF : seq == 3 ? 0xF : 0xFFFF; }
} // namespace

Adc::Adc(int index, Scheduler &s, Diagnostics &d)
    : irq{Line("ADC" + std::to_string(index) + ".irq0"), Line("ADC" + std::to_string(index) + ".irq1"),
          Line("ADC" + std::to_string(index) + ".irq2"), Line("ADC" + std::to_string(index) + ".irq3")},
      dma{Line("ADC" + std::to_string(index) + ".dma0"), Line("ADC" + std::to_string(index) + ".dma1"),
          Line("ADC" + std::to_string(index) + ".dma2"), Line("ADC" + std::to_string(index) + ".dma3")},
      index_(index), sched_(s), diag_(d) {
  reset();
}

void Adc::reset() {
  sched_.cancel(event_);
  event_ = 0;
  actss_ = ris_ = im_ = ostat_ = emux_ = ustat_ = spc_ = sac_ = ctl_ = cc_ = 0;
  sspri_ = 0x3210;
  pc_ = 0x7;
  for (Sequencer &q : seq_) {
    bool done = q.done_dma; // the uDMA controller's, not the converter's
    q = Sequencer{};
    q.done_dma = done;
  }
  dcctl_.fill(0);
  dccmp_.fill(0);
  dc_state_.fill(false);
  dcisc_ = 0;
  pending_ = 0;
  running_ = -1;
  step_ = 0;
  parked_ = 0;
  update();
}

uint32_t Adc::code(double volts) {
  double c = std::floor(volts / kReferenceVolts * kCodes);
  return uint32_t(std::clamp(c, 0.0, double(kCodes - 1)));
}

uint32_t Adc::temperature_code(double celsius) {
  double c = std::round((147.5 - celsius) * kCodes / (75.0 * kReferenceVolts));
  return uint32_t(std::clamp(c, 0.0, double(kCodes - 1)));
}

void Adc::set_input(int ain, double volts) {
  if (ain >= 0 && ain < kInputs) {
    ain_[size_t(ain)] = volts;
  }
}

Picos Adc::step_time() const {
  // ADCPC: 0x1 125, 0x3 250, 0x5 500, 0x7 1000 thousand samples a second.
  uint32_t rate = 1'000'000;
  switch (pc_ & 0xF) {
  case 0x1:
    rate = 125'000;
    break;
  case 0x3:
    rate = 250'000;
    break;
  case 0x5:
    rate = 500'000;
    break;
  default:
    break;
  }
  return (kSecond / rate) << (sac_ & 0x7); // averaging 2^AVG samples into one
}

uint16_t Adc::convert(int seq, int step) const {
  const Sequencer &q = seq_[size_t(seq)];
  uint32_t nib = (q.ctl >> (4 * step)) & 0xF, mux = (q.mux >> (4 * step)) & 0xF;
  if (nib & kStepTs) {
    return uint16_t(temperature_code(temperature_));
  }
  auto volts = [this](uint32_t ain) { return ain < uint32_t(kInputs) ? ain_[ain] : 0.0; };
  if (nib & kStepD) {
    // Pair n: AIN(2n) against AIN(2n + 1); mid-scale at equal voltages.
    double diff = volts(2 * mux) - volts(2 * mux + 1);
    double c = std::floor(2048.0 + diff / kReferenceVolts * 2048.0);
    return uint16_t(std::clamp(c, 0.0, double(kCodes - 1)));
  }
  return uint16_t(code(volts(mux)));
}

// --- The converter.

void Adc::start(unsigned mask) {
  pending_ |= mask & actss_ & 0xF;
  if (running_ < 0) {
    next_sequence();
  }
}

void Adc::trigger(Trigger source) {
  unsigned mask = 0;
  for (int s = 0; s < kSequencers; ++s) {
    if (emux(s) == unsigned(source)) {
      mask |= 1u << s;
    }
  }
  if (mask != 0) {
    start(mask);
  }
}

// The highest-priority sequencer waiting (the lowest SSPRI value; the lower number among equals).
void Adc::next_sequence() {
  running_ = -1;
  int pick = -1;
  for (int s = 0; s < kSequencers; ++s) {
    if ((pending_ >> s) & 1 && (pick < 0 || priority(s) < priority(pick))) {
      pick = s;
    }
  }
  if (pick < 0) {
    return;
  }
  pending_ &= ~(1u << pick);
  running_ = pick;
  step_ = 0;
  event_ = sched_.after(step_time(), [this] {
    event_ = 0;
    step_done();
  });
}

void Adc::step_done() {
  const int s = running_;
  Sequencer &q = seq_[size_t(s)];
  const uint32_t bit = 1u << s;
  uint16_t sample = convert(s, step_);
  if ((q.op >> (4 * step_)) & 1) {
    compare(int((q.dc >> (4 * step_)) & 0x7), sample); // to a digital comparator, not the FIFO
  } else if (q.fifo.size() >= depth(s)) {
    ostat_ |= bit; // overflow: the sample is lost
  } else {
    q.fifo.push_back(sample);
    q.tail = (q.tail + 1) % depth(s);
  }
  uint32_t nib = (q.ctl >> (4 * step_)) & 0xF;
  if (nib & kStepIe) {
    ris_ |= bit;
    dma[size_t(s)].set(true);
    dma[size_t(s)].set(false);
  }
  if ((nib & kStepEnd) || step_ + 1 >= int(depth(s))) {
    // The sequence is over. Always-triggered, it starts again, unless its FIFO is full: then every
    // further sample would be lost, so it waits for a read, the overflow flagged.
    if (emux(s) == kAlways && enabled(s)) {
      if (q.fifo.size() >= depth(s)) {
        ostat_ |= bit;
        parked_ |= bit;
      } else {
        pending_ |= bit;
      }
    }
    update();
    next_sequence();
    return;
  }
  ++step_;
  update();
  event_ = sched_.after(step_time(), [this] {
    event_ = 0;
    step_done();
  });
}

// A sample handed to digital comparator `dc`. Bands: low below COMP0, mid from COMP0 to below
// COMP1, high from COMP1 up. Modes: always (every sample in the band), once (the first sample in
// the band after one outside it), hysteresis-always (from a sample in the low or high band on,
// every sample until one reaches the opposite threshold), hysteresis-once (the first of those).
void Adc::compare(int dc, uint16_t v) {
  const uint32_t ctl = dcctl_[size_t(dc)], cmp = dccmp_[size_t(dc)];
  const uint32_t c0 = cmp & 0xFFF, c1 = (cmp >> 16) & 0xFFF;
  const unsigned mode = ctl & 0x3, band = (ctl >> 2) & 0x3;
  const bool in = band == 0 ? v < c0 : band == 1 ? (v >= c0 && v < c1) : v >= c1;
  bool &state = dc_state_[size_t(dc)];
  bool fire = false;
  switch (mode) {
  case 0:
    fire = in;
    break;
  case 1:
    fire = in && !state;
    state = in;
    break;
  default: {
    // The hysteresis forms know the low and the high band; the opposite threshold disarms.
    bool leaves = band == 0 ? v >= c1 : v < c0;
    bool was = state;
    if (in && band != 1) {
      state = true;
    } else if (leaves) {
      state = false;
    }
    fire = mode == 2 ? state : (state && !was);
    break;
  }
  }
  if (fire && (ctl & 0x10)) { // CIE
    dcisc_ |= 1u << dc;
  }
}

void Adc::set_dma_done(int seq, bool done) {
  seq_[size_t(seq)].done_dma = done;
  update();
}

void Adc::update() {
  for (int s = 0; s < kSequencers; ++s) {
    // A sequencer's line carries its own interrupt and, with DCONSSn, the digital comparators'.
    bool dc = ((im_ >> (16 + s)) & 1) && dcisc_ != 0;
    irq[size_t(s)].set(((ris_ & im_) >> s & 1) != 0 || dc || seq_[size_t(s)].done_dma);
  }
}

// --- Registers.

uint32_t Adc::read(uint32_t off, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, false);
    return 0;
  }
  if (off >= kSeqBase && off < kSeqBase + kSequencers * kSeqSpan) {
    int s = int((off - kSeqBase) / kSeqSpan);
    Sequencer &q = seq_[size_t(s)];
    switch ((off - kSeqBase) % kSeqSpan) {
    case kMux:
      return q.mux;
    case kSsctl:
      return q.ctl;
    case kFifo: {
      if (q.fifo.empty()) {
        ustat_ |= 1u << s; // underflow
        return 0;
      }
      uint16_t v = q.fifo.front();
      q.fifo.pop_front();
      q.head = (q.head + 1) % depth(s);
      if ((parked_ >> s) & 1) {
        parked_ &= ~(1u << s);
        start(1u << s);
      }
      return v;
    }
    case kFstat:
      return q.tail | (q.head << 4) | (q.fifo.empty() ? 0x100u : 0) |
             (q.fifo.size() >= depth(s) ? 0x1000u : 0);
    case kOp:
      return q.op;
    case kDc:
      return q.dc;
    }
  }
  if (off >= kDcctl && off < kDcctl + 0x20) {
    return dcctl_[(off - kDcctl) / 4];
  }
  if (off >= kDccmp && off < kDccmp + 0x20) {
    return dccmp_[(off - kDccmp) / 4];
  }
  switch (off) {
  case kActss:
    return actss_ | (running_ >= 0 ? kBusy : 0);
  case kRis:
    return ris_ | (dcisc_ != 0 ? 0x10000u : 0); // INRDC
  case kIm:
    return im_;
  case kIsc:
    return (ris_ & im_) | (dcisc_ != 0 ? (im_ & 0xF0000) : 0);
  case kOstat:
    return ostat_;
  case kEmux:
    return emux_;
  case kUstat:
    return ustat_;
  case kSspri:
    return sspri_;
  case kSpc:
    return spc_;
  case kPssi:
  case kDcric:
    return 0; // write-only
  case kSac:
    return sac_;
  case kDcisc:
    return dcisc_;
  case kCtl:
    return ctl_;
  case kPp:
    return kPpValue;
  case kPc:
    return pc_;
  case kCc:
    return cc_;
  }
  diag_.unimplemented(name(), off, false);
  return 0;
}

void Adc::write(uint32_t off, uint32_t value, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, true);
    return;
  }
  if (off >= kSeqBase && off < kSeqBase + kSequencers * kSeqSpan) {
    int s = int((off - kSeqBase) / kSeqSpan);
    Sequencer &q = seq_[size_t(s)];
    switch ((off - kSeqBase) % kSeqSpan) {
    case kMux:
      q.mux = value & step_mask(s);
      return;
    case kSsctl:
      q.ctl = value & step_mask(s);
      return;
    case kOp:
      q.op = value & step_mask(s) & 0x11111111;
      return;
    case kDc:
      q.dc = value & step_mask(s);
      return;
    case kFifo:
    case kFstat:
      return; // read-only
    }
  }
  if (off >= kDcctl && off < kDcctl + 0x20) {
    dcctl_[(off - kDcctl) / 4] = value & 0x1F; // CIM, CIC, CIE
    return;
  }
  if (off >= kDccmp && off < kDccmp + 0x20) {
    dccmp_[(off - kDccmp) / 4] = value & 0x0FFF0FFF;
    return;
  }
  switch (off) {
  case kActss: {
    uint32_t now_on = value & 0xF & ~actss_;
    actss_ = value & 0xF;
    pending_ &= actss_;
    parked_ &= actss_;
    for (int s = 0; s < kSequencers; ++s) {
      if ((now_on >> s) & 1 && emux(s) == kAlways) {
        start(1u << s);
      }
    }
    break;
  }
  case kIm:
    im_ = value & 0xF000F;
    break;
  case kIsc:
    ris_ &= ~(value & 0xF);
    if (value & 0xF0000) {
      dcisc_ = 0; // DCINSSn: clearing it clears the comparators' raw status (INRDC) too
    }
    break;
  case kOstat:
    ostat_ &= ~(value & 0xF);
    break;
  case kUstat:
    ustat_ &= ~(value & 0xF);
    break;
  case kEmux: {
    emux_ = value & 0xFFFF;
    for (int s = 0; s < kSequencers; ++s) {
      if (emux(s) == kAlways && enabled(s)) {
        start(1u << s);
      }
    }
    break;
  }
  case kSspri:
    sspri_ = value & 0x3333;
    break;
  case kSpc:
    spc_ = value & 0xF;
    break;
  case kPssi: {
    // The processor's trigger starts the sequencers named whose trigger is the processor.
    unsigned mask = 0;
    for (int s = 0; s < kSequencers; ++s) {
      if ((value >> s) & 1 && emux(s) == kProcessor) {
        mask |= 1u << s;
      }
    }
    if (value & 0x88000000) {
      diag_.warn(name() + ": synchronised sampling across converters (GSYNC, SYNCWAIT) not modelled");
    }
    start(mask);
    break;
  }
  case kSac:
    sac_ = value & 0x7;
    break;
  case kDcisc:
    dcisc_ &= ~(value & 0xFF); // write one to clear
    break;
  case kDcric:
    // Bits 0-7 reset the comparators' states (bits 16-23, their PWM triggers, have nothing to
    // reset: the chip has no PWM module).
    for (int n = 0; n < 8; ++n) {
      if ((value >> n) & 1) {
        dc_state_[size_t(n)] = false;
      }
    }
    break;
  case kCtl:
    ctl_ = value & 0x1;
    break;
  case kPc:
    pc_ = value & 0xF;
    break;
  case kCc:
    cc_ = value & 0xF;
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
