// A scenario file as the runner takes it: a name, the cores and the LED part it runs with, an
// overall limit of virtual time, and steps run in order, each an action on the board's inputs or
// an expectation about what the board shows, waited for within a time-out.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "board/buttons.h"
#include "board/strip.h"
#include "chip/gpio.h"
#include "machine/analog_setting.h"

namespace vboard::scenario {

// The names of every core the board runs on (machine/cores.h), in the registry's order.
std::vector<std::string> every_core();

// Where something stands in a file, counted from 1.
struct Mark {
  int line = 0, column = 0;
};

// ---- Actions.
struct Delay {
  Picos span;
};
// Down now and up `duration` later, as vboard's --press; the next step starts at once.
struct Press {
  Buttons::Button button;
  Picos duration;
};
// Down now; with a duration, the run goes on for it and the button comes up before the next step,
// without one it stays down until a release.
struct Hold {
  Buttons::Button button;
  std::optional<Picos> duration;
};
struct Release {
  Buttons::Button button;
};
struct Type {
  std::string text;
};
// Power-on reset: the board's models and the processor.
struct Reset {};
// The whole run as it stands, kept under a name (emulated core) ...
struct TakeSnapshot {
  std::string name;
};
// ... and the run put back to it: the steps that follow are a branch from there.
struct Restore {
  std::string name;
};
// A header pin driven from outside the chip from now on: high, low, or let go (kNone).
struct DrivePin {
  char port;
  int pin;
  Drive drive;
};
// A voltage on an analog input, or the chip's temperature, from now on.
struct SetAnalog {
  AnalogSetting setting;
};

// ---- Waits and expectations.
// Console output, from where the previous wait's match ended.
struct WaitConsole {
  std::string pattern;
  bool regex = false;
  Picos within;
};
// LEDs of a latched frame, each expected colour within `tolerance` on every channel. kNext: the
// first frame latched from now on (within the time-out) must match; kAny: any frame latched
// within the time-out.
struct ExpectStrip {
  enum class Which { kNext, kAny };
  Which which = Which::kNext;
  Picos within;
  std::array<std::optional<Rgb>, Strip::kLeds> leds{};
  int tolerance = 0;
};
// The board LED's colour from its PWM duties; with a time-out, the first moment it matches.
struct ExpectBoardLed {
  Rgb color;
  int tolerance = 0;
  Picos within = 0;
};
// A line's level (a probe name such as "pb4" or "ssi2_irq", or a net name such as "trace_pin").
struct ExpectPin {
  std::string line;  // as written
  std::string probe; // the board's probe name for it
  bool level = false;
  Picos within = 0;
};
// No strip pulse outside the chosen part's timing since the start.
struct ExpectNoViolations {};
// The processor has not entered a fault handler since the start.
struct ExpectNoFault {};

using Action =
    std::variant<Delay, Press, Hold, Release, Type, Reset, DrivePin, SetAnalog, TakeSnapshot, Restore,
                 WaitConsole, ExpectStrip, ExpectBoardLed, ExpectPin, ExpectNoViolations, ExpectNoFault>;

struct StepKind;

struct Step {
  const StepKind *kind = nullptr; // the registry's (scenario/steps.h)
  Mark mark;
  std::string summary; // one line for the report: the step as written, e.g. `press right`
  Action action;
};

struct Scenario {
  std::string path;
  std::string name;
  std::vector<std::string> cores = every_core();
  Strip::Part part = Strip::Part::kWs2812;
  Picos time_limit = 60 * kSecond;
  std::vector<Step> steps;

  bool runs_on(const std::string &core) const;
};

} // namespace vboard::scenario
