#include "chip/uart.h"

#include "chip/id_registers.h"

#include <utility>

namespace vboard {

namespace {

// Register offsets.
constexpr uint32_t kDr = 0x000, kRsrEcr = 0x004, kFr = 0x018, kIlpr = 0x020, kIbrd = 0x024, kFbrd = 0x028,
                   kLcrh = 0x02C, kCtl = 0x030, kIfls = 0x034, kIm = 0x038, kRis = 0x03C, kMis = 0x040,
                   kIcr = 0x044, kDmactl = 0x048, k9BitAddr = 0x0A4, k9BitAmask = 0x0A8, kPp = 0xFC0,
                   kCc = 0xFC8;

// DR error bits (read), RSR bits.
constexpr uint32_t kDrFe = 1u << 8, kDrPe = 1u << 9, kDrBe = 1u << 10, kDrOe = 1u << 11;
constexpr uint32_t kRsrOe = 1u << 3;

// FR.
constexpr uint32_t kFrCts = 1u << 0, kFrBusy = 1u << 3, kFrRxfe = 1u << 4, kFrTxff = 1u << 5, kFrRxff = 1u << 6,
                   kFrTxfe = 1u << 7;

// LCRH.
constexpr uint32_t kLcrhBrk = 1u << 0, kLcrhPen = 1u << 1, kLcrhEps = 1u << 2, kLcrhStp2 = 1u << 3,
                   kLcrhFen = 1u << 4, kLcrhWlenShift = 5, kLcrhSps = 1u << 7;

// CTL.
constexpr uint32_t kCtlUarten = 1u << 0, kCtlSiren = 1u << 1, kCtlSirlp = 1u << 2, kCtlSmart = 1u << 3,
                   kCtlEot = 1u << 4, kCtlHse = 1u << 5, kCtlLbe = 1u << 7, kCtlTxe = 1u << 8,
                   kCtlRxe = 1u << 9, kCtlRts = 1u << 11, kCtlRtsen = 1u << 14, kCtlCtsen = 1u << 15;
constexpr uint32_t kCtlWritable = kCtlUarten | kCtlSiren | kCtlSirlp | kCtlSmart | kCtlEot | kCtlHse |
                                  kCtlLbe | kCtlTxe | kCtlRxe | kCtlRts | kCtlRtsen | kCtlCtsen;
// Modes this model does not carry out: IrDA, smart card; hardware flow control but on a UART
// that has the modem signals.
constexpr uint32_t kCtlNotModelled = kCtlSiren | kCtlSirlp | kCtlSmart;
constexpr uint32_t kCtlFlowControl = kCtlRtsen | kCtlCtsen;
constexpr uint32_t kCtlReset = kCtlTxe | kCtlRxe;

// Interrupt sources (IM, RIS, MIS, ICR).
constexpr uint32_t kIntCts = 1u << 1, kIntRx = 1u << 4, kIntTx = 1u << 5, kIntRt = 1u << 6, kIntFe = 1u << 7, kIntPe = 1u << 8,
                   kIntBe = 1u << 9, kIntOe = 1u << 10;
constexpr uint32_t kIntMask = 0x17FF; // bits 0-10 and the 9-bit mode interrupt, bit 12
constexpr uint32_t kIntErrors = kIntFe | kIntPe | kIntBe | kIntOe;

// DMACTL.
constexpr uint32_t kDmaRxe = 1u << 0, kDmaTxe = 1u << 1, kDmaErr = 1u << 2;
// 9BITADDR: the 9-bit mode enable.
constexpr uint32_t k9BitEn = 1u << 15;

constexpr uint32_t kIflsReset = 0x12; // both levels at 1/2
constexpr uint32_t kPpValue = 0x3;    // smart card and 9-bit mode supported
constexpr uint32_t kCcPiosc = 0x5;

constexpr IdRegisters kIds{0x60, 0x00, 0x18, 0x01};

// FIFO levels of the IFLS fields 0..4: 1/8, 1/4, 1/2, 3/4 and 7/8 of 16.
constexpr int kLevels[5] = {2, 4, 8, 12, 14};

int level_of(uint32_t field) { return field < 5 ? kLevels[field] : 8; }

} // namespace

Uart::Uart(std::string name, Scheduler &sched, Diagnostics &diag)
    : irq(name + ".irq"), tx(name + ".tx", true), tx_dma(name + ".tx_dma"), rx_dma(name + ".rx_dma"),
      rts(name + ".rts", true),
      name_(std::move(name)), sched_(sched), diag_(diag),
      receiver_(sched, SerialReceiver::Hooks{
                           .listening = [this] { return enabled() && (ctl_ & kCtlRxe) && (rx_routed_ || loopback()); },
                           .format = [this] { return format(); },
                           .clock = [this] { return bit_clock(); },
                           .frame =
                               [this](const SerialReceiver::Frame &f) {
                                 uint32_t errors = (f.framing_error ? kDrFe : 0) |
                                                   (f.parity_error ? kDrPe : 0) | (f.break_error ? kDrBe : 0);
                                 push_rx(f.data, errors);
                               },
                       }) {
  reset();
}

Uart::~Uart() {
  sched_.cancel(tx_event_);
  sched_.cancel(timeout_event_);
}

void Uart::reset() {
  sched_.cancel(tx_event_);
  sched_.cancel(timeout_event_);
  tx_event_ = timeout_event_ = 0;
  receiver_.reset(true);
  rsr_ = 0;
  ibrd_ = fbrd_ = ibrd_latched_ = fbrd_latched_ = 0;
  lcrh_ = 0;
  ctl_ = kCtlReset;
  ifls_ = kIflsReset;
  im_ = ris_ = 0;
  dmactl_ = 0;
  cc_ = 0;
  ilpr_ = nine_bit_addr_ = 0;
  nine_bit_amask_ = 0xFF;
  tx_fifo_.clear();
  rx_fifo_.clear();
  overrun_pending_ = false;
  warned_divisor_ = false;
  if (!tx.level()) {
    tx.drive(true, sched_.now());
  }
  update();
}

std::string Uart::transmitted_text() const {
  std::string s;
  s.reserve(tx_log_.size());
  for (const auto &c : tx_log_) {
    s.push_back(char(c.byte));
  }
  return s;
}

bool Uart::enabled() const { return (ctl_ & kCtlUarten) != 0; }

int Uart::tx_depth() const { return (lcrh_ & kLcrhFen) ? kFifoDepth : 1; }
int Uart::rx_depth() const { return (lcrh_ & kLcrhFen) ? kFifoDepth : 1; }
int Uart::tx_trigger() const { return level_of(ifls_ & 0x7); }
int Uart::rx_trigger() const { return (lcrh_ & kLcrhFen) ? level_of((ifls_ >> 3) & 0x7) : 1; }

BitClock Uart::bit_clock() const {
  uint32_t clock = (cc_ & 0xF) == kCcPiosc ? kResetClockHz : sched_.cpu_hz();
  return BitClock::from_divisor(clock, ibrd_latched_ * 64 + fbrd_latched_, (ctl_ & kCtlHse) ? 8 : 16);
}

SerialFormat Uart::format() const {
  SerialFormat f;
  f.data_bits = 5 + int((lcrh_ >> kLcrhWlenShift) & 3);
  f.stop_bits = (lcrh_ & kLcrhStp2) ? 2 : 1;
  if (lcrh_ & kLcrhPen) {
    if (lcrh_ & kLcrhSps) {
      f.parity = (lcrh_ & kLcrhEps) ? Parity::kSpace : Parity::kMark;
    } else {
      f.parity = (lcrh_ & kLcrhEps) ? Parity::kEven : Parity::kOdd;
    }
  }
  return f;
}

uint32_t Uart::fr() const {
  uint32_t v = has_flow_control_ && cts_low_ ? kFrCts : 0;
  if (tx_fifo_.empty()) {
    v |= kFrTxfe;
  }
  if (int(tx_fifo_.size()) >= tx_depth()) {
    v |= kFrTxff;
  }
  if (rx_fifo_.empty()) {
    v |= kFrRxfe;
  }
  if (int(rx_fifo_.size()) >= rx_depth()) {
    v |= kFrRxff;
  }
  // Busy from the moment the transmit FIFO holds a character until its last stop bit has gone.
  if (!tx_fifo_.empty() || tx_event_ != 0) {
    v |= kFrBusy;
  }
  return v;
}

bool Uart::loopback() const { return (ctl_ & kCtlLbe) != 0; }

void Uart::update() {
  irq.set((ris_ & im_) != 0 || dma_done_tx_ || dma_done_rx_);
  update_dma();
  if (has_flow_control_) {
    update_rts();
  }
}

void Uart::update_rts() {
  const bool high = (ctl_ & kCtlRtsen) ? int(rx_fifo_.size()) >= rx_trigger() : !(ctl_ & kCtlRts);
  if (high != rts.level()) {
    rts.drive(high, sched_.now());
  }
}

void Uart::set_cts(bool level) {
  if (level == !cts_low_) {
    return;
  }
  cts_low_ = !level;
  if (has_flow_control_) {
    ris_ |= kIntCts;
    start_tx();
    update();
  }
}

void Uart::update_dma() {
  const int tx_level = int(tx_fifo_.size()), rx_level = int(rx_fifo_.size());
  const bool tx_on = (dmactl_ & kDmaTxe) != 0;
  const bool rx_on = (dmactl_ & kDmaRxe) && !((dmactl_ & kDmaErr) && (ris_ & kIntErrors));
  // The controller may answer at once and write or read the data register from inside these
  // calls, which comes back here: the signal keeps the newest level.
  tx_dma.set({tx_on && tx_level < tx_depth(), tx_on && tx_level <= tx_trigger()});
  rx_dma.set({rx_on && rx_level > 0, rx_on && rx_level >= rx_trigger()});
}

void Uart::set_dma_done_tx(bool level) {
  dma_done_tx_ = level;
  update();
}

void Uart::set_dma_done_rx(bool level) {
  dma_done_rx_ = level;
  update();
}

// --- Transmitter.

void Uart::push_tx(uint8_t byte) {
  if (int(tx_fifo_.size()) >= tx_depth()) {
    return; // a write to a full FIFO is lost
  }
  tx_fifo_.push(byte);
  // Writing clears the transmit interrupt once the FIFO is above its level again (any write in
  // end-of-transmission mode or without FIFOs).
  if ((ctl_ & kCtlEot) || !(lcrh_ & kLcrhFen) || int(tx_fifo_.size()) > tx_trigger()) {
    ris_ &= ~kIntTx;
  }
  start_tx();
  update();
}

void Uart::start_tx() {
  if (tx_event_ != 0 || !enabled() || !(ctl_ & kCtlTxe) || tx_fifo_.empty() || (lcrh_ & kLcrhBrk)) {
    return;
  }
  if (has_flow_control_ && (ctl_ & kCtlCtsen) && !cts_low_) {
    return; // the other end is not ready: the character waits for CTS
  }
  BitClock clock = bit_clock();
  if (!clock.valid()) {
    if (!warned_divisor_) {
      diag_.warn(name_ + ": transmitter enabled with a baud divisor below 1: nothing is sent");
      warned_divisor_ = true;
    }
    return;
  }
  int before = int(tx_fifo_.size());
  uint8_t byte = tx_fifo_.pop();
  // The transmit interrupt comes as the FIFO drains through its level (from above the level to at
  // or below it), not merely because it is low: a FIFO that never rises above the level raises
  // none. Without FIFOs it comes each time the holding register empties.
  if (!(ctl_ & kCtlEot) &&
      (!(lcrh_ & kLcrhFen) || (before > tx_trigger() && int(tx_fifo_.size()) <= tx_trigger()))) {
    ris_ |= kIntTx;
  }

  FrameBits bits = encode_frame(byte, format());
  Picos t0 = sched_.now();
  Edge edges[16];
  size_t n = 0;
  bool level = tx.level();
  for (int i = 0; i < bits.count; ++i) {
    if (bits.level(i) != level) {
      level = bits.level(i);
      edges[n++] = Edge{t0 + clock.bits(i), level};
    }
  }
  if (loopback()) {
    // The transmitter's output goes to the receiver inside the chip; the pin idles.
    bool line = true;
    for (int i = 0; i < bits.count; ++i) {
      if (bits.level(i) != line) {
        line = bits.level(i);
        receiver_.edge(line, t0 + clock.bits(i));
      }
    }
  } else {
    tx.drive(edges, n);
  }
  tx_current_ = {byte, t0, t0 + clock.bits(bits.count)};
  for (auto &l : tx_start_listeners_) {
    l();
  }
  tx_event_ = sched_.at(tx_current_.end, [this] { end_tx(); });
}

void Uart::end_tx() {
  tx_event_ = 0;
  if (tx_log_.size() == kLogLength) {
    tx_log_.pop_front();
  }
  tx_log_.push_back(tx_current_);
  if (lcrh_ & kLcrhBrk) {
    tx.drive(false, sched_.now());
  }
  // End-of-transmission mode: the interrupt comes when the last stop bit has gone.
  if ((ctl_ & kCtlEot) && tx_fifo_.empty()) {
    ris_ |= kIntTx;
  }
  start_tx();
  update();
}

void Uart::set_break(bool on) {
  if (tx_event_ != 0) {
    return; // takes effect when the character in the shifter has gone
  }
  tx.drive(!on, sched_.now());
  if (!on) {
    start_tx();
  }
}

// --- Receiver.

void Uart::push_rx(uint8_t byte, uint32_t errors) {
  if (rx_log_.size() == kLogLength) {
    rx_log_.pop_front();
  }
  rx_log_.push_back({byte, errors, sched_.now()});
  if (int(rx_fifo_.size()) >= rx_depth()) {
    // Overrun: the character is lost; the next one stored carries the overrun bit.
    rx_log_.back().errors |= kDrOe;
    rsr_ |= kRsrOe;
    ris_ |= kIntOe;
    overrun_pending_ = true;
    update();
    return;
  }
  rx_fifo_.push(byte | errors | (overrun_pending_ ? kDrOe : 0));
  overrun_pending_ = false;
  if (errors & kDrFe) {
    ris_ |= kIntFe;
  }
  if (errors & kDrPe) {
    ris_ |= kIntPe;
  }
  if (errors & kDrBe) {
    ris_ |= kIntBe;
  }
  if (int(rx_fifo_.size()) >= rx_trigger()) {
    ris_ |= kIntRx;
  }
  arm_timeout();
  update();
}

uint32_t Uart::pop_rx() {
  if (rx_fifo_.empty()) {
    return 0;
  }
  uint32_t v = rx_fifo_.pop();
  rsr_ |= (v >> 8) & 0x7; // framing, parity and break of the character read
  if (int(rx_fifo_.size()) < rx_trigger()) {
    ris_ &= ~kIntRx;
  }
  if (rx_fifo_.empty()) {
    ris_ &= ~kIntRt; // the time-out ends when the FIFO has been read empty
  }
  update();
  return v;
}

void Uart::arm_timeout() {
  sched_.cancel(timeout_event_);
  timeout_event_ = 0;
  BitClock clock = bit_clock();
  if (!clock.valid()) {
    return;
  }
  // Characters waiting with no new one for 32 bit periods raise the receive time-out.
  timeout_event_ = sched_.after(clock.bits(32), [this] {
    timeout_event_ = 0;
    if (!rx_fifo_.empty()) {
      ris_ |= kIntRt;
      update();
    }
  });
}

void Uart::inject_rx(uint8_t byte, uint32_t errors) { push_rx(byte, errors & (kDrFe | kDrPe | kDrBe)); }

// --- Registers.

uint32_t Uart::read(uint32_t off, unsigned size) {
  (void)size;
  if (off % 4 != 0) {
    diag_.unimplemented(name_, off, false);
    return 0;
  }
  if (IdRegisters::covers(off)) {
    return kIds.read(off);
  }
  switch (off) {
  case kDr:
    return pop_rx();
  case kRsrEcr:
    return rsr_;
  case kFr:
    return fr();
  case kIbrd:
    return ibrd_;
  case kFbrd:
    return fbrd_;
  case kLcrh:
    return lcrh_;
  case kCtl:
    return ctl_;
  case kIfls:
    return ifls_;
  case kIm:
    return im_;
  case kRis:
    return ris_;
  case kMis:
    return ris_ & im_;
  case kIcr:
    return 0; // write-only
  case kDmactl:
    return dmactl_;
  case kIlpr:
    return ilpr_;
  case k9BitAddr:
    return nine_bit_addr_;
  case k9BitAmask:
    return nine_bit_amask_;
  case kPp:
    return kPpValue;
  case kCc:
    return cc_;
  default:
    break;
  }
  diag_.unimplemented(name_, off, false);
  return 0;
}

void Uart::write(uint32_t off, uint32_t value, unsigned size) {
  (void)size;
  if (off % 4 != 0) {
    diag_.unimplemented(name_, off, true);
    return;
  }
  if (IdRegisters::covers(off)) {
    return; // identification registers are read-only
  }
  switch (off) {
  case kDr:
    push_tx(uint8_t(value & 0xFF));
    return;
  case kRsrEcr:
    rsr_ = 0; // any write clears the receive errors
    return;
  case kFr:
  case kRis:
  case kMis:
  case kPp:
    return; // read-only
  case kIbrd:
    ibrd_ = value & 0xFFFF; // takes effect with the next LCRH write
    return;
  case kFbrd:
    fbrd_ = value & 0x3F;
    return;
  case kLcrh: {
    uint32_t before = lcrh_;
    lcrh_ = value & 0xFF;
    ibrd_latched_ = ibrd_;
    fbrd_latched_ = fbrd_;
    warned_divisor_ = false;
    if ((before & kLcrhFen) && !(lcrh_ & kLcrhFen)) {
      tx_fifo_.clear(); // turning the FIFOs off flushes the transmit FIFO
    }
    if ((before ^ lcrh_) & kLcrhBrk) {
      set_break((lcrh_ & kLcrhBrk) != 0);
    }
    start_tx();
    update();
    return;
  }
  case kCtl: {
    uint32_t before = ctl_;
    ctl_ = value & kCtlWritable;
    if (ctl_ & ~before & kCtlNotModelled) {
      diag_.warn(name_ + ": CTL " + hex32(ctl_ & kCtlNotModelled) +
                 " selects IrDA or smart-card modes, which are not modelled");
    }
    if (!has_flow_control_ && (ctl_ & ~before & kCtlFlowControl)) {
      diag_.warn(name_ + ": CTL " + hex32(ctl_ & kCtlFlowControl) +
                 " selects hardware flow control, which only UART1 has on this chip");
    }
    start_tx();
    update();
    return;
  }
  case kIfls:
    ifls_ = value & 0x3F;
    if ((ifls_ & 0x7) > 4 || ((ifls_ >> 3) & 0x7) > 4) {
      diag_.warn(name_ + ": IFLS " + hex32(ifls_) + " selects a reserved FIFO level");
    }
    update();
    return;
  case kIm:
    im_ = value & kIntMask;
    update();
    return;
  case kIcr:
    ris_ &= ~(value & kIntMask);
    update();
    return;
  case kDmactl:
    dmactl_ = value & (kDmaRxe | kDmaTxe | kDmaErr);
    update();
    return;
  case kCc:
    cc_ = value & 0xF;
    if (cc_ != 0 && cc_ != kCcPiosc) {
      diag_.warn(name_ + ": CC " + hex32(cc_) + " selects a reserved clock source");
    }
    return;
  case kIlpr:
    ilpr_ = value & 0xFF; // the IrDA low-power divisor; IrDA itself is not modelled
    return;
  case k9BitAddr:
    nine_bit_addr_ = value & (k9BitEn | 0xFF);
    if (nine_bit_addr_ & k9BitEn) {
      diag_.warn(name_ + ": 9-bit mode is not modelled");
    }
    return;
  case k9BitAmask:
    nine_bit_amask_ = value & 0xFF;
    return;
  default:
    break;
  }
  diag_.unimplemented(name_, off, true);
}

} // namespace vboard
