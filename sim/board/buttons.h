// The board's two push buttons (left on PF4, right on PF0). A pressed button pulls its pin to
// ground; released, it leaves the pin to the pad's weak pull-up. Optionally the contacts bounce:
// after each press and each release the pin toggles a few times at random moments before it
// settles.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "base/scheduler.h"
#include "chip/gpio.h"

namespace vboard {

class Buttons {
public:
  enum class Button { kLeft = 0, kRight = 1 };
  // The buttons' names, as every front end spells them: "left", "right".
  static constexpr std::array<std::string_view, 2> kNames{"left", "right"};
  static std::string_view name(Button b) { return kNames[size_t(b)]; }
  static std::optional<Button> from_name(std::string_view name) {
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (kNames[i] == name) {
        return Button(i);
      }
    }
    return std::nullopt;
  }

  struct Bounce {
    Picos span = 5 * kMs; // the contact settles this long after the press or release
    unsigned toggles = 6; // changes of level before it settles (rounded down to an even number)
    uint64_t seed = 1;
  };

  // `left` and `right` drive the buttons' pins.
  Buttons(Scheduler &sched, PinDrive left, PinDrive right);

  // Press or release now, or at a later time.
  void press(Button b) { press_at(b, sched_.now()); }
  void release(Button b) { release_at(b, sched_.now()); }
  void press_at(Button b, Picos when);
  void release_at(Button b, Picos when);
  // Pressed at `from` and released `duration` later.
  void hold(Button b, Picos from, Picos duration);

  // Contact bounce for the presses and releases that happen from now on; nullopt: clean contacts.
  void set_bounce(std::optional<Bounce> bounce);
  // Whether the button is held down (its settled state, not the bouncing contact).
  bool pressed(Button b) const { return state_[int(b)].pressed; }
  // Whether the contact is closed at this moment.
  bool contact_closed(Button b) const { return state_[int(b)].closed; }

private:
  struct State {
    bool pressed = false;
    bool closed = false;
    std::vector<EventId> bounce_events;
  };
  void change(Button b, bool pressed);
  void set_contact(Button b, bool closed);

  Scheduler &sched_;
  std::array<PinDrive, 2> pins_;
  std::array<State, 2> state_;
  std::optional<Bounce> bounce_;
  std::mt19937_64 rng_;
};

} // namespace vboard
