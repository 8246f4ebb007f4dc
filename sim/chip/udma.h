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
#include <functional>
#include <vector>

#include <deque>
#include <memory>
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
  bool servicing_ = false;
};

} // namespace vboard
