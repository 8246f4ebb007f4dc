// SysTick: the 24-bit down counter of the processor, exception 15 on every expiry.
#pragma once

#include "base/bus.h"
#include "base/diag.h"
#include "base/line.h"
#include "base/scheduler.h"

namespace vboard {

class SysTick : public Peripheral {
public:
  SysTick(Scheduler &sched, Diagnostics &diag);

  // Mapped at 0xE000E010: CTRL, RELOAD, CURRENT, CALIB.
  std::string name() const override { return "SysTick"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // Pulses high at every expiry that requests the exception (TICKINT set): the interrupt
  // controller pends it on the rising edge.
  Line irq{"SysTick.irq"};

  // Test backdoor: the expiries seen so far.
  uint64_t expiries() const { return expiries_; }

private:
  bool running() const { return (ctrl_ & 1) != 0; }
  uint32_t clock_hz() const;
  uint32_t current() const;
  void schedule(uint64_t cycles_to_zero);
  void expire();
  void retime();

  Scheduler &sched_;
  Diagnostics &diag_;
  uint32_t ctrl_ = 0, reload_ = 0, value_ = 0;
  bool count_flag_ = false;
  EventId event_ = 0;
  Picos zero_at_ = 0;  // when the counter next reaches 0 (while running)
  ClockRate rate_; // the counter's clock when the expiry was scheduled
  uint64_t expiries_ = 0;
};

} // namespace vboard
