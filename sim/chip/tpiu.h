// Trace port interface unit of the Cortex-M4 (0xE0040000): the serial wire output's port size,
// prescaler, protocol and formatter. Firmware that prints through ITM sets these up; the board hands
// ITM's data to its sink without a wire, so they are kept as written and change nothing.
#pragma once

#include "base/bus.h"
#include "base/diag.h"

namespace vboard {

class Tpiu final : public Peripheral {
public:
  explicit Tpiu(Diagnostics &diag) : diag_(diag) { reset(); }

  std::string name() const override { return "TPIU"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

private:
  Diagnostics &diag_;
  uint32_t cspsr_ = 0, acpr_ = 0, sppr_ = 0, ffcr_ = 0;
};

} // namespace vboard
