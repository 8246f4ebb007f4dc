// System control: clock tree (RCC, RCC2, PLL lock), peripheral clock gating (legacy RCGC0-2 and the
// per-module RCGC registers), peripheral presence, reset cause.
#pragma once

#include "core/bus.h"
#include "core/diag.h"
#include "core/scheduler.h"

namespace vboard {

class SysCtl : public Peripheral {
public:
  // The modules whose run-mode clock gates the board's peripherals; the instance is the bit in that
  // module's RCGC register (GPIO port A = 0 ... F = 5, SSI2 = 2, UART0 = 0, timer 1 = 1, uDMA = 0).
  enum class Module { kWatchdog, kTimer, kGpio, kDma, kHibernate, kUart, kSsi, kI2c, kUsb, kCan, kAdc, kComp, kWideTimer };

  SysCtl(Scheduler &sched, Diagnostics &diag);

  std::string name() const override { return "SYSCTL"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // Whether a peripheral's run-mode clock is on (the bus faults accesses while it is off).
  bool clocked(Module module, int instance) const;
  // Test backdoor: the reset cause the chip reports after the next reset (RESC).
  void set_reset_cause(uint32_t resc);
  uint32_t reset_cause() const;
  // System clock in Hz as the clock registers configure it.
  uint32_t system_clock_hz() const;
};

} // namespace vboard
