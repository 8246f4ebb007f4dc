#include "board/buttons.h"

#include <algorithm>

namespace vboard {

Buttons::Buttons(Scheduler &sched, PinDrive left, PinDrive right)
    : sched_(sched), pins_{std::move(left), std::move(right)} {}

void Buttons::set_bounce(std::optional<Bounce> bounce) {
  bounce_ = bounce;
  if (bounce_) {
    rng_.seed(bounce_->seed);
  }
}

void Buttons::press_at(Button b, Picos when) {
  sched_.at(when, [this, b] { change(b, true); });
}

void Buttons::release_at(Button b, Picos when) {
  sched_.at(when, [this, b] { change(b, false); });
}

void Buttons::hold(Button b, Picos from, Picos duration) {
  press_at(b, from);
  release_at(b, from + duration);
}

void Buttons::set_contact(Button b, bool closed) {
  state_[int(b)].closed = closed;
  pins_[int(b)](closed ? Drive::kLow : Drive::kNone);
}

void Buttons::change(Button b, bool pressed) {
  State &s = state_[int(b)];
  // A new press or release ends the bouncing of the previous one.
  for (EventId id : s.bounce_events) {
    sched_.cancel(id);
  }
  s.bounce_events.clear();
  s.pressed = pressed;
  set_contact(b, pressed);
  if (!bounce_ || bounce_->toggles < 2 || bounce_->span == 0) {
    return;
  }
  // An even number of toggles at random moments within the span: the contact ends where the
  // button is.
  std::uniform_int_distribution<uint64_t> when(1, uint64_t(bounce_->span));
  std::vector<Picos> times(bounce_->toggles & ~1u);
  for (auto &t : times) {
    t = when(rng_);
  }
  std::sort(times.begin(), times.end());
  bool closed = pressed;
  for (Picos t : times) {
    closed = !closed;
    s.bounce_events.push_back(sched_.after(t, [this, b, closed] { set_contact(b, closed); }));
  }
}

} // namespace vboard
