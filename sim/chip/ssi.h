// One synchronous serial port (SSI) as a master (SPI and frame formats 1 and 2 on
// the transmit line; slave mode is reported as not modelled): control registers, the clock prescaler and
// serial clock rate, 8-entry transmit and receive FIFOs, raw and masked interrupt status, DMA
// requests and the transmit line.
//
// The byte path: the port shifts one frame per scheduled event. When a frame starts, the levels of
// all its bits are handed to the transmit line with their times, and the event at the frame's end
// receives the frame and starts the next one. The transmit line idles low.
//
// The transaction-level path (a stream): while a transfer is plain, the port works out the frames
// still queued (the FIFO, and the items the DMA channel would write into it, one per single
// request, through the feed the board connects) without an event per frame. It tells the scheduler
// when its next frame ends (Deferred) and carries out the frames' ends in one go whenever the clock
// is run past them or an event after them is due: the frames' edges go to the transmit line as one
// batch (or, where every sink of the line takes frames whole, the frames themselves as a FrameRun,
// and no edge is made), the receive FIFO, the DMA controller's control word and the request levels
// come out as the byte path leaves them. Only two events are scheduled, because only they change what
// software sees unasked: the channel's completion (the interrupt) and the end of the transfer. A register
// read in between finds the state the byte path would have then. Before a register write that could change
// what the frames to come do (to the port, to the DMA controller, to the clocks: the models say
// which, write_may_change_stream, and the board hands them over from Bus::on_register_write) and at a change
// of the processor clock, the port goes back to the byte path from the frame in the shifter on, and comes
// back to a stream right after a processor's register write (the write that enables the channel starts it) or
// at a later frame's end, once the transfer is plain again.
//
// A transfer's start is taken in one go as well: when the channel is about to answer the port's
// requests, its transfer is a basic one from memory with bursts no larger than half the FIFO and
// nothing but the controller hears the requests, the port takes the items they would move (until
// its FIFO is full or the transfer is done) at once (fill_from_feed).
//
// Plain means: the port enabled as a master with a valid clock, no interrupt unmasked (IM 0) and
// receive DMA off; the transmit request heard by the DMA controller alone (no probe on it); and the
// DMA channel behind it either moving nothing or answering each single request with one item of a
// basic transfer from memory (Udma::stream), with the FIFO full. Elsewhere (a burst or auto transfer,
// an unmasked interrupt, a probe on the requests, a pin interrupt on the transmit pin) the byte path
// runs. What the stream cannot see: the processor's own loads and stores of the DMA source or of the
// control table in memory (no register access) between two settled points. The source items are
// read, and the control word written back, when the frames are carried out, which is when an event
// or a register access comes; on the native core that is when the byte path would have done it too,
// on the emulated core software that stores into the source or polls the control word in memory
// while the channel runs would see that happen later than with the byte path
// (set_streaming(false) forces the byte path for such a comparison).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/bus.h"
#include "base/diag.h"
#include "base/fifo.h"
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

// What feeds the transmit FIFO through the DMA requests, for the stream: connected by the board.
class SsiTxFeed {
public:
  struct Terms {
    bool plain = false; // the requests would do something other than one item each
    uint32_t items = 0; // items the channel moves yet, one per single request
    uint32_t burst = 1; // items a burst request moves
  };
  // The terms from here on.
  virtual Terms terms() = 0;
  // The item at index `i` (0 = the first still to come when terms() was asked), read now.
  virtual uint32_t item(uint32_t i) = 0;
  // The low bytes of the `n` items from index `i` on, into `out`.
  virtual void bytes(uint32_t i, uint32_t n, uint8_t *out) {
    for (uint32_t k = 0; k < n; ++k) {
      out[k] = uint8_t(item(i + k) & 0xFF);
    }
  }
  // `n` more items moved (the completion after the last).
  virtual void take(uint32_t n) = 0;
  // `fill` is to be asked, when the channel is about to answer the port's requests, whether it has
  // answered them all itself (Ssi::fill_from_feed).
  virtual void on_fill(const std::function<bool()> &fill) { (void)fill; }

protected:
  ~SsiTxFeed() = default;
};

class Ssi : public Peripheral, private Deferred {
public:
  static constexpr int kFifoDepth = 8;

  // `index` is the port number (SSI2: 2).
  Ssi(int index, Scheduler &sched, Diagnostics &diag);
  ~Ssi() override { sched_.defer(*this, kNever); }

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
  // What feeds the transmit requests (nullptr: no stream through the DMA).
  void set_tx_feed(SsiTxFeed *feed) {
    feed_ = feed;
    if (feed != nullptr) {
      feed->on_fill([this] { return fill_from_feed(); });
    }
  }
  // The channel is about to answer the transmit requests: where that is plain (as for a stream,
  // and bursts no larger than the room a burst request promises), the items its requests would
  // move, one after another, until the FIFO is full or the transfer done, are moved here at once,
  // with what each would do (the first starts a frame if the port is idle). False: the channel
  // answers them one by one.
  bool fill_from_feed();
  // The data register's offset, where a DMA channel writes the frames to send.
  static constexpr uint32_t kDataRegister = 0x008;
  // Whether a register write at `offset` of the port can change what its stream does: any but the
  // clearing of its interrupts.
  static bool write_may_change_stream(uint32_t offset);
  // A register write is coming (anywhere on the bus): back to the byte path.
  void before_register_write() {
    if (streaming_) {
      leave_stream();
    }
  }

  // A register write has taken effect: the frames queued may be a stream again.
  void after_register_write() {
    if (!streaming_ && frame_event_ != 0) {
      try_stream();
    }
  }

  // The transaction-level path on (the default) or off: off, every frame is an event.
  void set_streaming(bool on);
  bool streaming() const { return streaming_; }

  // --- Test backdoor.
  int tx_fifo_level() const { return tx_level(); }
  int rx_fifo_level() const { return rx_level(); }
  bool busy() const { return shifting_ || !tx_fifo_.empty(); }
  // Length of one bit on the line at the current configuration (0 if the dividers are invalid).
  Picos bit_time() const {
    refresh_timing();
    return bit_time_;
  }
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
  // `back_to_back`: the frame follows the previous one without the port going idle.
  void start_frame(Picos t0, bool back_to_back);
  // The rest of start_frame for frame formats 1 and 2, the frame already taken from the FIFO.
  void start_format_1_or_2_frame(Picos t0, bool format_2, bool back_to_back);
  void end_frame();
  // The steps both paths take (ssi_frames.h, ssi.cpp).
  void receive();
  void receive(bool loopback);
  Edge *frame_edges(uint16_t data, Picos t0, bool &level, const Picos *offsets, Edge *out) const;
  const Picos *offsets();
  void go_idle(Picos now);
  void rx_timeout();
  // A frame's length on the line (with SPH = 0 the frame select's period after it).
  Picos frame_time() const {
    refresh_timing();
    return frame_time_;
  }
  // The bit and frame times depend only on CR0, CPSR and the clock CC selects: worked out again
  // after a write to CR0 or CPSR (timing_hz_ 0) or when the clock differs from the one they were
  // worked out for.
  void refresh_timing() const {
    const uint32_t hz = (cc_ & 0xF) == 0x5 ? kResetClockHz : sched_.cpu_hz();
    if (hz != timing_hz_) {
      work_out_timing(hz);
    }
  }
  void work_out_timing(uint32_t hz) const;
  // The stream.
  void try_stream();
  void settle(Picos t) override;
  // A frame's end was scheduled at the frame's start.
  Picos scheduled(Picos due) const override { return due - frame_time(); }
  void open_batch(Picos step);
  void flush_edges();
  void flush_run();
  void deliver();
  void leave_stream();
  void stop_stream();
  void add_frame_edges(uint16_t data, Picos t0, bool &level);
  void run_frames(uint64_t due, uint16_t mask);
  uint8_t *run_space(Picos t0, size_t n);
  void run_added(size_t n);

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
  Picos frame_end_ = 0; // when the frame in the shifter ends (frame_event_'s time)
  bool warned_format_ = false;

  mutable uint32_t timing_hz_ = 0;
  mutable Picos bit_time_ = 0, frame_time_ = 0;

  bool dma_done_tx_ = false, dma_done_rx_ = false;
  std::vector<std::function<void(uint16_t, Picos)>> tx_listeners_;

  // The stream: the end of the frame in the shifter, the items the feed still gives and those taken
  // from it but not yet reported, the edges not yet handed to the line (and the level after them),
  // the two events.
  SsiTxFeed *feed_ = nullptr;
  bool stream_allowed_ = true;
  bool streaming_ = false;
  Picos next_end_ = 0;
  uint32_t feed_left_ = 0, feed_next_ = 0, feed_untold_ = 0;
  std::vector<Edge> batch_; // storage kept from batch to batch; the first batch_n_ are the edges
  size_t batch_n_ = 0;
  bool batch_level_ = false;
  Picos batch_step_ = 0; // the step the batch is handed over at
  // The frames of the batch as a run (FrameRun), when nobody needs their edges: the first run_n_
  // bytes of run_bytes_, from run_start_, after the line's level run_before_; whether any of
  // them changes the line.
  std::vector<uint8_t> run_bytes_;
  size_t run_n_ = 0;
  Picos run_start_ = 0;
  bool run_before_ = false, run_edged_ = false;
  std::array<Picos, 17> frame_offsets_{}; // i bit times, for the bit time of the last stream
  EventId done_event_ = 0, end_event_ = 0;
};

} // namespace vboard
