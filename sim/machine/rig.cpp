/*
 * Drives a board and its core through a set of controls, and logs the inputs so that a run can be
 * repeated. A control first calls record(), which stamps the input with the time and the emulated
 * core's position, then acts on the board at once or through a scheduled event. apply() turns a
 * logged input back into the same control call. The rest compares virtual time with the wall clock
 * and copies the board's state into a view.
 */
#include "machine/rig.h"

#include "machine/emulated/emulated_core.h"

namespace vboard {

// Members are built in the order they are declared, so board_ exists when make_core takes it. The
// core is made from the caller's request; only the kept copy loses its stop.
Rig::Rig(const CoreRequest &request) : request_(request), ready_(make_core(board_, request)) {
  request_.stop = {}; // asked only while the image loads
}

void Rig::record(RigInput input) {
  if (ready_.emulated == nullptr || log_full_) {
    return; // a run that cannot be made again keeps no log
  }
  input.at = board_.sched.now();
  input.mid_run = ready_.emulated->running();
  EmulatedCore::Point p = ready_.emulated->point();
  input.instructions = p.instructions;
  input.entries = p.entries;
  input.cycles = p.cycles;
  // Typed now while the console is still typing: the text would follow on from the last character
  // queued with no idle line between, as it does when it is part of the text before it.
  if (input.kind == RigInput::Kind::kType && !inputs_.empty() &&
      inputs_.back().kind == RigInput::Kind::kType && inputs_.back().mid_run == input.mid_run &&
      board_.console.follows_on()) {
    // The joined text keeps the first entry's stamp and adds only its characters to the count:
    // five more typed characters cost 5 bytes, with no second sizeof(RigInput).
    inputs_.back().text += input.text;
    log_bytes_ += input.text.size();
  } else {
    log_bytes_ += sizeof(RigInput) + input.text.size();
    inputs_.push_back(std::move(input));
  }
  if (log_bytes_ > kInputLog) {
    log_full_ = true;
    // Swapping with an empty vector frees the storage, which clear() would keep. log_full_ is not
    // cleared again, so the early return above also keeps the warning to one.
    std::vector<RigInput>().swap(inputs_);
    board_.diag.warn("the run has received more than " + std::to_string(kInputLog >> 20) +
                     " MiB of input (typing, presses) since power-on: it can no longer be made again, and "
                     "a snapshot of it is refused");
  }
}

// Goes through the public controls, so the input is recorded again in this rig's own log. It does
// not wait for in.at: the caller has to bring the run to that point first.
void Rig::apply(const RigInput &in) {
  auto b = Button(in.button);
  switch (in.kind) {
  case RigInput::Kind::kTap:
    tap(b);
    break;
  case RigInput::Kind::kHold:
    hold(b, in.down);
    break;
  case RigInput::Kind::kPressAt:
    press_at(b, in.when, in.duration);
    break;
  case RigInput::Kind::kType:
    type(in.text);
    break;
  case RigInput::Kind::kTypeAt:
    type(in.text, in.when);
    break;
  case RigInput::Kind::kReset:
    reset();
    break;
  case RigInput::Kind::kAnalog:
    set_analog(AnalogSetting{in.text, in.value});
    break;
  case RigInput::Kind::kAnalogAt:
    set_analog(AnalogSetting{in.text, in.value}, in.when);
    break;
  case RigInput::Kind::kDrivePinAt:
    drive_pin_at(in.pin, in.drive, in.when);
    break;
  }
}

void Rig::press_at(Button b, Picos at, Picos duration) {
  record(
      {.kind = RigInput::Kind::kPressAt, .button = uint8_t(b), .when = at, .duration = duration, .text = {}});
  board_.buttons.hold(b, at, duration);
}

void Rig::type(std::string_view text) {
  // Recorded before the console gets the text, because record() asks follows_on() about the
  // console as it stood before.
  record({.kind = RigInput::Kind::kType, .text = std::string(text)});
  board_.console.type(text);
}

void Rig::type(std::string_view text, Picos at) {
  record({.kind = RigInput::Kind::kTypeAt, .when = at, .text = std::string(text)});
  board_.console.type(text, at);
}

void Rig::tap(Button b) {
  record({.kind = RigInput::Kind::kTap, .button = uint8_t(b), .text = {}});
  auto i = size_t(b);
  if (held_[i]) {
    return;
  }
  // A second tap moves the release: taps at 0 and 100 ms let go at 250 ms, not at 150.
  board_.sched.cancel(tap_release_[i]);
  board_.buttons.press(b);
  tap_release_[i] = board_.sched.after(kTap, [this, b] { board_.buttons.release(b); });
}

void Rig::hold(Button b, bool down) {
  record({.kind = RigInput::Kind::kHold, .button = uint8_t(b), .down = down, .text = {}});
  auto i = size_t(b);
  // A release left over from a tap would otherwise let go of a button held since: tap at 0, hold
  // at 100 ms, up at 150 ms.
  board_.sched.cancel(tap_release_[i]);
  held_[i] = down;
  down ? board_.buttons.press(b) : board_.buttons.release(b);
}

bool Rig::drive_pin_at(PinRef pin, Drive drive, Picos at) {
  // A refused pin returns before record(), so the log holds only drives that were scheduled.
  for (const PinRef &taken : {net::kButtonLeft, net::kButtonRight, board_.console_pin(false)}) {
    if (taken.port == pin.port && taken.pin == pin.pin) {
      return false;
    }
  }
  record({.kind = RigInput::Kind::kDrivePinAt, .when = at, .text = {}, .pin = pin, .drive = drive});
  Gpio &g = board_.port(pin.port);
  board_.sched.at(at, [&g, pin, drive] { g.set_external(pin.pin, drive); });
  return true;
}

void Rig::reset() {
  record({.kind = RigInput::Kind::kReset, .text = {}});
  reset_requested_ = false;
  board_.reset();
  ready_.core->reset();
}

void Rig::set_analog(const AnalogSetting &s) {
  record({.kind = RigInput::Kind::kAnalog, .text = s.name, .value = s.value});
  board_.set_analog(s.name, s.value);
}

void Rig::set_analog(const AnalogSetting &s, Picos at) {
  record({.kind = RigInput::Kind::kAnalogAt, .when = at, .text = s.name, .value = s.value});
  if (at <= board_.sched.now()) {
    board_.set_analog(s.name, s.value);
  } else {
    board_.sched.at(at, [this, s] { board_.set_analog(s.name, s.value); });
  }
}

void Rig::request_reset() {
  reset_requested_ = true;
  ready_.core->stop();
}

void Rig::set_mode(Mode mode) {
  mode_ = mode;
  if (mode != Mode::kPaused) {
    follow_wall_clock();
  }
}

void Rig::follow_wall_clock() {
  wall_start_ = std::chrono::steady_clock::now();
  virtual_start_ = board_.sched.now();
}

Picos Rig::ahead_of_wall() const {
  using namespace std::chrono;
  // With 30 ms of virtual time gone in 20 ms of wall time the result is 10 ms. Both starts must be
  // taken together, as follow_wall_clock() does, or the two spans do not compare.
  Picos elapsed = Picos(duration_cast<nanoseconds>(steady_clock::now() - wall_start_).count()) * kNs;
  Picos gone = board_.sched.now() - virtual_start_;
  return gone > elapsed ? gone - elapsed : 0;
}

Rig::View Rig::view() const {
  View v;
  v.now = board_.sched.now();
  v.strip = board_.strip.leds();
  v.board_led = board_.rgb_led.color();
  v.duties = {board_.rgb_led.duty(RgbLed::kRed), board_.rgb_led.duty(RgbLed::kGreen),
              board_.rgb_led.duty(RgbLed::kBlue)};
  for (size_t i = 0; i < 2; ++i) {
    v.pressed[i] = board_.buttons.pressed(Button(i));
    v.held[i] = held_[i];
  }
  v.part = std::string(Strip::part_name(board_.strip.part()));
  v.frames = board_.strip.frame_count();
  v.violations = board_.strip.violation_count();
  v.fault = ready_.core->fault().value_or("");
  v.mode = mode_;
  return v;
}

} // namespace vboard
