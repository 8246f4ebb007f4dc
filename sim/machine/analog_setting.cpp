/*
 * Turns one NAME=VALUE text into a checked name and number. parse_analog_setting() splits at the
 * first '=', drops an optional unit letter, checks the name against the board, then has number()
 * read the rest and tests its range. Nothing is applied to the board here, and error is written
 * only on refusal.
 */
#include "machine/analog_setting.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "machine/board.h"

namespace vboard {

namespace {
constexpr double kMaxPinVolts = 3.6, kMinCelsius = -40, kMaxCelsius = 125;

bool is_temperature(std::string_view name) {
  return name.size() == 4 && std::toupper(static_cast<unsigned char>(name[0])) == 'T' &&
         std::toupper(static_cast<unsigned char>(name[1])) == 'E' &&
         std::toupper(static_cast<unsigned char>(name[2])) == 'M' &&
         std::toupper(static_cast<unsigned char>(name[3])) == 'P';
}

// A plain decimal number (an optional minus, digits with at most one point), nothing else.
std::optional<double> number(std::string_view text) {
  // A lone "-" or "." gets through the loop but has no digit, so it is refused below; "-.5" and
  // "3." pass.
  size_t i = text.empty() || text[0] != '-' ? 0 : 1;
  bool digit = false, point = false;
  for (size_t j = i; j < text.size(); ++j) {
    if (std::isdigit(static_cast<unsigned char>(text[j]))) {
      digit = true;
    } else if (text[j] == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) {
    return std::nullopt;
  }
  // strtod needs a terminated string, which a view does not promise. The loop has already kept out
  // the exponents, hex and "inf" it would accept.
  return std::strtod(std::string(text).c_str(), nullptr);
}
} // namespace

std::optional<AnalogSetting> parse_analog_setting(std::string_view text, std::string &error) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    error = "expected INPUT=VOLTS (a pin such as PE3, AIN0-11, C0+, C0-, C1+, C1-) or TEMP=CELSIUS, got '" +
            std::string(text) + "'";
    return std::nullopt;
  }
  AnalogSetting s{std::string(text.substr(0, eq)), 0};
  std::string_view v = text.substr(eq + 1);
  bool temp = is_temperature(s.name);
  char unit = temp ? 'C' : 'V';
  // One letter of the matching unit goes, in either case: "1.65v" becomes "1.65", while "40V" for
  // TEMP keeps its V and number() refuses it.
  if (!v.empty() && std::toupper(static_cast<unsigned char>(v.back())) == unit) {
    v.remove_suffix(1);
  }
  if (!temp && !Board::analog_known(s.name)) {
    error = "'" + s.name +
            "' has no analog function (the ADC inputs PE0-PE5, PD0-PD3, PB4, PB5 or AIN0-11, the "
            "comparator inputs PC4-PC7 or C0+, C0-, C1+, C1-, and TEMP)";
    return std::nullopt;
  }
  auto n = number(v);
  double lo = temp ? kMinCelsius : 0.0, hi = temp ? kMaxCelsius : kMaxPinVolts;
  if (!n || *n < lo || *n > hi || !std::isfinite(*n)) {
    error = temp ? "TEMP takes -40 to 125 degrees Celsius, got '" + std::string(v) + "'"
                 : "'" + s.name + "' takes 0 to 3.6 volts, got '" + std::string(v) + "'";
    return std::nullopt;
  }
  s.value = *n;
  return s;
}

} // namespace vboard
