// System control: clock tree (RCC, RCC2, PLL lock), peripheral clock gating (legacy RCGC0-2 and the
// per-module RCGC registers), peripheral presence and software reset, reset cause, the GPIO ports'
// bus apertures (GPIOHBCTL), and the flash protection and boot configuration registers that live in
// this block.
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
    kWideTimer,
    kEeprom
  };

  // Reset causes (RESC bits): external pin, power-on, brown-out, watchdog 0, software (a system
  // reset request), watchdog 1, main oscillator failure.
  static constexpr uint32_t kRescExt = 1u << 0, kRescPor = 1u << 1, kRescBor = 1u << 2, kRescWdt0 = 1u << 3,
                            kRescSw = 1u << 4, kRescWdt1 = 1u << 5, kRescMoscFail = 1u << 16;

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

  // The module register index (RCGC at 0x600 + 4 * index) of each Module, in its order.
  static constexpr std::array<uint8_t, 14> kModuleReg = {0, 1, 2, 3, 5, 6, 7, 8, 10, 13, 14, 15, 23, 22};
  // Whether a peripheral's run-mode clock is on (the bus faults accesses while it is off). Asked on
  // every bus access, so it is a table look-up here.
  bool clocked(Module module, int instance) const { return (rcgc_[kModuleReg[int(module)]] >> instance) & 1; }
  // Test backdoor: the reset cause the chip reports after the next reset (RESC).
  void set_reset_cause(uint32_t resc);
  uint32_t reset_cause() const;
  // Whether GPIO port `port` (0 = A ... 5 = F) is on the high-performance bus aperture (GPIOHBCTL)
  // rather than the legacy one.
  bool gpio_on_ahb(int port) const { return port >= 0 && port < 6 && ((gpiohbctl_ >> port) & 1) != 0; }
  // Whether the flash protection registers (FMPPEn, FMPREn) let the 2 KiB block at flash address
  // `addr` be programmed or erased, or read.
  bool flash_program_allowed(uint32_t addr) const;
  bool flash_read_allowed(uint32_t addr) const;
  // Called with each peripheral a software reset register (SRCRn, the legacy SRCR0-2) puts into
  // reset: the board resets that model.
  void on_software_reset(std::function<void(Module, int instance)> fn) { software_reset_ = std::move(fn); }
  // System clock in Hz: the clock the processor runs on now (the one pushed to the scheduler). It
  // follows the clock registers once the selected source is ready (oscillator up, PLL locked).
  uint32_t system_clock_hz() const;

  // The system-control interrupt line (PLL lock, main oscillator power-up), RIS AND IMC.
  Line irq{"SYSCTL.irq"};

private:
  static constexpr int kModuleRegs = 24; // RCGC/PP/PR words at 0x600/0x300/0xA00 + 4 * index

  uint32_t legacy_rcgc(int n) const;
  void write_legacy_rcgc(int n, uint32_t value);
  void write_legacy_srcr(int n, uint32_t value);
  void software_reset(int module_index, uint32_t rising);
  bool mosc_wanted() const;
  bool read_plain(uint32_t off, uint32_t &value) const;
  bool write_plain(uint32_t off, uint32_t value);
  void restart_pll();
  void restart_mosc();
  void pll_lock_done();
  void mosc_ready_done();
  void recompute_clock();
  void update();

  Scheduler &sched_;
  Diagnostics &diag_;

  uint32_t rcc_ = 0, rcc2_ = 0, ris_ = 0, imc_ = 0, resc_ = 0, moscctl_ = 0, gpiohbctl_ = 0;
  std::array<uint32_t, kModuleRegs> rcgc_{}, srcr_{};
  std::array<uint32_t, 4> fmpre_{}, fmppe_{}, user_reg_{};
  uint32_t bootcfg_ = 0;
  std::array<uint32_t, 8> plain_{}; // the registers kept as written (sysctl.cpp's kPlain)
  std::function<void(Module, int)> software_reset_;
  uint32_t next_resc_;
  bool pll_locked_ = false, mosc_ready_ = false, holding_ = false;
  EventId pll_event_ = 0, mosc_event_ = 0;
  uint32_t pll_ref_key_ = 0; // the PLL's reference and XTAL setting it is locking or locked to
  uint32_t sysclk_ = kResetClockHz;
};

} // namespace vboard
