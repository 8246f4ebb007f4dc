// One GPIO port: address-masked data, direction, alternate functions and PCTL, pads (drive, open
// drain, pull-up/down, digital enable), lock and commit. Pin levels are resolved from the pad's own
// drive, the alternate-function signals of peripherals and what the board drives on the pins.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bus.h"
#include "base/diag.h"
#include "base/line.h"
#include "base/scheduler.h"

namespace vboard {

// What something outside the chip does to a pin.
enum class Drive { kNone, kLow, kHigh };
// The board's side of one pin, as a board part drives it.
using PinDrive = std::function<void(Drive)>;
// The board's side of one pin driven ahead: a stretch of level changes (a terminal's character) in
// one call. False where the pin cannot take them so; the part then drives them one by one in time.
using PinDriveAhead = std::function<bool(const Edge *edges, size_t count)>;

class Gpio : public Peripheral {
public:
  // `port` is 'A' .. 'F'.
  Gpio(char port, Scheduler &sched, Diagnostics &diag);

  std::string name() const override;
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // --- Outputs.
  // The port's interrupt line (RIS AND IM).
  Line irq;
  // The level of each pin, as the board sees it: every change with its time (now, or the time a
  // serial shifter gave for it), in batches of one pin's edges in time order.
  TimedLine &pin(int n) { return *pins_[n]; }
  // Whether `pin` is handed to alternate function `function` (AFSEL, PCTL and DEN), for a
  // peripheral whose input is that pin. Made on first use.
  Line &routed_line(int pin, unsigned function);

  // --- Inputs.
  // A peripheral's output signal meant for `pin` under PCTL function `function` (SSI2 TX on PB7 is
  // 2, T1CCP1 on PF3 is 7, U0TX on PA1 is 1). It reaches the pad only while the pin's AFSEL bit is
  // set, its PCTL field selects `function` and it is digitally enabled.
  //
  // A shifter hands over the edges of a whole character at once: the times must not lie before
  // now, nor before the previous change given for that pin, and must lie before the shifter's next
  // event. While the pad's state cannot change within the batch, the edges go through the pad once
  // and the pin's line gets them in one batch.
  void drive_alt(int pin, unsigned function, bool level);
  void drive_alt_edges(int pin, unsigned function, const Edge *edges, size_t count);
  // The peripheral stops driving the pin under `function` (a timer's CCP pin is an input but in
  // PWM mode); the next drive_alt drives it again.
  void release_alt(int pin, unsigned function);
  TimedLine::Sink alt_input(int pin, unsigned function) {
    return [this, pin, function](const Edge *edges, size_t count) {
      drive_alt_edges(pin, function, edges, count);
    };
  }
  // A shifter's frames whole (FrameRun): while the pin follows the signal level for level and
  // nothing on the chip watches its edges (no pin interrupt), the run goes on to the pin's line as
  // it is; otherwise its edges are made here and taken as drive_alt_edges takes them.
  void drive_alt_frames(int pin, unsigned function, const FrameRun &run);
  TimedLine::RunSink alt_run_input(int pin, unsigned function) {
    return [this, pin, function](const FrameRun &run) { drive_alt_frames(pin, function, run); };
  }
  // Whether `pin` is handed to alternate function `function` (AFSEL, PCTL and DEN).
  bool routed(int pin, unsigned function) const;
  // Whether a change of `pin` would be seen at once: its interrupt is unmasked or it is level
  // sensitive (a serial shifter then hands its edges over as they come).
  bool watches(int pin) const { return ((is_ | im_) >> pin) & 1; }

  // The board's side of a pin: a button pulling it low, a console driving the receive line.
  void set_external(int pin, Drive drive);
  PinDrive external_input(int pin) {
    return [this, pin](Drive d) { set_external(pin, d); };
  }
  // The board drives `pin` high and low at the edges' times (a terminal's character: in time order,
  // each a real change, the first no earlier than now nor than the pin's last change, all before
  // the part's next call). Taken in one call, as a shifter's batch, where the pin is handed to a
  // peripheral (AFSEL and DEN), follows the board's drive level for level and nothing watches it
  // change by change (its interrupt masked and edge sensitive); false otherwise, and nothing
  // changes. A change of the pin's pad or function within the batch counts from its end.
  bool set_external_edges(int pin, const Edge *edges, size_t count);
  PinDriveAhead external_input_ahead(int pin) {
    return [this, pin](const Edge *edges, size_t count) { return set_external_edges(pin, edges, count); };
  }
  // A pull-up on the board's line (the strip's data line has one).
  void set_board_pullup(int pin, bool on);
  // The level on the pin: the pad's drive (push-pull, or open drain that only pulls low), the
  // board's drive, the pad's and the board's pulls.
  bool level(int pin) const;
  // Register views for tests and board parts.
  uint8_t pctl_function(int pin) const { return (pctl_ >> (4 * pin)) & 0xF; }

private:
  uint8_t committed(uint8_t value, uint8_t old) const { return (old & ~cr_) | (value & cr_); }
  // Recomputes every pin's level, tells the listeners about changes (at `when`, clamped so that
  // each pin's reported times never go back) and updates the interrupt status.
  void resolve(Picos when);
  void resolve_pins(uint8_t mask, Picos when);
  bool resolve_pin(int pin) const;
  bool contended(int pin) const;
  void drive_alt_at(int pin, unsigned function, bool level, Picos when);
  // A batch whose first edge is `first` can go to the pin's line as it is (the pin follows the
  // routed signal level for level, nobody on the chip watches it); then pass_through takes the
  // batch ending at `last`, which rose and/or fell.
  uint8_t batch_pad(int pin, unsigned f);
  bool passes_through(int pin, unsigned function, const Edge &first);
  void pass_through(int pin, unsigned function, const Edge &last, bool rose, bool fell);
  void update();
  // The steps the exact path (resolve_pins) and the batch path (drive_alt_edges) share: the value
  // a data read returns, the edge detector latching rises and falls, and a batch of a pin's edges
  // taken whole.
  void refresh_read_value();
  void latch_edges(uint8_t rising, uint8_t falling);
  void take_batch(int pin, bool level, bool rose, bool fell);
  void update_routes();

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
  std::vector<std::unique_ptr<TimedLine>> pins_;
  struct Route {
    Route(int p, unsigned f, std::string name) : pin(p), function(f), line(std::move(name)) {}
    int pin;
    unsigned function;
    Line line;
  };
  std::deque<Route> routes_;
  // For drive_alt_edges: per pin, the level the pin takes for a routed signal of 0 (bit 0) and of
  // 1 (bit 1), and whether either is contended (bit 2); valid while the pin's bit in
  // `batch_valid_` is set (cleared by every change of the registers or of the board's side).
  uint8_t batch_valid_ = 0;
  std::array<uint8_t, 8> batch_pad_{};
  std::vector<Edge> batch_edges_;
};

} // namespace vboard
