// Data watchpoint and trace unit of the Cortex-M4 (0xE0001000): the cycle counter CYCCNT and its
// control, the other profiling counters (which read 0: the emulated core does not count those
// events) and the four comparators' registers (kept, not matched: a debugger's watchpoints are the
// debug port's work). CYCCNT counts the processor's cycles as the scheduler keeps them (virtual time
// at the processor clock), while DWT_CTRL.CYCCNTENA and DEMCR.TRCENA are both set.
#pragma once

#include <array>

#include "base/bus.h"
#include "base/diag.h"
#include "base/scheduler.h"

namespace vboard {

class Dwt final : public Peripheral {
public:
  Dwt(Scheduler &sched, Diagnostics &diag);

  std::string name() const override { return "DWT"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // DEMCR.TRCENA, from the system control block.
  void set_trace_enabled(bool on);
  // The cycle count now.
  uint32_t cyccnt() const;

private:
  bool counting() const { return trcena_ && (ctrl_ & 1) != 0; }
  // Folds the cycles counted so far into base_ and counts on from now at the current clock.
  void rebase();

  Scheduler &sched_;
  Diagnostics &diag_;
  uint32_t ctrl_ = 0;
  bool trcena_ = false;
  uint32_t base_ = 0;                      // the count at since_
  Picos since_ = 0;                        // when the count last stood at base_
  ClockRate rate_;                         // the processor clock since then
  std::array<uint32_t, 12> comparators_{}; // COMPn, MASKn, FUNCTIONn
};

} // namespace vboard
