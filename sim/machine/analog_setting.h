// A voltage on one of the board's analog inputs, or the chip's temperature, as a user writes it:
// "PE3=1.65", "AIN0=1.65V", "C0-=0.5V", "TEMP=40" (degrees Celsius, "40C" too). The names are
// those Board::set_analog takes, case-blind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vboard {

struct AnalogSetting {
  std::string name;
  double value = 0; // volts, or degrees Celsius for TEMP
};

// Pins take 0 to 3.6 V (above the 3.3 V reference the ADC reads full scale; beyond 3.6 V the
// pin is out of its rating), the temperature -40 to 125 degrees. A refused text leaves in `error`
// what is wrong with it.
std::optional<AnalogSetting> parse_analog_setting(std::string_view text, std::string &error);

} // namespace vboard
