// The uDMA channel that answers an SSI port's transmit requests, seen whole for the port's stream
// (chip/ssi.h): what the channel would move, item by item, into the port's data register. The
// wiring table says which channel and encoding serve the port and where its data register is.
#pragma once

#include <cstdint>
#include <optional>

#include "chip/gpio.h"
#include "chip/ssi.h"
#include "chip/udma.h"

namespace vboard {

class DmaFeed : public SsiTxFeed {
public:
  // `data_pin`: the pin the port's frames leave on; a pin interrupt on it wants each edge as it
  // comes, not in a batch, so there is no stream then.
  DmaFeed(Udma &udma, Gpio &port, int data_pin) : udma_(udma), port_(port), pin_(data_pin) {}

  // The channel and map encoding that serve the port, and the address of its data register.
  void serve(int channel, int encoding, uint32_t data_register) {
    channel_ = channel;
    encoding_ = encoding;
    data_register_ = data_register;
  }

  Terms terms() override {
    if (port_.watches(pin_)) {
      return {};
    }
    std::optional<Udma::Stream> s = udma_.stream(channel_, encoding_, data_register_);
    if (!s) {
      return {};
    }
    stream_ = *s;
    return {true, s->remaining, s->arb};
  }
  uint32_t item(uint32_t i) override { return udma_.stream_item(stream_, i); }
  void bytes(uint32_t i, uint32_t n, uint8_t *out) override { udma_.stream_bytes(stream_, i, n, out); }
  void take(uint32_t n) override { udma_.stream_take(channel_, n); }
  void on_fill(const std::function<bool()> &fill) override { udma_.set_filler(channel_, fill); }

private:
  Udma &udma_;
  Gpio &port_;
  int pin_;
  int channel_ = 0, encoding_ = 0;
  uint32_t data_register_ = 0;
  Udma::Stream stream_;
};

} // namespace vboard
