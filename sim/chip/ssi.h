// One synchronous serial port (SSI) as an SPI master: control registers, the clock prescaler and
// serial clock rate, 8-entry transmit and receive FIFOs, raw and masked interrupt status, DMA
// requests and the transmit line.
//
// The port shifts one frame per scheduled event: when a frame starts, the levels of all its bits
// are handed to the transmit line with their times, and the event at the frame's end receives the
// frame and starts the next one. The transmit line idles low.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "base/bus.h"
#include "base/fifo.h"
#include "base/diag.h"
#include "base/line.h"
#include "base/scheduler.h"

namespace vboard {

// A DMA request line's two levels: single and burst.
struct DmaRequest {
  bool single = false;
  bool burst = false;
  bool operator==(const DmaRequest &) const = default;
};
using DmaLine = Signal<DmaRequest>;

class Ssi : public Peripheral {
public:
  static constexpr int kFifoDepth = 8;

  // `index` is the port number (SSI2: 2).
  Ssi(int index, Scheduler &sched, Diagnostics &diag);

  std::string name() const override;
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // --- Outputs.
  // The interrupt line: raw status AND mask, or a completion of the uDMA channel serving the port.
  Line irq;
  // The transmit signal (idles low). A frame's edges are handed over when it starts to shift.
  TimedLine tx;
  // DMA requests. Transmit: single while the FIFO is not full, burst while it is at most half
  // full. Receive: single while it holds an entry, burst while it is at least half full. Each is
  // asserted only while its DMACTL enable is set.
  DmaLine tx_dma, rx_dma;

  // --- Inputs.
  // The uDMA controller's completion of the channel serving this port's transmit (or receive)
  // side; it is signalled on the interrupt line until the controller's status is cleared.
  void set_dma_done_tx(bool level);
  void set_dma_done_rx(bool level);

  // --- Test backdoor.
  int tx_fifo_level() const { return tx_level(); }
  int rx_fifo_level() const { return rx_level(); }
  bool busy() const { return shifting_ || !tx_fifo_.empty(); }
  // Length of one bit on the line at the current configuration (0 if the dividers are invalid).
  Picos bit_time() const;
  // Called with every frame as it starts to shift out (data, start time).
  void on_transmit(std::function<void(uint16_t data, Picos start)> listener) {
    tx_listeners_.push_back(std::move(listener));
  }

private:
  bool enabled() const;
  int frame_bits() const { return int(cr0_ & 0xF) + 1; }
  uint32_t raw_status() const;
  void update();
  void update_dma();
  void try_start();
  void start_frame(Picos t0);
  void end_frame();
  void rx_timeout();

  int index_;
  Scheduler &sched_;
  Diagnostics &diag_;

  uint32_t cr0_ = 0, cr1_ = 0, cpsr_ = 0, im_ = 0, dmactl_ = 0, cc_ = 0;
  bool ror_ = false, rt_ = false;
  Fifo<uint16_t, kFifoDepth> tx_fifo_, rx_fifo_;
  int tx_level() const { return int(tx_fifo_.size()); }
  int rx_level() const { return int(rx_fifo_.size()); }

  bool shifting_ = false;
  uint16_t shift_data_ = 0;
  EventId frame_event_ = 0, timeout_event_ = 0;
  bool warned_format_ = false;

  mutable uint64_t bit_hz_ = 0, bit_div_ = 0;
  mutable Picos bit_time_ = 0;

  bool dma_done_tx_ = false, dma_done_rx_ = false;
  std::vector<std::function<void(uint16_t, Picos)>> tx_listeners_;
};

} // namespace vboard
