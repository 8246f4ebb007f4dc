#include "chip/ssi.h"

#include "chip/id_registers.h"

#include <algorithm>
#include <string>
#include <utility>

namespace vboard {

namespace {
// Register offsets.
constexpr uint32_t kCr0 = 0x000, kCr1 = 0x004, kDr = 0x008, kSr = 0x00C, kCpsr = 0x010, kIm = 0x014,
                   kRis = 0x018, kMis = 0x01C, kIcr = 0x020, kDmaCtl = 0x024, kCc = 0xFC8;
// CR0 fields.
constexpr uint32_t kCr0Sph = 1u << 7, kCr0FrfMask = 3u << 4;
// CR0 FRF: the frame formats.
constexpr uint32_t kFrfSpi = 0, kFrfTi = 1, kFrfMicrowire = 2;
constexpr unsigned kCr0ScrShift = 8;
// CR1 fields.
constexpr uint32_t kCr1Lbm = 1u << 0, kCr1Sse = 1u << 1, kCr1Ms = 1u << 2, kCr1Sod = 1u << 3,
                   kCr1Eot = 1u << 4;
// SR fields.
constexpr uint32_t kSrTfe = 1u << 0, kSrTnf = 1u << 1, kSrRne = 1u << 2, kSrRff = 1u << 3, kSrBsy = 1u << 4;
// Interrupt bits (IM, RIS, MIS) and ICR.
constexpr uint32_t kRor = 1u << 0, kRt = 1u << 1, kRx = 1u << 2, kTx = 1u << 3;
// DMACTL.
constexpr uint32_t kRxDmaE = 1u << 0, kTxDmaE = 1u << 1;
// CC clock sources.
constexpr uint32_t kCcPiosc = 0x5;
// The receive timeout: the receive FIFO not empty and the port idle for 32 serial clock periods.
constexpr int kTimeoutBits = 32;

constexpr IdRegisters kIds{0x22, 0x00, 0x18, 0x01};
} // namespace

Ssi::Ssi(int index, Scheduler &sched, Diagnostics &diag)
    : irq("SSI" + std::to_string(index) + ".irq"), tx("SSI" + std::to_string(index) + ".tx"),
      tx_dma("SSI" + std::to_string(index) + ".tx_dma"), rx_dma("SSI" + std::to_string(index) + ".rx_dma"),
      index_(index), sched_(sched), diag_(diag) {
  // A new processor clock re-times the frames to come: the byte path takes them from here.
  sched_.on_clock_change([this] { before_register_write(); });
}

std::string Ssi::name() const { return "SSI" + std::to_string(index_); }

void Ssi::reset() {
  if (streaming_) {
    streaming_ = false;
    sched_.defer(*this, kNever);
    sched_.cancel(done_event_);
    sched_.cancel(end_event_);
    done_event_ = end_event_ = 0;
    batch_n_ = 0;
    feed_untold_ = 0;
  }
  sched_.cancel(frame_event_);
  sched_.cancel(timeout_event_);
  frame_event_ = timeout_event_ = 0;
  cr0_ = cr1_ = cpsr_ = im_ = dmactl_ = cc_ = 0;
  ror_ = rt_ = false;
  tx_fifo_.clear();
  rx_fifo_.clear();
  shifting_ = false;
  warned_format_ = false;
  tx.drive(false, sched_.now());
  update_dma();
  update();
}

void Ssi::set_dma_done_tx(bool level) {
  dma_done_tx_ = level;
  update();
}

void Ssi::set_dma_done_rx(bool level) {
  dma_done_rx_ = level;
  update();
}

bool Ssi::enabled() const { return (cr1_ & kCr1Sse) != 0; }

Picos Ssi::bit_time() const {
  uint64_t hz = (cc_ & 0xF) == kCcPiosc ? kResetClockHz : sched_.cpu_hz();
  uint64_t div = uint64_t(cpsr_ & 0xFF) * (1 + ((cr0_ >> kCr0ScrShift) & 0xFF));
  if (div == 0 || hz == 0) {
    return 0;
  }
  // Asked for at every frame: keep the last answer.
  if (hz != bit_hz_ || div != bit_div_) {
    bit_hz_ = hz;
    bit_div_ = div;
    bit_time_ = ClockRate(uint32_t(hz)).time(div);
  }
  return bit_time_;
}

uint32_t Ssi::raw_status() const {
  uint32_t ris = 0;
  // TXRIS is a level: the transmit FIFO half empty or less, or (EOT) the transmission finished.
  bool tx = (cr1_ & kCr1Eot) ? (tx_level() == 0 && !shifting_) : (tx_level() <= kFifoDepth / 2);
  if (tx) {
    ris |= kTx;
  }
  if (rx_level() >= kFifoDepth / 2) {
    ris |= kRx;
  }
  if (rt_) {
    ris |= kRt;
  }
  if (ror_) {
    ris |= kRor;
  }
  return ris;
}

void Ssi::update() { irq.set((raw_status() & im_) != 0 || dma_done_tx_ || dma_done_rx_); }

void Ssi::update_dma() {
  // The uDMA controller may answer at once and write the data register from inside these calls;
  // the signal records its level first, so that such a nested write sees it.
  tx_dma.set(
      {(dmactl_ & kTxDmaE) && tx_level() < kFifoDepth, (dmactl_ & kTxDmaE) && tx_level() <= kFifoDepth / 2});
  rx_dma.set({(dmactl_ & kRxDmaE) && rx_level() > 0, (dmactl_ & kRxDmaE) && rx_level() >= kFifoDepth / 2});
}

void Ssi::try_start() {
  if (shifting_ || tx_level() == 0 || !enabled()) {
    return;
  }
  if (cr1_ & kCr1Ms) {
    if (!warned_format_) {
      warned_format_ = true;
      diag_.warn(name() + ": slave mode is not modelled; the port does not shift");
    }
    return;
  }
  if (bit_time() == 0) {
    if (!warned_format_) {
      warned_format_ = true;
      diag_.warn(name() + ": the clock prescale divisor is 0; the port does not shift");
    }
    return;
  }
  start_frame(sched_.now(), false);
}

// A frame on the transmit line by format, in serial clock periods from its start:
//   SPI: the frame's bits, MSB first; with SPH = 0 the frame select pulses high between frames,
//        which costs one period with the data line low.
//   TI synchronous serial: a one-period frame pulse, then the bits MSB first. Frames back to back
//        overlap the next pulse with the last bit, so only the first of a run has the lead.
//   MICROWIRE: the 8-bit control word MSB first, one turnaround period, then the frame's bits
//        from the slave (the transmit line low), and one period of frame select high after it.
void Ssi::start_frame(Picos t0, bool back_to_back) {
  const uint32_t format = (cr0_ & kCr0FrfMask) >> 4;
  if (format > kFrfMicrowire && !warned_format_) {
    warned_format_ = true;
    diag_.warn(name() + ": reserved frame format in CR0 (FRF 3); the frames shift as SPI");
  }
  if (timeout_event_ != 0) {
    sched_.cancel(timeout_event_);
    timeout_event_ = 0;
  }
  shifting_ = true;
  shift_data_ = tx_fifo_.pop();

  // The frame's edges, most significant bit first, in one batch.
  const Picos bit = bit_time();
  const int bits = format == kFrfMicrowire ? 8 : frame_bits();
  const int lead = format == kFrfTi && !back_to_back ? 1 : 0;
  Edge edges[18];
  size_t n = 0;
  bool level = tx.level();
  for (int i = 0; i < bits; ++i) {
    bool b = ((shift_data_ >> (bits - 1 - i)) & 1) != 0;
    if (b != level) {
      level = b;
      edges[n++] = Edge{t0 + Picos(lead + i) * bit, b};
    }
  }
  Picos end = t0 + Picos(lead + bits) * bit;
  if (format == kFrfMicrowire) {
    if (level) {
      edges[n++] = Edge{end, false};
    }
    end += Picos(1 + frame_bits() + 1) * bit;
  }
  tx.drive(edges, n);
  for (auto &l : tx_listeners_) {
    l(shift_data_, t0);
  }
  if ((format == kFrfSpi || format > kFrfMicrowire) && (cr0_ & kCr0Sph) == 0) {
    tx.drive(false, end);
    end += bit;
  }
  frame_end_ = end;
  frame_event_ = sched_.at(end, [this] { end_frame(); });
  update_dma();
  update();
}

Picos Ssi::frame_time() const {
  Picos t = Picos(frame_bits()) * bit_time();
  return (cr0_ & kCr0Sph) == 0 ? t + bit_time() : t;
}

namespace {

// The bit positions at which an 8-bit frame changes the line, for each frame and level before it:
// the first change goes to the other level, and so on alternately.
struct ByteEdges {
  uint8_t count = 0;
  uint8_t at[8] = {};
};
struct ByteEdgeTable {
  ByteEdges e[2][256];
  constexpr ByteEdgeTable() {
    for (int before = 0; before < 2; ++before) {
      for (int data = 0; data < 256; ++data) {
        ByteEdges &x = e[before][data];
        bool level = before != 0;
        for (int i = 0; i < 8; ++i) {
          bool b = ((data >> (7 - i)) & 1) != 0;
          if (b != level) {
            level = b;
            x.at[x.count++] = uint8_t(i);
          }
        }
      }
    }
  }
};
constexpr ByteEdgeTable kByteEdges;

} // namespace

// The edges start_frame hands over for `data` starting at `t0`, after the line's `level`, with the
// bit boundaries from frame_offsets_.
void Ssi::add_frame_edges(uint16_t data, Picos t0, bool &level) {
  // Room for a frame's edges (at most 16, and the frame select's), kept from batch to batch.
  if (batch_n_ + 18 > batch_.size()) {
    batch_.resize(std::max<size_t>(256, 2 * batch_.size()));
  }
  Edge *out = batch_.data() + batch_n_;
  const int bits = frame_bits();
  bool v = level;
  if (bits == 8) {
    const ByteEdges &x = kByteEdges.e[level ? 1 : 0][data & 0xFF];
    for (int k = 0; k < x.count; ++k) {
      v = !v;
      *out++ = Edge{t0 + frame_offsets_[x.at[k]], v};
    }
  } else {
    for (int i = 0; i < bits; ++i) {
      bool b = ((data >> (bits - 1 - i)) & 1) != 0;
      if (b != v) {
        v = b;
        *out++ = Edge{t0 + frame_offsets_[i], b};
      }
    }
  }
  if ((cr0_ & kCr0Sph) == 0 && v) {
    v = false;
    *out++ = Edge{t0 + frame_offsets_[bits], false};
  }
  level = v;
  batch_n_ = size_t(out - batch_.data());
}

void Ssi::end_frame() {
  frame_event_ = 0;
  shifting_ = false;
  // Every frame sent is also a frame received: in loopback the data sent, otherwise the receive
  // pin, which this board leaves unconnected (read as 0).
  uint16_t in = (cr1_ & kCr1Lbm) ? shift_data_ : 0;
  if (rx_fifo_.full()) {
    ror_ = true;
  } else {
    rx_fifo_.push(in);
  }
  if (enabled() && tx_level() > 0 && (cr1_ & kCr1Ms) == 0 && bit_time() != 0) {
    start_frame(sched_.now(), true);
    try_stream();
    return;
  }
  tx.drive(false, sched_.now());
  Picos bit = bit_time();
  if (rx_level() > 0 && bit != 0) {
    timeout_event_ = sched_.after(Picos(kTimeoutBits) * bit, [this] { rx_timeout(); });
  }
  update_dma();
  update();
}

// ---- The stream.

void Ssi::set_streaming(bool on) {
  stream_allowed_ = on;
  if (!on) {
    before_register_write();
  }
}

// On the byte path, at a frame's start or after a register write: the frames still queued become
// a stream if the transfer is plain (see the header).
void Ssi::try_stream() {
  if (!stream_allowed_ || streaming_ || frame_event_ == 0 || !enabled() || (cr1_ & kCr1Ms) ||
      (cr0_ & kCr0FrfMask) != 0 || im_ != 0 ||
      (dmactl_ & kRxDmaE) || tx_dma.sinks() > 1) {
    return;
  }
  uint32_t items = 0;
  if ((dmactl_ & kTxDmaE) && feed_ != nullptr) {
    SsiTxFeed::Terms terms = feed_->terms();
    if (!terms.plain || (terms.items > 0 && !tx_fifo_.full())) {
      return;
    }
    items = terms.items;
  } else if (dmactl_ & kTxDmaE) {
    return; // requests that nobody here can answer for
  }
  // The frame in the shifter ends where its event would have run.
  const Picos frame = frame_time();
  next_end_ = frame_end_;
  sched_.cancel(frame_event_);
  frame_event_ = 0;
  streaming_ = true;
  feed_left_ = items;
  feed_next_ = feed_untold_ = 0;
  batch_n_ = 0;
  // The completion at the start of the frame that takes the channel's last item, which is the
  // items-th frame end from here; the transfer's end when every queued frame has gone.
  const Picos frames_left = Picos(tx_level()) + items;
  // The events only make the cores stop at these times: the scheduler carries out the frame's end
  // there in its own place among the events due then (Deferred::scheduled).
  if (items > 0) {
    done_event_ = sched_.at(next_end_ + Picos(items - 1) * frame, [this] { done_event_ = 0; });
  }
  end_event_ = sched_.at(next_end_ + frames_left * frame, [this] { end_event_ = 0; });
  sched_.defer(*this, next_end_);
}

// The frame ends due by `t`, as end_frame and start_frame carry them out, with the DMA channel's
// single requests answered at once from the feed.
void Ssi::settle(Picos t) {
  Picos first_step = 0; // the step whose edges open batch_
  const Picos frame = frame_time();
  if (frame_offsets_[1] != bit_time()) {
    for (int i = 0; i <= 16; ++i) {
      frame_offsets_[i] = Picos(i) * bit_time();
    }
  }
  const uint16_t mask = uint16_t((1u << frame_bits()) - 1);
  while (streaming_ && next_end_ <= t) {
    if (frame_bits() == 8 && (cr0_ & kCr0Sph) && tx_listeners_.empty() && feed_left_ > 1 &&
        !tx_fifo_.empty() && frame != 0 && frame < (Picos(1) << 32)) {
      // Frames in the middle of a fed transfer, the common case, in a tight loop: each frame's end
      // receives a frame, the next one starts from the FIFO, the channel tops the FIFO up.
      const uint64_t due = uint64_t(std::min<Picos>((t - next_end_) / frame + 1, feed_left_ - 1));
      if (batch_n_ == 0) {
        first_step = next_end_;
        batch_level_ = tx.level();
      }
      if (batch_n_ + 8 * due + 2 > batch_.size()) {
        batch_.resize(std::max<size_t>(2 * batch_.size(), batch_n_ + 8 * due + 2));
      }
      const bool loopback = (cr1_ & kCr1Lbm) != 0;
      const uint64_t step = uint64_t(frame);
      uint64_t offsets[9];
      for (int k = 0; k < 9; ++k) {
        offsets[k] = uint64_t(frame_offsets_[k]);
      }
      const Picos base = next_end_;
      Edge *out = batch_.data() + batch_n_;
      bool level = batch_level_;
      for (uint64_t n = 0; n < due; ++n) {
        if (rx_fifo_.full()) {
          ror_ = true;
        } else {
          rx_fifo_.push(loopback ? shift_data_ : 0);
        }
        shift_data_ = tx_fifo_.pop();
        const Picos t0 = base + Picos(n) * step;
        const ByteEdges &x = kByteEdges.e[level ? 1 : 0][shift_data_ & 0xFF];
        for (int k = 0; k < x.count; ++k) {
          level = !level;
          *out++ = Edge{t0 + offsets[x.at[k]], level};
        }
        tx_fifo_.push(uint16_t(feed_->item(feed_next_++) & mask));
      }
      batch_level_ = level;
      batch_n_ = size_t(out - batch_.data());
      feed_left_ -= uint32_t(due);
      feed_untold_ += uint32_t(due);
      next_end_ = base + Picos(due) * step;
      continue;
    }
    const Picos now = next_end_;
    // The frame in the shifter has been received: in loopback the data sent, otherwise 0.
    uint16_t in = (cr1_ & kCr1Lbm) ? shift_data_ : 0;
    if (rx_fifo_.full()) {
      ror_ = true;
    } else {
      rx_fifo_.push(in);
    }
    if (tx_fifo_.empty()) {
      // The last frame has gone: the line idles low, the receive timeout starts.
      deliver(first_step);
      if (feed_untold_ != 0) {
        feed_->take(std::exchange(feed_untold_, 0));
      }
      streaming_ = false;
      sched_.defer(*this, kNever);
      sched_.cancel(done_event_);
      sched_.cancel(end_event_);
      done_event_ = end_event_ = 0;
      sched_.step_to(now);
      shifting_ = false;
      tx.drive(false, now);
      Picos bit = bit_time();
      if (rx_level() > 0 && bit != 0) {
        timeout_event_ = sched_.after(Picos(kTimeoutBits) * bit, [this] { rx_timeout(); });
      }
      update_dma();
      update();
      return;
    }
    shift_data_ = tx_fifo_.pop();
    if (batch_n_ == 0) {
      first_step = now;
      batch_level_ = tx.level();
    }
    add_frame_edges(shift_data_, now, batch_level_);
    for (auto &l : tx_listeners_) {
      l(shift_data_, now);
    }
    next_end_ = now + frame;
    if (feed_left_ > 0) {
      // The request of the slot just freed, answered with the channel's next item.
      tx_fifo_.push(uint16_t(feed_->item(feed_next_++) & mask));
      --feed_left_;
      ++feed_untold_;
      if (feed_left_ == 0) {
        // The channel's last item: its completion, now.
        deliver(first_step);
        sched_.step_to(now);
        feed_->take(std::exchange(feed_untold_, 0));
        update_dma();
        update();
      }
    }
  }
  if (!streaming_) {
    return;
  }
  deliver(first_step);
  if (feed_untold_ != 0) {
    feed_->take(std::exchange(feed_untold_, 0));
  }
  update_dma();
  update();
  sched_.defer(*this, next_end_);
}

// The edges gathered since `first_step`, handed to the line at that step's time (as start_frame
// would have handed the first of them).
void Ssi::deliver(Picos first_step) {
  if (batch_n_ == 0) {
    return;
  }
  sched_.step_to(first_step);
  tx.drive(batch_.data(), std::exchange(batch_n_, 0));
}

// Back to the byte path: the frames due by now have been carried out; the frame in the shifter
// ends with an event, as start_frame would have scheduled it.
void Ssi::leave_stream() {
  sched_.settle(sched_.now());
  if (!streaming_) {
    return;
  }
  streaming_ = false;
  sched_.defer(*this, kNever);
  sched_.cancel(done_event_);
  sched_.cancel(end_event_);
  done_event_ = end_event_ = 0;
  frame_end_ = next_end_;
  frame_event_ = sched_.at(next_end_, [this] { end_frame(); });
}

void Ssi::rx_timeout() {
  timeout_event_ = 0;
  if (rx_level() > 0 && !shifting_) {
    rt_ = true;
    update();
  }
}

uint32_t Ssi::read(uint32_t off, unsigned size) {
  if (off == kDr) {
    // Reading the data register takes the oldest received frame (0 if the FIFO is empty).
    uint16_t v = 0;
    if (!rx_fifo_.empty()) {
      v = rx_fifo_.pop();
      update_dma();
      update();
    }
    return v;
  }
  if (size != 4) {
    diag_.unimplemented(name(), off, false);
    return 0;
  }
  switch (off) {
  case kCr0:
    return cr0_;
  case kCr1:
    return cr1_;
  case kSr: {
    uint32_t sr = 0;
    sr |= tx_level() == 0 ? kSrTfe : 0;
    sr |= tx_level() < kFifoDepth ? kSrTnf : 0;
    sr |= rx_level() > 0 ? kSrRne : 0;
    sr |= rx_level() == kFifoDepth ? kSrRff : 0;
    sr |= busy() ? kSrBsy : 0;
    return sr;
  }
  case kCpsr:
    return cpsr_;
  case kIm:
    return im_;
  case kRis:
    return raw_status();
  case kMis:
    return raw_status() & im_;
  case kIcr:
    return 0; // write-only
  case kDmaCtl:
    return dmactl_;
  case kCc:
    return cc_;
  }
  if (IdRegisters::covers(off)) {
    return kIds.read(off);
  }
  diag_.unimplemented(name(), off, false);
  return 0;
}

void Ssi::write(uint32_t off, uint32_t value, unsigned size) {
  if (off == kDr) {
    // A write with the transmit FIFO full is lost, as on the chip.
    if (!tx_fifo_.full()) {
      uint16_t mask = uint16_t((1u << frame_bits()) - 1);
      tx_fifo_.push(uint16_t(value & mask));
      try_start();
      update_dma();
      update();
    }
    return;
  }
  if (size != 4) {
    diag_.unimplemented(name(), off, true);
    return;
  }
  switch (off) {
  case kCr0:
    cr0_ = value & 0xFFFF;
    if ((cr0_ & 0xF) < 3) {
      diag_.warn(name() + ": reserved data size in CR0 (DSS " + std::to_string(cr0_ & 0xF) + ")");
    }
    return;
  case kCr1:
    cr1_ = value & (kCr1Lbm | kCr1Sse | kCr1Ms | kCr1Sod | kCr1Eot);
    try_start();
    update();
    return;
  case kSr:
  case kRis:
  case kMis:
    return; // read-only
  case kCpsr:
    cpsr_ = value & 0xFF;
    if (cpsr_ & 1) {
      diag_.warn(name() + ": odd clock prescale divisor " + std::to_string(cpsr_));
    }
    return;
  case kIm:
    im_ = value & (kTx | kRx | kRt | kRor);
    update();
    return;
  case kIcr:
    // Only the latched sources clear; the FIFO levels are states, not events.
    if (value & kRor) {
      ror_ = false;
    }
    if (value & kRt) {
      rt_ = false;
    }
    update();
    return;
  case kDmaCtl:
    dmactl_ = value & (kRxDmaE | kTxDmaE);
    update_dma();
    return;
  case kCc:
    cc_ = value & 0xF;
    if (cc_ != 0 && cc_ != kCcPiosc) {
      diag_.warn(name() + ": reserved clock source " + std::to_string(cc_));
    }
    return;
  }
  if (IdRegisters::covers(off)) {
    return; // identification registers are read-only
  }
  diag_.unimplemented(name(), off, true);
}

} // namespace vboard
