// What the SSI model's two paths share (ssi.cpp, the byte path; ssi_stream.cpp, the stream): the
// register fields, and the steps each frame takes on either path, so that each rule (a frame's
// edges, its reception) is written once.
#pragma once

#include <cstdint>

#include "chip/ssi.h"

namespace vboard::ssi {

// Register offsets.
inline constexpr uint32_t kCr0 = 0x000, kCr1 = 0x004, kDr = 0x008, kSr = 0x00C, kCpsr = 0x010, kIm = 0x014,
                          kRis = 0x018, kMis = 0x01C, kIcr = 0x020, kDmaCtl = 0x024, kCc = 0xFC8;
// CR0 fields.
inline constexpr uint32_t kCr0Sph = 1u << 7, kCr0FrfMask = 3u << 4;
inline constexpr unsigned kCr0ScrShift = 8;
// CR1 fields.
inline constexpr uint32_t kCr1Lbm = 1u << 0, kCr1Sse = 1u << 1, kCr1Ms = 1u << 2, kCr1Sod = 1u << 3,
                          kCr1Eot = 1u << 4;
// SR fields.
inline constexpr uint32_t kSrTfe = 1u << 0, kSrTnf = 1u << 1, kSrRne = 1u << 2, kSrRff = 1u << 3,
                          kSrBsy = 1u << 4;
// Interrupt bits (IM, RIS, MIS) and ICR.
inline constexpr uint32_t kRor = 1u << 0, kRt = 1u << 1, kRx = 1u << 2, kTx = 1u << 3;
// DMACTL.
inline constexpr uint32_t kRxDmaE = 1u << 0, kTxDmaE = 1u << 1;
// CC clock sources.
inline constexpr uint32_t kCcPiosc = 0x5;
// The receive timeout: the receive FIFO not empty and the port idle for 32 serial clock periods.
inline constexpr int kTimeoutBits = 32;

// The edges of the 8-bit frame `data` from `t0` after the line's `level`, at the bit boundaries of
// `offsets` (i bit times); `level` becomes the line's level after them. Returns past the last edge
// written. (The stream's tight loop passes its offsets as 64-bit numbers: a frame is well below
// 2^64 ps.)
template <class Offset>
inline Edge *byte_edges(uint8_t data, Picos t0, bool &level, const Offset *offsets, Edge *out) {
  const ByteEdges &x = kByteEdges.e[level ? 1 : 0][data];
  for (int k = 0; k < x.count; ++k) {
    level = !level;
    *out++ = Edge{t0 + offsets[x.at[k]], level};
  }
  return out;
}

} // namespace vboard::ssi

namespace vboard {

// Every frame sent is also a frame received: in loopback the data sent, otherwise the receive pin,
// which this board leaves unconnected (read as 0).
inline void Ssi::receive(bool loopback) {
  if (rx_fifo_.full()) {
    ror_ = true;
  } else {
    rx_fifo_.push(loopback ? shift_data_ : 0);
  }
}
inline void Ssi::receive() { receive((cr1_ & ssi::kCr1Lbm) != 0); }

// The edges of the frame `data` starting at `t0` after the line's `level`, most significant bit
// first, at the bit boundaries of `offsets` (i bit times); `level` becomes the line's level after
// them. Returns past the last edge written. The frame select's edge is not among them.
inline Edge *Ssi::frame_edges(uint16_t data, Picos t0, bool &level, const Picos *offsets, Edge *out) const {
  const int bits = frame_bits();
  if (bits == 8) {
    return ssi::byte_edges(uint8_t(data & 0xFF), t0, level, offsets, out);
  }
  for (int i = 0; i < bits; ++i) {
    bool b = ((data >> (bits - 1 - i)) & 1) != 0;
    if (b != level) {
      level = b;
      *out++ = Edge{t0 + offsets[i], b};
    }
  }
  return out;
}

inline uint32_t Ssi::raw_status() const {
  uint32_t ris = 0;
  // TXRIS is a level: the transmit FIFO half empty or less, or (EOT) the transmission finished.
  bool tx = (cr1_ & ssi::kCr1Eot) ? (tx_level() == 0 && !shifting_) : (tx_level() <= kFifoDepth / 2);
  if (tx) {
    ris |= ssi::kTx;
  }
  if (rx_level() >= kFifoDepth / 2) {
    ris |= ssi::kRx;
  }
  if (rt_) {
    ris |= ssi::kRt;
  }
  if (ror_) {
    ris |= ssi::kRor;
  }
  return ris;
}

inline void Ssi::update() { irq.set((raw_status() & im_) != 0 || dma_done_tx_ || dma_done_rx_); }

inline void Ssi::update_dma() {
  // The uDMA controller may answer at once and write the data register from inside these calls;
  // the signal records its level first, so that such a nested write sees it.
  tx_dma.set({(dmactl_ & ssi::kTxDmaE) && tx_level() < kFifoDepth,
              (dmactl_ & ssi::kTxDmaE) && tx_level() <= kFifoDepth / 2});
  rx_dma.set(
      {(dmactl_ & ssi::kRxDmaE) && rx_level() > 0, (dmactl_ & ssi::kRxDmaE) && rx_level() >= kFifoDepth / 2});
}

// The bit boundaries of a frame at the present bit time.
inline const Picos *Ssi::offsets() {
  if (frame_offsets_[1] != bit_time()) {
    for (int i = 0; i <= 16; ++i) {
      frame_offsets_[i] = Picos(i) * bit_time();
    }
  }
  return frame_offsets_.data();
}

} // namespace vboard
