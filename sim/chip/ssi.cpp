#include "chip/ssi.h"

#include "chip/id_registers.h"
#include "chip/ssi_frames.h"

#include <algorithm>
#include <string>
#include <utility>

namespace vboard {

using namespace ssi; // NOLINT(google-build-using-namespace): the model's own fields

namespace {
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

static_assert(Ssi::kDataRegister == kDr);

bool Ssi::write_may_change_stream(uint32_t offset) { return offset != kIcr; }

void Ssi::reset() {
  if (streaming_) {
    stop_stream();
    batch_n_ = run_n_ = 0;
    run_edged_ = false;
    feed_untold_ = 0;
  }
  sched_.cancel(frame_event_);
  sched_.cancel(timeout_event_);
  frame_event_ = timeout_event_ = 0;
  cr0_ = cr1_ = cpsr_ = im_ = dmactl_ = cc_ = 0;
  timing_hz_ = 0;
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

static_assert(kCcPiosc == 0x5);

void Ssi::work_out_timing(uint32_t hz) const {
  timing_hz_ = hz;
  const uint64_t div = uint64_t(cpsr_ & 0xFF) * (1 + ((cr0_ >> kCr0ScrShift) & 0xFF));
  bit_time_ = div == 0 || hz == 0 ? 0 : ClockRate(hz).time(div);
  const Picos frame = Picos(frame_bits()) * bit_time_;
  frame_time_ = (cr0_ & kCr0Sph) == 0 ? frame + bit_time_ : frame;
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
//   Frame format 1 (synchronous serial): a one-period frame pulse, then the bits MSB first.
//        Frames back to back overlap the next pulse with the last bit, so only the first of a
//        run has the lead.
//   Frame format 2 (control word and reply): the 8-bit control word MSB first, one turnaround
//        period, then the frame's bits from the slave (the transmit line low), and one period of
//        frame select high after it.
void Ssi::start_frame(Picos t0, bool back_to_back) {
  const uint32_t format = (cr0_ & kCr0FrfMask) >> 4;
  if (format == 3 && !warned_format_) {
    warned_format_ = true;
    diag_.warn(name() + ": reserved frame format in CR0 (FRF 3); the frames shift as SPI");
  }
  if (timeout_event_ != 0) {
    sched_.cancel(timeout_event_);
    timeout_event_ = 0;
  }
  shifting_ = true;
  shift_data_ = tx_fifo_.pop();
  if (format == 1 || format == 2) {
    start_format_1_or_2_frame(t0, format == 2, back_to_back);
    return;
  }

  // The frame's edges, most significant bit first, in one batch.
  const Picos bit = bit_time();
  const int bits = frame_bits();
  Edge edges[17];
  bool level = tx.level();
  tx.drive(edges, size_t(frame_edges(shift_data_, t0, level, offsets(), edges) - edges));
  for (auto &l : tx_listeners_) {
    l(shift_data_, t0);
  }
  // With SPH = 1 frames follow each other without a gap. With SPH = 0 the frame select pulses
  // high between frames, which costs one serial clock period with the data line low.
  Picos end = t0 + Picos(bits) * bit;
  if ((cr0_ & kCr0Sph) == 0) {
    tx.drive(false, end);
    end += bit;
  }
  frame_end_ = end;
  frame_event_ = sched_.at(end, [this] { end_frame(); });
  update_dma();
  update();
}

void Ssi::start_format_1_or_2_frame(Picos t0, bool format_2, bool back_to_back) {
  const Picos bit = bit_time();
  const int bits = format_2 ? 8 : frame_bits();
  const int lead = !format_2 && !back_to_back ? 1 : 0;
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
  if (format_2) {
    if (level) {
      edges[n++] = Edge{end, false};
    }
    end += Picos(1 + frame_bits() + 1) * bit;
  }
  tx.drive(edges, n);
  for (auto &l : tx_listeners_) {
    l(shift_data_, t0);
  }
  frame_end_ = end;
  frame_event_ = sched_.at(end, [this] { end_frame(); });
  update_dma();
  update();
}

void Ssi::end_frame() {
  frame_event_ = 0;
  shifting_ = false;
  receive();
  if (enabled() && tx_level() > 0 && (cr1_ & kCr1Ms) == 0 && bit_time() != 0) {
    start_frame(sched_.now(), true);
    try_stream();
    return;
  }
  go_idle(sched_.now());
}

// The last frame has gone, at `now`: the line idles low, the receive timeout starts.
void Ssi::go_idle(Picos now) {
  shifting_ = false;
  tx.drive(false, now);
  Picos bit = bit_time();
  if (rx_level() > 0 && bit != 0) {
    timeout_event_ = sched_.after(Picos(kTimeoutBits) * bit, [this] { rx_timeout(); });
  }
  update_dma();
  update();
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
    timing_hz_ = 0;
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
    timing_hz_ = 0;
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
    cc_ = value & 0xF; // the clock it selects is what the timing goes by (refresh_timing)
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
