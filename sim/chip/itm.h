// Instrumentation trace macrocell of the Cortex-M4 (0xE0000000): 32 stimulus ports that software
// writes trace data to, their enables (TER), privilege mask (TPR), the control register (TCR) and
// the lock. What a port would send out of the trace port goes to a sink instead (vboard shows port
// 0's bytes as a second console output). A port sends when DEMCR.TRCENA, TCR.ITMENA and its TER bit
// are all set; reading a port gives FIFOREADY (bit 0) while ITM is enabled, the output never
// being full.
#pragma once

#include <functional>

#include "base/bus.h"
#include "base/diag.h"

namespace vboard {

class Itm final : public Peripheral {
public:
  // One write to a stimulus port: the port, the value and its size in bytes (1, 2 or 4).
  using Sink = std::function<void(int port, uint32_t value, unsigned size)>;

  explicit Itm(Diagnostics &diag) : diag_(diag) { reset(); }

  std::string name() const override { return "ITM"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  void set_trace_enabled(bool on) { trcena_ = on; }
  void set_sink(Sink sink) { sink_ = std::move(sink); }

private:
  bool enabled() const { return trcena_ && (tcr_ & 1) != 0; }

  Diagnostics &diag_;
  Sink sink_;
  uint32_t ter_ = 0, tpr_ = 0, tcr_ = 0;
  bool trcena_ = false, locked_ = true;
};

} // namespace vboard
