// One run of the firmware: a board and the core beside it, made by name from the registry of cores
// (machine/cores.h), with the board's controls as every front end offers them (a button tapped,
// pressed, released, toggled or pressed on a schedule; typing; a power-on reset; the run's pace)
// and one view of what the board shows. The command, its views, the web view, the scenario runner,
// the debug port, the tests and the benchmarks all drive a run through it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/analog_setting.h"
#include "machine/board.h"
#include "machine/cores.h"

namespace vboard {

// One input the board received from outside, at the virtual time it came: every front end's input
// passes through the rig, which keeps them in order, so that a run can be made again exactly from
// power-on (machine/snapshot.h).
struct RigInput {
  enum class Kind : uint8_t {
    kTap,
    kHold,
    kPressAt,
    kType,
    kTypeAt,
    kReset,
    kAnalog,
    kAnalogAt,
    kDrivePinAt
  };
  Picos at = 0; // when the rig received it
  // Received during a run (from the core's hook, after an event) rather than between runs: a run
  // made again stops for it where the hook was called, else where a run asked to end at `at` ends.
  bool mid_run = false;
  Kind kind = Kind::kTap;
  uint8_t button = 0;
  bool down = false;  // kHold
  Picos when = 0;     // kPressAt, kTypeAt: the time it is for
  Picos duration = 0; // kPressAt
  std::string text;   // kType, kTypeAt; kAnalog, kAnalogAt: the input's name
  double value = 0;   // kAnalog, kAnalogAt: volts, or degrees Celsius
  PinRef pin{'A', 0}; // kDrivePinAt
  Drive drive = Drive::kNone;
  // Where the emulated core stood when it came (EmulatedCore::Point): a replay to a point gives
  // the inputs that came at or before it (machine/history.h).
  uint64_t instructions = 0, entries = 0, cycles = 0;
};

class Rig {
public:
  using Button = Buttons::Button;
  // Paused holds virtual time still; real time keeps pace with the wall clock; fast runs as fast
  // as it can.
  enum class Mode { kPaused, kRealTime, kFast };

  // How long a tap (a key, a click) holds a button down.
  static constexpr Picos kTap = 150 * kMs;
  // How long a scheduled press holds it when no length is given (--press, a scenario's press).
  static constexpr Picos kPress = 100 * kMs;

  // A fresh board and the core `request` names on it, at reset. Throws CoreRefused with a one-line
  // error for a request the core cannot meet, ElfImage::Stopped when the stop request ended the
  // image's load.
  explicit Rig(const CoreRequest &request);
  Rig(const Rig &) = delete;
  Rig &operator=(const Rig &) = delete;

  Board &board() { return board_; }
  const Board &board() const { return board_; }
  Core &core() { return *ready_.core; }
  const Core &core() const { return *ready_.core; }
  // The emulated core, for what only it can do (instruction counts); null on the native core.
  EmulatedCore *emulated() { return ready_.emulated; }
  // The core a debugger attaches to, when the request asked for one.
  EmulatedCore *debuggable() { return ready_.debuggable; }
  // The stats report the request asked for; empty when it did not.
  std::string stats() const { return ready_.stats ? ready_.stats() : std::string(); }
  // The firmware's strip brightness (percent) as a debugger's watch reads it; empty: none.
  const std::function<uint32_t()> &brightness() const { return ready_.brightness; }

  // --- The buttons. A tap is down for kTap (a tap of a held button does nothing); press and
  // release hold it down and let it go; toggle flips between the two.
  void tap(Button b);
  void press(Button b) { hold(b, true); }
  void release(Button b) { hold(b, false); }
  void toggle(Button b) { hold(b, !held(b)); }
  // Down at `at` and up `duration` later, beside any other use of the button.
  void press_at(Button b, Picos at, Picos duration = kPress);
  // Whether a press (not a tap) holds it down.
  bool held(Button b) const { return held_[size_t(b)]; }

  // --- The console: `text` typed now, or from `at`.
  void type(std::string_view text);
  void type(std::string_view text, Picos at);

  // --- A header pin driven from outside (a jumper, a signal generator): high, low or let go
  // (Drive::kNone) from `at` on. Returns false for a pin a part of the board drives (a button, the
  // console's receive line).
  bool drive_pin_at(PinRef pin, Drive drive, Picos at);
  // --- The analog inputs (a pin's voltage, the chip's temperature): now, or from `at` on.
  void set_analog(const AnalogSetting &s);
  void set_analog(const AnalogSetting &s, Picos at);

  // --- Power-on reset of the board's models and the processor, now (between runs).
  void reset();
  // From inside a run (the core's hook): ends it at the core's next stop, where the front end that
  // runs it calls reset() and goes on.
  void request_reset();
  bool reset_requested() const { return reset_requested_; }

  // --- The pace. A change of mode starts following the wall clock afresh.
  void set_mode(Mode mode);
  Mode mode() const { return mode_; }
  // Starts following the wall clock from here (the start of a run).
  void follow_wall_clock();
  // Virtual time gone since the wall clock was followed from, ahead of the wall time gone (0 when
  // behind).
  Picos ahead_of_wall() const;
  // The wall clock stood still for `span` (a debugger held the processor): it is not caught up.
  void skip_wall(std::chrono::steady_clock::duration span) { wall_start_ += span; }

  // --- What the board shows.
  struct View {
    Picos now = 0;
    std::array<Rgb, Strip::kLeds> strip{}; // the LEDs' colours as last latched
    RgbLed::Color board_led{0, 0, 0};
    std::array<double, 3> duties{}; // the board LED's PWM duties: red, green, blue
    std::array<bool, 2> pressed{};  // left, right down
    std::array<bool, 2> held{};     // left, right held by a press
    std::string part;               // the LED part the strip checks
    uint64_t frames = 0;
    uint64_t violations = 0;
    std::string fault; // empty: none
    Mode mode = Mode::kRealTime;
  };
  View view() const;
  // The console's output, its most recent Console::kHistory characters.
  std::string console_text() const { return board_.console.text(); }

  // --- What the run was made with and what it received: together they make it again. The inputs
  // are kept where a run can be made again (the emulated core), up to kInputLog bytes: typing
  // that goes on from where the text before it ends joins that text, so a flood of typing costs
  // about its characters. Past the bound the log is let go (with a warning) and the run can no
  // longer be made again: inputs_complete() turns false.
  static constexpr size_t kInputLog = size_t(64) << 20;
  const CoreRequest &request() const { return request_; }
  const std::vector<RigInput> &inputs() const { return inputs_; }
  bool inputs_complete() const { return !log_full_; }
  // One input again, as the front end gave it (a replay of the log).
  void apply(const RigInput &input);

  // Something that lives as long as the rig and goes before its board and core (an observer of the
  // core that a tool attached).
  void keep(std::shared_ptr<void> thing) { kept_.push_back(std::move(thing)); }

private:
  void record(RigInput input);
  void hold(Button b, bool down);

  Board board_;
  CoreRequest request_;
  ReadyCore ready_;
  std::vector<RigInput> inputs_;
  size_t log_bytes_ = 0;
  bool log_full_ = false;
  std::array<EventId, 2> tap_release_{};
  std::array<bool, 2> held_{};
  bool reset_requested_ = false;
  Mode mode_ = Mode::kRealTime;
  std::chrono::steady_clock::time_point wall_start_ = std::chrono::steady_clock::now();
  Picos virtual_start_ = 0;
  std::vector<std::shared_ptr<void>> kept_; // last: destroyed first
};

} // namespace vboard
