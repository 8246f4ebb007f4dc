// System control: clock tree (RCC, RCC2, PLL lock), peripheral clock gating (legacy RCGC0-2 and the
// per-module RCGC registers), peripheral presence, reset cause.
#pragma once

#include <array>
#include <functional>

#include "base/bus.h"
#include "base/diag.h"
#include "base/line.h"
#include "base/scheduler.h"

namespace vboard {

class SysCtl final : public Peripheral {
public:
  // The modules whose run-mode clock gates the board's peripherals; the instance is the bit in that
  // module's RCGC register (GPIO port A = 0 ... F = 5, SSI2 = 2, UART0 = 0, timer 1 = 1, uDMA = 0).
  enum class Module {
    kWatchdog,
    kTimer,
    kGpio,
    kDma,
    kHibernate,
    kUart,
    kSsi,
    kI2c,
    kUsb,
    kCan,
    kAdc,
    kComp,
    kWideTimer
  };

  // The board's crystal on the main oscillator.
  static constexpr uint32_t kCrystalHz = 16'000'000;
  // Time from powering the PLL (with its reference running) to lock, and from enabling the main
  // oscillator to its power-up status (see sysctl.cpp).
  static constexpr Picos kPllLockTime = 500 * kUs;
  static constexpr Picos kMoscStartTime = 1 * kMs;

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
  // System clock in Hz: the clock the processor runs on now (the one pushed to the scheduler). It
  // follows the clock registers once the selected source is ready (oscillator up, PLL locked).
  uint32_t system_clock_hz() const;
  // Whether GPIO port `port` (A = 0 ... F = 5) is on the high-performance bus aperture
  // (GPIOHBCTL), else on the legacy peripheral bus aperture.
  bool gpio_on_ahb(int port) const { return ((gpiohbctl_ >> port) & 1) != 0; }

  // The system-control interrupt line (PLL lock, main oscillator power-up), RIS AND IMC.
  Line irq{"SYSCTL.irq"};

private:
  static constexpr int kModuleRegs = 24; // RCGC/PP/PR words at 0x600/0x300/0xA00 + 4 * index

  uint32_t legacy_rcgc(int n) const;
  void write_legacy_rcgc(int n, uint32_t value);
  void restart_pll();
  void restart_mosc();
  void pll_lock_done();
  void mosc_ready_done();
  void recompute_clock();
  void update();

  Scheduler &sched_;
  Diagnostics &diag_;

  uint32_t rcc_ = 0, rcc2_ = 0, ris_ = 0, imc_ = 0, resc_ = 0, moscctl_ = 0, gpiohbctl_ = 0;
  std::array<uint32_t, kModuleRegs> rcgc_{};
  uint32_t next_resc_;
  bool pll_locked_ = false, mosc_ready_ = false, holding_ = false;
  EventId pll_event_ = 0, mosc_event_ = 0;
  uint32_t pll_ref_key_ = 0; // the PLL's reference and XTAL setting it is locking or locked to
  uint32_t sysclk_ = kResetClockHz;
};

} // namespace vboard
