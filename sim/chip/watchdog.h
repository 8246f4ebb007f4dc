// Watchdog timers 0 and 1: a 32-bit down-counter from WDTLOAD that, once enabled (WDTCTL.INTEN, which
// only a reset clears), raises its interrupt at the first time-out, reloads, and at the second
// time-out with the interrupt still uncleared resets the chip if WDTCTL.RESEN is set. WDTICR (any
// value) clears the interrupt and reloads; writing WDTLOAD reloads. WDTLOCK closes every register to
// writes until 0x1ACCE551 is written to it. Watchdog 0 counts the system clock; watchdog 1 counts the
// precision internal oscillator (16 MHz), and its register writes cross into that clock: WDTCTL.WRC
// reads 0 until a write has taken effect.
#pragma once

#include "base/bus.h"
#include "base/diag.h"
#include "base/line.h"
#include "base/scheduler.h"

namespace vboard {

class Watchdog final : public Peripheral {
public:
  // A write to watchdog 1 takes this long to reach its clock domain (WRC low meanwhile): a few
  // cycles of the precision oscillator; the model takes 4.
  static constexpr Picos kWriteSyncTime = 4 * (kSecond / kResetClockHz);

  Watchdog(int index, Scheduler &sched, Diagnostics &diag);

  std::string name() const override { return index_ == 0 ? "WDT0" : "WDT1"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // The watchdog's interrupt (RIS AND INTEN), or with WDTCTL.INTTYPE its non-maskable interrupt.
  Line irq;
  Line nmi;
  // Raised at the second time-out with RESEN set: the board resets the chip.
  Line reset_out;

  // The counter now.
  uint32_t value() const;

private:
  bool running() const { return (ctl_ & kInten) != 0; }
  const ClockRate &rate() const;
  void reload();
  void schedule();
  void timeout();
  void update();

  static constexpr uint32_t kInten = 1u << 0, kResen = 1u << 1, kInttype = 1u << 2, kWrc = 1u << 31;

  int index_;
  Scheduler &sched_;
  Diagnostics &diag_;
  uint32_t load_ = 0, ctl_ = 0, test_ = 0;
  bool ris_ = false, locked_ = false;
  uint32_t start_value_ = 0; // the counter at start_time_
  Picos start_time_ = 0;
  ClockRate counted_; // the clock it counts since start_time_
  EventId timeout_event_ = 0;
  Picos write_done_ = 0; // watchdog 1: when the last write has crossed
};

} // namespace vboard
