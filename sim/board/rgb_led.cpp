#include "board/rgb_led.h"

#include <cmath>

namespace vboard {

double RgbLed::duty(Channel c) const {
  if (!routed(c)) {
    return port_.level(pin(c)) ? 1.0 : 0.0;
  }
  switch (c) {
  case kRed:
    return timer0_.duty(Timer::Half::kB);
  case kGreen:
    return timer1_.duty(Timer::Half::kB);
  case kBlue:
    return timer1_.duty(Timer::Half::kA);
  }
  return 0.0;
}

RgbLed::Color RgbLed::color() const {
  auto level = [this](Channel c) { return static_cast<uint8_t>(std::lround(duty(c) * 255.0)); };
  return {level(kRed), level(kGreen), level(kBlue)};
}

} // namespace vboard
