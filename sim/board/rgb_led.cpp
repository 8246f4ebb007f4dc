/*
 * Works out the LED's colour on demand: a routed channel takes its timer's duty, another its pin's
 * level as full or off.
 */
#include "board/rgb_led.h"

#include <cmath>

namespace vboard {

double RgbLed::duty(Channel c) const {
  const Wiring &w = wiring_[c];
  if (!routed(c)) {
    return w.port->level(w.pin) ? 1.0 : 0.0;
  }
  return w.timer->duty(w.half);
}

RgbLed::Color RgbLed::color() const {
  auto level = [this](Channel c) { return static_cast<uint8_t>(std::lround(duty(c) * 255.0)); };
  return {level(kRed), level(kGreen), level(kBlue)};
}

} // namespace vboard
