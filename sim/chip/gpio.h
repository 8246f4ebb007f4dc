// One GPIO port: address-masked data, direction, alternate functions and PCTL, pads (drive, open
// drain, pull-up/down, digital enable), lock and commit. Pin levels are resolved from the pad's own
// drive, the alternate-function signals of peripherals and what the board drives on the pins.
#pragma once

#include <functional>

#include "core/bus.h"
#include "core/diag.h"
#include "core/scheduler.h"

namespace vboard {

// What something outside the chip does to a pin.
enum class Drive { kNone, kLow, kHigh };

class Gpio : public Peripheral {
public:
  // `port` is 'A' .. 'F'.
  Gpio(char port, Scheduler &sched, Diagnostics &diag);

  std::string name() const override;
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // A peripheral's output signal meant for `pin` under PCTL function `function` (SSI2 TX on PB7 is
  // 2, T1CCP1 on PF3 is 7, U0TX on PA1 is 1). It reaches the pad only while the pin's AFSEL bit is
  // set, its PCTL field selects `function` and it is digitally enabled.
  //
  // `when` lets a serial shifter hand over the bit levels of a whole character from one event: the
  // times must not lie before now, nor before the previous change given for that pin, and must lie
  // before the shifter's next event. Listeners receive these times as they are.
  void drive_alt(int pin, unsigned function, bool level);
  void drive_alt_at(int pin, unsigned function, bool level, Picos when);
  // Whether `pin` is handed to alternate function `function` (AFSEL, PCTL and DEN).
  bool routed(int pin, unsigned function) const;

  // The board's side of a pin: a button pulling it low, a console driving the receive line.
  void set_external(int pin, Drive drive);
  // A pull-up on the board's line (the strip's data line has one).
  void set_board_pullup(int pin, bool on);
  // The level on the pin: the pad's drive (push-pull, or open drain that only pulls low), the
  // board's drive, the pad's and the board's pulls.
  bool level(int pin) const;
  // Called with (pin, level, time) after every change of a pin's level; the time is now, or the
  // time a shifter gave with drive_alt_at.
  void on_change(std::function<void(int pin, bool level, Picos when)> listener);
};

} // namespace vboard
