// The board's RGB LED: red on PF1, blue on PF2, green on PF3. A pin handed to its timer's CCP
// output (function 7: T0CCP1, T1CCP0, T1CCP1) lights its colour for the timer's PWM duty; a pin
// left to GPIO lights it fully while the pin is high.
#pragma once

#include <cstdint>

#include "chip/gpio.h"
#include "chip/timer.h"

namespace vboard {

class RgbLed {
public:
  enum Channel { kRed = 0, kGreen = 1, kBlue = 2 };
  static constexpr unsigned kCcpFunction = 7;

  struct Color {
    uint8_t r, g, b;
    bool operator==(const Color &) const = default;
  };

  RgbLed(Gpio &port, Timer &timer0, Timer &timer1) : port_(port), timer0_(timer0), timer1_(timer1) {}

  // The pin of a channel.
  static int pin(Channel c) { return c == kRed ? 1 : c == kGreen ? 3 : 2; }
  // Whether the channel's pin carries its timer's output.
  bool routed(Channel c) const { return port_.routed(pin(c), kCcpFunction); }
  // The fraction of time the channel is lit, 0 to 1.
  double duty(Channel c) const;
  // The colour as seen, 8 bits per channel (duty x 255, rounded).
  Color color() const;

private:
  Gpio &port_;
  Timer &timer0_;
  Timer &timer1_;
};

} // namespace vboard
