#include "machine/rig.h"

namespace vboard {

Rig::Rig(const CoreRequest &request) : ready_(make_core(board_, request)) {}

void Rig::tap(Button b) {
  auto i = size_t(b);
  if (held_[i]) {
    return;
  }
  board_.sched.cancel(tap_release_[i]);
  board_.buttons.press(b);
  tap_release_[i] = board_.sched.after(kTap, [this, b] { board_.buttons.release(b); });
}

void Rig::hold(Button b, bool down) {
  auto i = size_t(b);
  board_.sched.cancel(tap_release_[i]);
  held_[i] = down;
  down ? board_.buttons.press(b) : board_.buttons.release(b);
}

bool Rig::drive_pin_at(PinRef pin, Drive drive, Picos at) {
  for (const PinRef &taken : {net::kButtonLeft, net::kButtonRight, board_.console_pin(false)}) {
    if (taken.port == pin.port && taken.pin == pin.pin) {
      return false;
    }
  }
  Gpio &g = board_.port(pin.port);
  board_.sched.at(at, [&g, pin, drive] { g.set_external(pin.pin, drive); });
  return true;
}

void Rig::reset() {
  reset_requested_ = false;
  board_.reset();
  ready_.core->reset();
}

void Rig::set_analog(const AnalogSetting &s, Picos at) {
  if (at <= board_.sched.now()) {
    set_analog(s);
  } else {
    board_.sched.at(at, [this, s] { set_analog(s); });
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
