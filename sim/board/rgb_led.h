// The board's RGB LED: red on PF1, blue on PF2, green on PF3. A pin handed to its timer's CCP
// output (function 7: T0CCP1, T1CCP0, T1CCP1) lights its colour for the timer's PWM duty; a pin
// left to GPIO lights it fully while the pin is high.
#pragma once

#include <array>
#include <cstdint>

#include "chip/gpio.h"
#include "chip/timer.h"

namespace vboard {

class RgbLed {
public:
  enum Channel { kRed = 0, kGreen = 1, kBlue = 2 };
  // Where a colour's pin is and which timer output can drive it.
  struct Wiring {
    Gpio *port;
    int pin;
    unsigned function; // the pin's alternate function that carries the timer output
    Timer *timer;
    Timer::Half half;
  };

  struct Color {
    uint8_t r, g, b;
    bool operator==(const Color &) const = default;
  };

  // The wiring of red, green and blue, in that order.
  explicit RgbLed(const std::array<Wiring, 3> &wiring) : wiring_(wiring) {}

  // Whether the channel's pin carries its timer's output.
  bool routed(Channel c) const { return wiring_[c].port->routed(wiring_[c].pin, wiring_[c].function); }
  // The fraction of time the channel is lit, 0 to 1.
  double duty(Channel c) const;
  // The colour as seen, 8 bits per channel (duty x 255, rounded).
  Color color() const;

private:
  std::array<Wiring, 3> wiring_;
};

} // namespace vboard
