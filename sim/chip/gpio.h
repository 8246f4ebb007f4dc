// One GPIO port: address-masked data, direction, alternate functions and PCTL, pads (drive, open
// drain, pull-up/down, digital enable), lock and commit. Pin levels are resolved from the pad's own
// drive, the alternate-function signals of peripherals and what the board drives on the pins.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "base/bus.h"
#include "base/diag.h"
#include "base/scheduler.h"

namespace vboard {

// What something outside the chip does to a pin.
enum class Drive { kNone, kLow, kHigh };

// One change of a pin's level, as listeners receive it.
struct PinEdge {
  Picos when;
  bool level;
};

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
  // A shifter's whole character in one call: `count` (at most 32) bit levels, the first in bit
  // `count - 1` of `levels`, bit i starting at `start + i * bit_time`. The same as drive_alt_at
  // for every bit in turn; while the pad's state cannot change within the character, the levels
  // go through the pad once and listeners of the batch form get the character's edges in one call.
  void drive_alt_bits(int pin, unsigned function, uint32_t levels, int count, Picos start, Picos bit_time);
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
  // The same changes in batches: the edges of one pin in time order (a single change, or a
  // shifter's character). Listeners are called in the order they were added, whatever their form;
  // a listener must not change the port from inside the call.
  void on_changes(std::function<void(int pin, const PinEdge *edges, size_t count)> listener);

  // The port's interrupt line (RIS AND IM).
  void on_interrupt(std::function<void(bool)> line) { irq_ = std::move(line); }
  // Register views for tests and board parts.
  uint8_t pctl_function(int pin) const { return (pctl_ >> (4 * pin)) & 0xF; }
  bool open_drain(int pin) const { return (odr_ >> pin) & 1; }

private:
  uint8_t committed(uint8_t value, uint8_t old) const { return (old & ~cr_) | (value & cr_); }
  // Recomputes every pin's level, tells the listeners about changes (at `when`, clamped so that
  // each pin's reported times never go back) and updates the interrupt status.
  void resolve(Picos when);
  void resolve_pins(uint8_t mask, Picos when);
  bool resolve_pin(int pin) const;
  bool contended(int pin) const;
  void notify(int pin, const PinEdge *edges, size_t count);
  void update();

  char port_;
  Scheduler &sched_;
  Diagnostics &diag_;
  uint8_t reset_cr_;

  // Registers.
  uint8_t data_ = 0, dir_ = 0, is_ = 0, ibe_ = 0, iev_ = 0, im_ = 0, ris_ = 0, afsel_ = 0;
  uint8_t dr2r_ = 0xFF, dr4r_ = 0, dr8r_ = 0, odr_ = 0, pur_ = 0, pdr_ = 0, slr_ = 0, den_ = 0;
  uint8_t cr_ = 0xFF, amsel_ = 0, adcctl_ = 0, dmactl_ = 0;
  bool locked_ = true;
  uint32_t pctl_ = 0;

  // The outside: alternate-function signals per pin and function (-1: not driven), the board.
  std::array<std::array<int8_t, 16>, 8> alt_{};
  std::array<Drive, 8> external_{};
  uint8_t board_pullup_ = 0;

  // Resolved state: pin levels, the digital inputs (levels of enabled pins), what a DATA read
  // returns, pins driven both ways, the last time reported per pin.
  uint8_t levels_ = 0, input_ = 0, read_value_ = 0, contention_ = 0;
  std::array<Picos, 8> reported_{};
  // One of the two forms is set.
  struct Listener {
    std::function<void(int, bool, Picos)> edge;
    std::function<void(int, const PinEdge *, size_t)> batch;
  };
  std::vector<Listener> listeners_;
  bool edge_listeners_ = false; // a listener of the one-edge form is among them
  // For drive_alt_bits: per pin, the level the pin takes for a routed signal of 0 (bit 0) and of
  // 1 (bit 1), and whether either is contended (bit 2); valid while the pin's bit in
  // `batch_valid_` is set (cleared by every change of the registers or of the board's side).
  uint8_t batch_valid_ = 0;
  std::array<uint8_t, 8> batch_pad_{};
  std::function<void(bool)> irq_;
};

} // namespace vboard
