// The micro DMA controller: 32 channels, each with a primary and an alternate control structure in a
// control table in system memory, which the controller reads and writes back through the bus's
// memory port as it works. Peripherals raise single and burst requests; the completion of a
// channel that serves a peripheral is signalled on that peripheral's interrupt.
//
// Modelled: basic and auto transfers, item sizes of 8, 16 and 32 bits, source and destination
// increments, arbitration size, channel priority, request masking, use-burst, the channel map,
// completion status (CHIS) and bus errors. Ping-pong and scatter-gather are reported as not
// modelled.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/bus.h"
#include "base/diag.h"
#include "base/line.h"
#include "chip/ssi.h"

namespace vboard {

class Udma : public Peripheral {
public:
  static constexpr int kChannels = 32;
  static constexpr int kEncodings = 5;

  // `bus` is the memory port through which the controller reads its control table and moves data.
  Udma(Bus &bus, Diagnostics &diag);

  std::string name() const override { return "uDMA"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // --- Outputs: the controller's own interrupt lines (completion of channels that no peripheral
  // answers for, such as software channels; bus error).
  Line done_irq, error_irq;
  // The peripheral's view of channel `channel`'s completion under map encoding `encoding`: high
  // while the channel's CHIS bit is set and the channel is mapped to that encoding.
  Line &done(int channel, int encoding);

  // --- Inputs: the request lines of the peripheral that channel `channel` serves under map
  // encoding `encoding`. They count only while the channel's CHMAP field selects that encoding.
  void set_request(int channel, int encoding, const DmaRequest &request);

  // A peripheral's request of one moment (a timer's time-out): channel `channel`, where it serves
  // `encoding`, moves one arbitration's worth of items.
  void request_once(int channel, int encoding);

  // --- A channel's transfer seen whole, for a peripheral that works out what its requests would
  // do instead of raising them one by one (SSI's transaction-level path).
  struct Stream {
    uint32_t remaining = 0; // items the channel moves yet, one per single request
    uint32_t src_end = 0;
    uint32_t src_inc = 0; // log2 of the source increment, 3: none
    unsigned item = 1;    // bytes per item
    uint32_t arb = 1;     // items a burst request moves
  };
  // What the single requests of the peripheral under `encoding` on channel `channel` would do from
  // here, each answered at once with one item written to `dst`: a stream of `remaining` items when
  // the channel is enabled, mapped, unmasked, with use-burst, the alternate structure and software
  // requests clear, a basic transfer into the fixed address `dst` from memory that is all readable;
  // nothing (remaining 0) when the controller or the channel is off, the channel masked or mapped
  // elsewhere. nullopt: the requests would do something else (bursts, another mode, a fault).
  std::optional<Stream> stream(int channel, int encoding, uint32_t dst);
  // The item at index `i` (0 = the next) of `s`, read from memory now.
  uint32_t stream_item(const Stream &s, uint32_t i) {
    uint32_t src = s.src_inc == 3 ? s.src_end : s.src_end - ((s.remaining - 1 - i) << s.src_inc);
    return bus_.master_read(src, s.item);
  }
  // The low bytes of the `n` items from index `i` on.
  void stream_bytes(const Stream &s, uint32_t i, uint32_t n, uint8_t *out) {
    if (s.item == 1 && s.src_inc == 0 && n > 0) {
      // Bytes from consecutive addresses (the common case: an image in memory).
      if (const uint8_t *p = bus_.master_bytes(s.src_end - (s.remaining - 1 - i), n)) {
        std::memcpy(out, p, n);
        return;
      }
    }
    for (uint32_t k = 0; k < n; ++k) {
      out[k] = uint8_t(stream_item(s, i + k) & 0xFF);
    }
  }
  // `n` items of the stream moved, as that many single requests would have: the control word
  // written back, and the completion after the last.
  void stream_take(int channel, uint32_t n);
  // `fill` is asked first whenever channel `channel` is picked to answer a request: if it moves
  // the items itself (through stream_take), the channel's arbitration is left out.
  void set_filler(int channel, std::function<bool()> fill) {
    if (channel >= 0 && channel < kChannels) {
      fillers_[size_t(channel)] = std::move(fill);
    }
  }
  // Whether a register write at `offset` of the controller can change what a stream does: any but
  // the clearing of the completion and error flags.
  static bool write_may_change_stream(uint32_t offset);

  // Whether channel `channel` would answer the requests of the peripheral under `encoding`: the
  // controller on, the channel enabled, unmasked and mapped to that encoding.
  bool serves(int channel, int encoding) const {
    return master_ && ((enable_ & ~reqmask_) >> channel & 1) && encoding_of(channel) == unsigned(encoding);
  }

  // --- Test backdoor.
  uint32_t completion_status() const { return chis_; }

private:
  struct DoneWire {
    DoneWire(int c, int e, std::string name) : channel(c), encoding(e), line(std::move(name)) {}
    int channel, encoding;
    Line line;
  };

  unsigned encoding_of(int channel) const { return (chmap_[channel / 8] >> ((channel % 8) * 4)) & 0xF; }
  // The single and burst request masks of the channels' mapped peripherals, from the lines.
  void remap();
  void note_request(int channel);
  void service();
  void arbitrate(int channel, bool burst);
  void complete(int channel);
  void bus_error(int channel, const BusFault &f);
  void update();

  Bus &bus_;
  Diagnostics &diag_;

  bool master_ = false;
  uint32_t ctlbase_ = 0;
  uint32_t useburst_ = 0, reqmask_ = 0, enable_ = 0, alt_ = 0, prio_ = 0, swreq_ = 0;
  uint32_t chis_ = 0;
  bool error_ = false;
  std::array<uint32_t, 4> chmap_{};
  std::array<std::array<uint8_t, kEncodings>, kChannels> single_{}, burst_{};
  // Bit c: the peripheral that channel c is mapped to asserts its single (burst) request.
  uint32_t single_mask_ = 0, burst_mask_ = 0;
  std::deque<DoneWire> done_wires_;
  // The wires of each channel, and what update() last told them: the completion flags it went by,
  // and whether the map or the wires have changed since (then every wire is told again).
  std::array<std::vector<DoneWire *>, kChannels> wires_of_{};
  uint32_t told_chis_ = 0, peripheral_done_ = 0;
  bool told_all_ = false;
  std::array<std::function<bool()>, kChannels> fillers_{};
  bool servicing_ = false;
};

} // namespace vboard
