// The SSI model's transaction-level path (a stream; see ssi.h): the frames still queued worked out
// without an event each, from the same steps as the byte path's (ssi_frames.h).
#include "chip/ssi.h"

#include <algorithm>
#include <utility>

#include "chip/ssi_frames.h"

namespace vboard {

using namespace ssi; // NOLINT(google-build-using-namespace): the model's own fields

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
      (cr0_ & kCr0FrfMask) != 0 || im_ != 0 || (dmactl_ & kRxDmaE) || tx_dma.sinks() > 1) {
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
  batch_n_ = run_n_ = 0;
  run_edged_ = false;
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

bool Ssi::fill_from_feed() {
  // A probe on the requests would see their levels in between (the interrupt's level only falls
  // once as the FIFO fills); bursts larger than half the FIFO could overrun it, which drops items.
  if (!stream_allowed_ || feed_ == nullptr || !(dmactl_ & kTxDmaE) || tx_dma.sinks() > 1) {
    return false;
  }
  const SsiTxFeed::Terms terms = feed_->terms();
  if (!terms.plain || terms.items == 0 || terms.burst > uint32_t(kFifoDepth / 2)) {
    return false;
  }
  // Each item goes into the FIFO; the first starts a frame if the port can (try_start), which frees
  // its slot again.
  const bool starts = !shifting_ && enabled() && !(cr1_ & kCr1Ms) && bit_time() != 0;
  const uint32_t room = uint32_t(kFifoDepth - tx_level()) + (starts ? 1 : 0);
  const uint32_t n = std::min(terms.items, room);
  if (n == 0) {
    return false;
  }
  const uint16_t mask = uint16_t((1u << frame_bits()) - 1);
  // 8-bit frames take the items' low bytes, read in one go (the source lies in memory, read now
  // either way); wider frames item by item.
  uint8_t low[kFifoDepth + 1];
  const bool bytes = frame_bits() == 8;
  if (bytes) {
    feed_->bytes(0, n, low);
  }
  for (uint32_t k = 0; k < n; ++k) {
    tx_fifo_.push(bytes ? uint16_t(low[k]) : uint16_t(feed_->item(k) & mask));
    if (k == 0) {
      try_start();
    }
  }
  update_dma();
  update();
  feed_->take(n);
  return true;
}

// The frame ends due by `t`, as end_frame and start_frame carry them out, with the DMA channel's
// single requests answered at once from the feed.
void Ssi::settle(Picos t) {
  const Picos frame = frame_time();
  const uint16_t mask = uint16_t((1u << frame_bits()) - 1);
  // Whether the frames go to the line whole (nobody needs their edges), and can be counted out in
  // 64 bits.
  const bool whole =
      frame_bits() == 8 && (cr0_ & kCr0Sph) && frame != 0 && frame < (Picos(1) << 32) && tx.takes_runs();
  while (streaming_ && next_end_ <= t) {
    if (whole && tx_listeners_.empty() && !tx_fifo_.empty() && feed_left_ != 1) {
      // The frames up to the one that takes the channel's last item (its completion) or, once the
      // channel has given its last, up to the FIFO's last, in bulk.
      const Picos span = t - next_end_; // in 64 bits where it fits: a 128-bit division is a library call
      const Picos ends = (span >> 64) == 0 ? Picos(uint64_t(span) / uint64_t(frame)) : span / frame;
      const uint64_t limit = feed_left_ > 1 ? feed_left_ - 1 : tx_fifo_.size();
      run_frames(uint64_t(std::min<Picos>(ends + 1, Picos(limit))), mask);
      continue;
    }
    if (frame_bits() == 8 && (cr0_ & kCr0Sph) && tx_listeners_.empty() && feed_left_ > 1 &&
        !tx_fifo_.empty() && frame != 0 && frame < (Picos(1) << 32)) {
      // Frames in the middle of a fed transfer whose edges are wanted, in a tight loop: each
      // frame's end receives a frame, the next one starts from the FIFO, the channel tops the FIFO up.
      const Picos span = t - next_end_;
      const Picos ends = (span >> 64) == 0 ? Picos(uint64_t(span) / uint64_t(frame)) : span / frame;
      const uint64_t due = uint64_t(std::min<Picos>(ends + 1, feed_left_ - 1));
      open_batch(next_end_);
      const bool loopback = (cr1_ & kCr1Lbm) != 0;
      const uint64_t step = uint64_t(frame);
      const Picos base = next_end_;
      flush_run();
      if (batch_n_ + 8 * due + 2 > batch_.size()) {
        batch_.resize(std::max<size_t>(2 * batch_.size(), batch_n_ + 8 * due + 2));
      }
      const Picos *offsets = this->offsets();
      uint64_t narrow[9];
      for (int k = 0; k < 9; ++k) {
        narrow[k] = uint64_t(offsets[k]);
      }
      Edge *out = batch_.data() + batch_n_;
      bool level = batch_level_;
      for (uint64_t n = 0; n < due; ++n) {
        receive(loopback);
        shift_data_ = tx_fifo_.pop();
        out = byte_edges(uint8_t(shift_data_ & 0xFF), base + Picos(n) * step, level, narrow, out);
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
    receive();
    if (tx_fifo_.empty()) {
      deliver();
      if (feed_untold_ != 0) {
        feed_->take(std::exchange(feed_untold_, 0));
      }
      stop_stream();
      sched_.step_to(now);
      go_idle(now);
      return;
    }
    shift_data_ = tx_fifo_.pop();
    open_batch(now);
    if (whole) {
      run_space(now, 1)[0] = uint8_t(shift_data_ & 0xFF);
      run_added(1);
    } else {
      flush_run();
      add_frame_edges(shift_data_, now, batch_level_);
    }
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
        deliver();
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
  deliver();
  if (feed_untold_ != 0) {
    feed_->take(std::exchange(feed_untold_, 0));
  }
  update_dma();
  update();
  sched_.defer(*this, next_end_);
}

// `due` frame ends from next_end_ on, none of them the channel's completion nor the FIFO's last, as
// the steps of settle carry them out one by one, for frames that go to the line whole.
void Ssi::run_frames(uint64_t due, uint16_t mask) {
  const uint64_t step = uint64_t(frame_time());
  const Picos base = next_end_;
  open_batch(base);
  const uint64_t fed = feed_left_ > 0 ? due : 0;
  if ((cr1_ & kCr1Lbm) == 0) {
    // Each frame's end receives a 0 (the unconnected receive pin) and starts the next frame: the
    // FIFO's, then the channel's items, which top the FIFO up; the FIFO keeps the last of them.
    const size_t queued = tx_fifo_.size();
    uint8_t *out = run_space(base, size_t(due) + queued);
    size_t n = 0;
    for (; n < due && n < queued; ++n) {
      shift_data_ = tx_fifo_.pop();
      out[n] = uint8_t(shift_data_ & 0xFF);
    }
    if (fed > 0) {
      // The items read now, at once, as their requests would read them one by one from here on
      // (8-bit frames: an item is its low byte), after the FIFO's: the first due - n are sent, the
      // n after them are what the FIFO holds at the end, behind what it still held.
      feed_->bytes(feed_next_, uint32_t(fed), out + n);
      feed_next_ += uint32_t(fed);
      for (size_t k = size_t(due); k < n + due; ++k) {
        tx_fifo_.push(uint16_t(out[k] & mask));
      }
      if (due > n) {
        shift_data_ = uint16_t(out[due - 1] & mask);
      }
    }
    const uint64_t room = uint64_t(kFifoDepth - rx_level());
    for (uint64_t k = 0; k < due && k < room; ++k) {
      rx_fifo_.push(0);
    }
    if (due > room) {
      ror_ = true; // a frame received into a full FIFO overruns it
    }
    run_added(size_t(due));
  } else {
    // In loopback every frame received is the frame sent before it: frame by frame.
    for (uint64_t k = 0; k < due; ++k) {
      receive(true);
      shift_data_ = tx_fifo_.pop();
      run_space(base + Picos(k) * step, 1)[0] = uint8_t(shift_data_ & 0xFF);
      run_added(1);
      if (fed > 0) {
        tx_fifo_.push(uint16_t(feed_->item(feed_next_++) & mask));
      }
    }
  }
  feed_left_ -= uint32_t(fed);
  feed_untold_ += uint32_t(fed);
  next_end_ = base + Picos(due) * step;
}

// Room for `n` frames from `t0` at the end of the batch's run (after the edges gathered before
// them, and in a new run if they do not follow the last on its grid); run_added(n) takes them.
uint8_t *Ssi::run_space(Picos t0, size_t n) {
  flush_edges();
  if (run_n_ > 0 && run_start_ + Picos(run_n_) * uint64_t(frame_time()) != t0) {
    flush_run();
  }
  if (run_n_ == 0) {
    run_start_ = t0;
    run_before_ = batch_level_;
  }
  if (run_n_ + n > run_bytes_.size()) {
    run_bytes_.resize(std::max<size_t>(2 * run_bytes_.size(), run_n_ + n));
  }
  return run_bytes_.data() + run_n_;
}
void Ssi::run_added(size_t n) {
  const uint8_t *b = run_bytes_.data() + run_n_;
  if (!run_edged_) {
    // Whether a frame changes the line: any of its bits differs from the level before it (the last
    // bit of the frame before). The first that does settles it for the whole run.
    bool changes = b[0] != (batch_level_ ? 0xFF : 0);
    for (size_t k = 1; k < n && !changes; ++k) {
      changes = b[k] != ((b[k - 1] & 1) ? 0xFF : 0);
    }
    run_edged_ = changes;
  }
  run_n_ += n;
  batch_level_ = (b[n - 1] & 1) != 0;
}

// While the batch holds no edge, each step opens it anew: it is handed over at the time of the
// step that gave its first edges (as start_frame would have handed over that frame's edges); the
// line's level before it is the line's now.
void Ssi::open_batch(Picos step) {
  if (batch_n_ == 0 && !run_edged_) {
    batch_step_ = step;
    batch_level_ = tx.level();
  }
}

// What the batch has gathered so far, in order: its edges, or its run of frames.
void Ssi::flush_edges() {
  if (batch_n_ != 0) {
    sched_.step_to(batch_step_);
    tx.drive(batch_.data(), std::exchange(batch_n_, 0));
  }
}
void Ssi::flush_run() {
  if (run_n_ != 0 && !run_edged_) {
    run_n_ = 0; // frames that do not change the line
  } else if (run_n_ != 0) {
    run_edged_ = false;
    sched_.step_to(batch_step_);
    FrameRun run;
    run.start = run_start_;
    run.bit = uint64_t(bit_time()); // cached: both change only with the port's settings
    run.frame = uint64_t(frame_time());
    run.data = run_bytes_.data();
    run.count = std::exchange(run_n_, 0);
    run.before = run_before_;
    tx.drive(run);
  }
}

// The batch handed to the line at its first step's time.
void Ssi::deliver() {
  flush_edges();
  flush_run();
}

// Back to the byte path: the frames due by now have been carried out; the frame in the shifter
// ends with an event, as start_frame would have scheduled it.
void Ssi::leave_stream() {
  sched_.settle(sched_.now());
  if (!streaming_) {
    return;
  }
  stop_stream();
  frame_end_ = next_end_;
  frame_event_ = sched_.at(next_end_, [this] { end_frame(); });
}

// The stream's end: no deferred work, neither of its events.
void Ssi::stop_stream() {
  streaming_ = false;
  sched_.defer(*this, kNever);
  sched_.cancel(done_event_);
  sched_.cancel(end_event_);
  done_event_ = end_event_ = 0;
}

// The edges start_frame hands over for `data` starting at `t0`, after the line's `level`, with the
// frame select's, into the batch.
void Ssi::add_frame_edges(uint16_t data, Picos t0, bool &level) {
  // Room for a frame's edges (at most 16, and the frame select's), kept from batch to batch.
  if (batch_n_ + 18 > batch_.size()) {
    batch_.resize(std::max<size_t>(256, 2 * batch_.size()));
  }
  Edge *out = frame_edges(data, t0, level, frame_offsets_.data(), batch_.data() + batch_n_);
  if ((cr0_ & kCr0Sph) == 0 && level) {
    level = false;
    *out++ = Edge{t0 + frame_offsets_[size_t(frame_bits())], false};
  }
  batch_n_ = size_t(out - batch_.data());
}

} // namespace vboard
