#include "chip/gpio.h"

#include "chip/id_registers.h"

#include <algorithm>

namespace vboard {

namespace {

// Register offsets from the port's base. DATA spans 0x000-0x3FC: address bits 9:2 select the bits
// that a read returns and a write changes.
constexpr uint32_t kDataEnd = 0x400;
constexpr uint32_t kDir = 0x400, kIs = 0x404, kIbe = 0x408, kIev = 0x40C, kIm = 0x410, kRis = 0x414,
                   kMis = 0x418, kIcr = 0x41C, kAfsel = 0x420, kDr2r = 0x500, kDr4r = 0x504, kDr8r = 0x508,
                   kOdr = 0x50C, kPur = 0x510, kPdr = 0x514, kSlr = 0x518, kDen = 0x51C, kLock = 0x520,
                   kCr = 0x524, kAmsel = 0x528, kPctl = 0x52C, kAdcctl = 0x530, kDmactl = 0x534;
constexpr uint32_t kLockKey = 0x4C4F434B;

constexpr IdRegisters kIds{0x61, 0x00, 0x18, 0x01};

// Pins whose configuration the commit register guards at reset: PC0-3 (JTAG/SWD), PD7 and PF0 (NMI).
uint8_t reset_commit(char port) {
  switch (port) {
  case 'C':
    return 0xF0;
  case 'D':
    return 0x7F;
  case 'F':
    return 0xFE;
  default:
    return 0xFF;
  }
}

} // namespace

Gpio::Gpio(char port, Scheduler &s, Diagnostics &d)
    : irq(std::string("GPIO") + port + ".irq"), port_(port), sched_(s), diag_(d),
      reset_cr_(reset_commit(port)) {
  for (int n = 0; n < 8; ++n) {
    pins_.push_back(std::make_unique<TimedLine>(std::string("P") + port + std::to_string(n)));
  }
  for (auto &pin : alt_) {
    pin.fill(-1);
  }
  external_.fill(Drive::kNone);
  reset();
}

std::string Gpio::name() const { return std::string("GPIO") + port_; }

// Registers back to their reset values. The board's side of the pins and the signals the
// peripherals drive belong to the board and the peripherals, and stay.
void Gpio::reset() {
  data_ = dir_ = is_ = ibe_ = iev_ = im_ = ris_ = afsel_ = 0;
  dr2r_ = 0xFF;
  dr4r_ = dr8r_ = odr_ = pur_ = pdr_ = slr_ = den_ = 0;
  amsel_ = adcctl_ = dmactl_ = 0;
  pctl_ = 0;
  locked_ = true;
  batch_valid_ = 0;
  cr_ = reset_cr_;
  if (port_ == 'C') {
    // PC0-3 leave reset as the JTAG/SWD port: alternate function 1, pulled up, enabled.
    afsel_ = pur_ = den_ = 0x0F;
    pctl_ = 0x00001111;
  }
  resolve(sched_.now());
  // Configuration changes at reset are no input edges.
  input_ = levels_ & den_;
  ris_ = 0;
  update();
  update_routes();
}

// The level on a pin. Strong drivers are the pad (push-pull drives both levels, open drain only
// low) and the board; a low driver wins over a high one (the button or open-drain line shorts the
// pin to ground; the model reports the contention). Without a strong driver the pulls decide: a
// pull-up (the pad's or the board's) gives high; the board's pull-up wins over the pad's weak
// pull-down. A pin that nothing drives or pulls reads low.
bool Gpio::resolve_pin(int pin) const {
  uint8_t bit = uint8_t(1u << pin);
  int out = -1;
  if (den_ & bit) {
    if (afsel_ & bit) {
      // NOLINTNEXTLINE(bugprone-signed-char-misuse): levels 0 and 1, and -1 for "not driven", kept signed
      out = alt_[pin][pctl_function(pin)];
    } else if (dir_ & bit) {
      out = (data_ & bit) ? 1 : 0;
    }
  }
  bool low = out == 0 || external_[pin] == Drive::kLow;
  bool high = (out == 1 && !(odr_ & bit)) || external_[pin] == Drive::kHigh;
  if (low) {
    return false;
  }
  if (high) {
    return true;
  }
  if ((pur_ | board_pullup_) & bit) {
    return true;
  }
  return false;
}

void Gpio::resolve(Picos when) { resolve_pins(0xFF, when); }

void Gpio::refresh_read_value() {
  uint8_t out_mask = dir_ & ~afsel_;
  read_value_ = uint8_t((data_ & out_mask) | (levels_ & den_ & ~out_mask));
}

void Gpio::latch_edges(uint8_t rising, uint8_t falling) {
  uint8_t changed = rising | falling;
  ris_ |= ~is_ & ((ibe_ & changed) | (~ibe_ & ((iev_ & rising) | (~iev_ & falling))));
}

// A batch of `pin`'s edges has left it at `level`, with a rise or a fall among them as given (the
// pin's interrupt is masked): the pin's level, the value a read returns, the edge detector.
void Gpio::take_batch(int pin, bool level, bool rose, bool fell) {
  const uint8_t bit = uint8_t(1u << pin);
  levels_ = uint8_t(level ? (levels_ | bit) : (levels_ & ~bit));
  refresh_read_value();
  if (den_ & bit) {
    input_ = uint8_t(level ? (input_ | bit) : (input_ & ~bit));
    latch_edges(rose ? bit : 0, fell ? bit : 0);
    update();
  }
}

// Re-resolves the pins in `mask` only; a serial shifter's bit changes one pin at a time, and this is
// on the path of every bit that leaves the chip.
void Gpio::resolve_pins(uint8_t mask, Picos when) {
  uint8_t old = levels_;
  uint8_t now_levels = uint8_t(levels_ & ~mask);
  uint8_t contention = uint8_t(contention_ & ~mask);
  for (unsigned m = mask; m != 0; m &= m - 1) {
    int pin = __builtin_ctz(m);
    uint8_t bit = uint8_t(1u << pin);
    if (resolve_pin(pin)) {
      now_levels |= bit;
    }
    if (contended(pin)) {
      contention |= bit;
    }
  }
  uint8_t fresh = contention & ~contention_;
  contention_ = contention;
  for (unsigned m = fresh; m != 0; m &= m - 1) {
    diag_.warn(name() + ": pin " + std::to_string(__builtin_ctz(m)) + " is driven high and low at once");
  }
  levels_ = now_levels;
  refresh_read_value();

  // Edge detection on the digital inputs.
  uint8_t in = levels_ & den_;
  uint8_t changed_in = in ^ input_;
  input_ = in;
  if (changed_in != 0 || mask == 0xFF) {
    latch_edges(changed_in & in, changed_in & ~in);
    update();
  }

  uint8_t changed = old ^ levels_;
  if (changed == 0) {
    return;
  }
  for (unsigned m = changed; m != 0; m &= m - 1) {
    int pin = __builtin_ctz(m);
    Picos t = std::max(when, reported_[pin]);
    reported_[pin] = t;
    pins_[pin]->drive(bool((levels_ >> pin) & 1), t);
  }
}

// Driven both ways: the pad drives high push-pull while the board pulls low, or the reverse.
bool Gpio::contended(int pin) const {
  uint8_t bit = uint8_t(1u << pin);
  bool pad_high = false, pad_low = false;
  if (den_ & bit) {
    int out = (afsel_ & bit) ? alt_[pin][pctl_function(pin)] : ((dir_ & bit) ? ((data_ & bit) ? 1 : 0) : -1);
    pad_high = out == 1 && !(odr_ & bit);
    pad_low = out == 0;
  }
  return (pad_high && external_[pin] == Drive::kLow) || (pad_low && external_[pin] == Drive::kHigh);
}

// Level-sensitive pins report their condition in RIS for as long as it holds; edge-sensitive ones
// latch until ICR clears them.
void Gpio::update() {
  ris_ = uint8_t((ris_ & ~is_) | (is_ & ~(input_ ^ iev_)));
  irq.set((ris_ & im_) != 0);
}

Line &Gpio::routed_line(int pin, unsigned function) {
  for (auto &r : routes_) {
    if (r.pin == pin && r.function == function) {
      return r.line;
    }
  }
  auto &r = routes_.emplace_back(pin, function,
                                 name() + "." + std::to_string(pin) + ".f" + std::to_string(function));
  r.line.set(routed(pin, function));
  return r.line;
}

void Gpio::update_routes() {
  for (auto &r : routes_) {
    r.line.set(routed(r.pin, r.function));
  }
}

void Gpio::drive_alt(int pin, unsigned function, bool level) {
  drive_alt_at(pin, function, level, sched_.now());
}

void Gpio::release_alt(int pin, unsigned function) {
  if (alt_[pin][function & 0xF] < 0) {
    return;
  }
  alt_[pin][function & 0xF] = -1;
  batch_valid_ &= uint8_t(~(1u << pin));
  if ((afsel_ >> pin) & 1 && pctl_function(pin) == (function & 0xF)) {
    resolve_pins(uint8_t(1u << pin), sched_.now());
  }
}

void Gpio::drive_alt_at(int pin, unsigned function, bool level, Picos when) {
  int8_t v = level ? 1 : 0;
  if (alt_[pin][function & 0xF] == v) {
    return;
  }
  alt_[pin][function & 0xF] = v;
  if ((afsel_ >> pin) & 1 && pctl_function(pin) == (function & 0xF)) {
    resolve_pins(uint8_t(1u << pin), std::max(when, sched_.now()));
  }
}

// The pin's level for a routed signal `f` of 0 (bit 0) and of 1 (bit 1), and whether either is
// contended (bit 2), worked out once while the port's registers and the board's side stay.
uint8_t Gpio::batch_pad(int pin, unsigned f) {
  const uint8_t bit = uint8_t(1u << pin);
  if (!(batch_valid_ & bit)) {
    int8_t &signal = alt_[pin][f];
    const int8_t before = signal;
    uint8_t pad = 0;
    for (int8_t v = 0; v < 2; ++v) {
      signal = v;
      pad |= uint8_t((resolve_pin(pin) ? 1u : 0u) << v);
      pad |= contended(pin) ? 4 : 0;
    }
    signal = before;
    batch_pad_[pin] = pad;
    batch_valid_ |= bit;
  }
  return batch_pad_[pin];
}

bool Gpio::passes_through(int pin, unsigned function, const Edge &first) {
  const unsigned f = function & 0xF;
  const uint8_t bit = uint8_t(1u << pin);
  if (!((afsel_ & bit) && pctl_function(pin) == f) || ((is_ | im_) & bit)) {
    return false;
  }
  const int8_t before = alt_[pin][f];
  const uint8_t pad = batch_pad(pin, f);
  return pad == 2 && first.when >= sched_.now() && first.when >= reported_[pin] &&
         int8_t(first.level ? 1 : 0) != before && ((levels_ >> pin) & 1) == (before == 1 ? 1u : 0u);
}

void Gpio::pass_through(int pin, unsigned function, const Edge &last, bool rose, bool fell) {
  alt_[pin][function & 0xF] = last.level ? 1 : 0;
  contention_ = uint8_t(contention_ & ~(1u << pin));
  reported_[pin] = last.when;
  take_batch(pin, last.level, rose, fell);
}

void Gpio::drive_alt_frames(int pin, unsigned function, const FrameRun &run) {
  const FrameRun::Summary sum = run.summary();
  if (sum.edges == 0) {
    return;
  }
  if (passes_through(pin, function, sum.first)) {
    const bool many = sum.edges > 1;
    pass_through(pin, function, sum.last, sum.first.level || many, !sum.first.level || many);
    pins_[pin]->drive(run);
    return;
  }
  std::vector<Edge> edges;
  run.edges(edges);
  drive_alt_edges(pin, function, edges.data(), edges.size());
}

void Gpio::drive_alt_edges(int pin, unsigned function, const Edge *in, size_t count) {
  if (count > 0 && passes_through(pin, function, in[0])) {
    // The pin follows the signal level for level (a push-pull or an open-drain pad with a pull-up):
    // the pin's edges are the signal's own, which are real changes in time order (TimedLine).
    pass_through(pin, function, in[count - 1], in[0].level || count > 1, !in[0].level || count > 1);
    pins_[pin]->drive(in, count);
    return;
  }
  const unsigned f = function & 0xF;
  const uint8_t bit = uint8_t(1u << pin);
  const bool on_pin = (afsel_ & bit) && pctl_function(pin) == f;
  // Edge by edge where the batch's edges must be seen one at a time: a pin interrupt that could be
  // raised part way, a signal that does not reach the pin.
  if (!on_pin || ((is_ | im_) & bit)) {
    for (size_t i = 0; i < count; ++i) {
      drive_alt_at(pin, function, in[i].level, in[i].when);
    }
    return;
  }
  // Nothing but the signal changes within the character: the pin's level for either level of
  // the signal is fixed. A contention that either would start is reported edge by edge.
  int8_t &signal = alt_[pin][f];
  const int8_t before = signal;
  const uint8_t pad = batch_pad(pin, f);
  const bool pin_level[2] = {(pad & 1) != 0, (pad & 2) != 0};
  if (pad & 4) {
    for (size_t i = 0; i < count; ++i) {
      drive_alt_at(pin, function, in[i].level, in[i].when);
    }
    return;
  }

  const Picos now = sched_.now();

  // The pin's edges: at most one per edge of the signal (a buffer kept from batch to batch).
  if (batch_edges_.size() < count) {
    batch_edges_.resize(count);
  }
  Edge *edges = batch_edges_.data();
  size_t n = 0;
  int8_t cur = before;
  bool level = (levels_ >> pin) & 1;
  bool changed_signal = false;
  for (size_t i = 0; i < count; ++i) {
    int8_t v = in[i].level ? 1 : 0;
    if (v == cur) {
      continue;
    }
    cur = v;
    changed_signal = true;
    if (pin_level[v] == level) {
      continue;
    }
    level = pin_level[v];
    Picos t = std::max(std::max(in[i].when, now), reported_[pin]);
    reported_[pin] = t;
    edges[n++] = Edge{t, level};
  }
  signal = cur;
  if (!changed_signal) {
    return;
  }
  contention_ = uint8_t(contention_ & ~bit);
  if (n == 0) {
    return;
  }
  bool rose = false, fell = false;
  for (size_t k = 0; k < n; ++k) {
    (edges[k].level ? rose : fell) = true;
  }
  take_batch(pin, level, rose, fell);
  pins_[pin]->drive(edges, n);
}

bool Gpio::routed(int pin, unsigned function) const {
  return ((afsel_ & den_) >> pin) & 1 && pctl_function(pin) == function;
}

void Gpio::set_external(int pin, Drive drive) {
  external_[pin] = drive;
  batch_valid_ = 0;
  resolve_pins(uint8_t(1u << pin), sched_.now());
}

bool Gpio::set_external_edges(int pin, const Edge *in, size_t count) {
  const uint8_t bit = uint8_t(1u << pin);
  if (count == 0) {
    return true;
  }
  // Only a pin handed to a peripheral (which samples it its own way) takes a batch: the firmware
  // reads a plain input's level in time, and a character that started before the pin was handed
  // over reaches the peripheral as it would, from the middle.
  if (!(afsel_ & den_ & bit) || ((is_ | im_) & bit) || in[0].when < sched_.now() ||
      in[0].when < reported_[pin] || bool((levels_ >> pin) & 1) == in[0].level) {
    return false;
  }
  // The pin must be the board's level: low while the board drives low, high while it drives
  // high, and neither fought by the pad.
  const Drive before = external_[pin];
  bool follows = true;
  for (Drive d : {Drive::kLow, Drive::kHigh}) {
    external_[pin] = d;
    follows = follows && resolve_pin(pin) == (d == Drive::kHigh) && !contended(pin);
  }
  external_[pin] = before;
  if (!follows) {
    return false;
  }
  const bool level = in[count - 1].level;
  external_[pin] = level ? Drive::kHigh : Drive::kLow;
  batch_valid_ = 0;
  contention_ = uint8_t(contention_ & ~bit);
  reported_[pin] = in[count - 1].when;
  take_batch(pin, level, in[0].level || count > 1, !in[0].level || count > 1);
  pins_[pin]->drive(in, count);
  return true;
}

void Gpio::set_board_pullup(int pin, bool on) {
  board_pullup_ = uint8_t(on ? (board_pullup_ | (1u << pin)) : (board_pullup_ & ~(1u << pin)));
  batch_valid_ = 0;
  resolve(sched_.now());
}

bool Gpio::level(int pin) const { return (levels_ >> pin) & 1; }

uint32_t Gpio::read(uint32_t off, unsigned size) {
  if (off < kDataEnd) {
    // Byte and halfword reads of DATA return its low bits.
    return (off & 3) ? 0 : read_value_ & (off >> 2);
  }
  if (size != 4) {
    diag_.unimplemented(name(), off, false);
    return 0;
  }
  if (IdRegisters::covers(off)) {
    return kIds.read(off);
  }
  switch (off) {
  case kDir:
    return dir_;
  case kIs:
    return is_;
  case kIbe:
    return ibe_;
  case kIev:
    return iev_;
  case kIm:
    return im_;
  case kRis:
    return ris_;
  case kMis:
    return ris_ & im_;
  case kIcr:
    return 0; // write one to clear; a read (of a read-modify-write) is legal and gives 0
  case kAfsel:
    return afsel_;
  case kDr2r:
    return dr2r_;
  case kDr4r:
    return dr4r_;
  case kDr8r:
    return dr8r_;
  case kOdr:
    return odr_;
  case kPur:
    return pur_;
  case kPdr:
    return pdr_;
  case kSlr:
    return slr_;
  case kDen:
    return den_;
  case kLock:
    return locked_ ? 1 : 0;
  case kCr:
    return cr_;
  case kAmsel:
    return amsel_;
  case kPctl:
    return pctl_;
  case kAdcctl:
    return adcctl_;
  case kDmactl:
    return dmactl_;
  }
  diag_.unimplemented(name(), off, false);
  return 0;
}

void Gpio::write(uint32_t off, uint32_t value, unsigned size) {
  if (off < kDataEnd) {
    if (off & 3) {
      return; // the upper bytes of DATA hold nothing
    }
    // Only the pins the address selects can change: a pin's level and its batch state depend on
    // its own DATA bit alone, and the others' resolved state stays as it is (a strip's line on the
    // same port keeps its batch through a trace pin's toggles).
    uint8_t mask = uint8_t(off >> 2);
    data_ = uint8_t((data_ & ~mask) | (value & mask));
    batch_valid_ &= uint8_t(~mask);
    if (mask != 0) {
      resolve_pins(mask, sched_.now());
    }
    return;
  }
  batch_valid_ = 0;
  if (size != 4) {
    diag_.unimplemented(name(), off, true);
    return;
  }
  uint8_t v = uint8_t(value);
  switch (off) {
  case kDir:
    dir_ = v;
    break;
  case kIs:
    is_ = v;
    break;
  case kIbe:
    ibe_ = v;
    break;
  case kIev:
    iev_ = v;
    break;
  case kIm:
    im_ = v;
    break;
  case kIcr:
    ris_ &= uint8_t(~v); // write one to clear (edge-sensitive pins)
    break;
  case kAfsel:
    afsel_ = committed(v, afsel_);
    break;
  // One drive strength per pin: selecting one clears the pin in the other two.
  case kDr2r:
    dr2r_ = v;
    dr4r_ &= uint8_t(~v);
    dr8r_ &= uint8_t(~v);
    break;
  case kDr4r:
    dr4r_ = v;
    dr2r_ &= uint8_t(~v);
    dr8r_ &= uint8_t(~v);
    break;
  case kDr8r:
    dr8r_ = v;
    dr2r_ &= uint8_t(~v);
    dr4r_ &= uint8_t(~v);
    break;
  case kOdr:
    odr_ = v;
    break;
  // Pull-up and pull-down exclude each other.
  case kPur:
    pur_ = committed(v, pur_);
    pdr_ &= uint8_t(~(v & cr_));
    break;
  case kPdr:
    pdr_ = committed(v, pdr_);
    pur_ &= uint8_t(~(v & cr_));
    break;
  case kSlr:
    slr_ = v;
    return;
  case kDen:
    den_ = committed(v, den_);
    break;
  case kLock:
    locked_ = value != kLockKey;
    return;
  case kCr:
    if (!locked_) {
      cr_ = uint8_t(reset_cr_ | (v & ~reset_cr_)); // only the guarded pins' bits are writable
    }
    return;
  case kAmsel:
    amsel_ = v;
    break;
  case kPctl:
    pctl_ = value;
    break;
  case kAdcctl:
  case kDmactl:
    if (v != 0) {
      diag_.unimplemented(name(), off, true); // pins as ADC or uDMA triggers
    }
    (off == kAdcctl ? adcctl_ : dmactl_) = v;
    return;
  case kRis:
  case kMis:
    return; // read-only
  default:
    if (IdRegisters::covers(off)) {
      return; // read-only
    }
    diag_.unimplemented(name(), off, true);
    return;
  }
  resolve(sched_.now());
  update_routes();
}

} // namespace vboard
