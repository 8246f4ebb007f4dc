// The values a scenario file writes as text: durations ("250ms", "1.5s"), colours ("rrggbb"),
// texts with vboard's escapes, and how a time or a colour is shown in a report.
#pragma once

#include "base/escapes.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "board/strip.h"

namespace vboard::scenario {

// A decimal number with a unit: ns, us, ms, s or min ("250ms", "3s", "10us", "1.5 s"). Exact to
// the picosecond; nullopt for anything else (no unit, a sign, an exponent, a fraction finer than a
// picosecond).
std::optional<Picos> parse_duration(std::string_view text);

// Six hexadecimal digits, red, green, blue ("ff8000").
std::optional<Rgb> parse_color(std::string_view text);
std::string color_text(const Rgb &c);

// vboard's --type escapes (base/escapes.h).
using vboard::unescape;
// The reverse for reports: control characters and backslashes as escapes, the rest as it is.
std::string escaped(std::string_view text);

// A time for a report: seconds with three decimals ("1.250 s"), finer spans in ms or us.
std::string time_text(Picos t);

} // namespace vboard::scenario
