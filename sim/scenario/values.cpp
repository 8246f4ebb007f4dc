/*
 * Converts between the text of a scenario file or report and the values behind it. The parsers
 * return nullopt for text they do not accept and leave the error message to the caller. Durations
 * are worked out in whole picoseconds, without floating point; time_text uses doubles, as it is
 * for display.
 */
#include "scenario/values.h"

#include <cstdio>

namespace vboard::scenario {

namespace {

struct Unit {
  std::string_view name;
  Picos size;
};
constexpr Unit kUnits[] = {{"ns", kNs}, {"us", kUs}, {"ms", kMs}, {"s", kSecond}, {"min", 60 * kSecond}};

// Far beyond any run (vboard caps runs at 1000 days): keeps the arithmetic clear of overflow.
constexpr Picos kLongest = Picos(100000) * 86400 * kSecond;

} // namespace

// Reads digits, an optional fraction, one optional space and a unit that must be all that remains.
// "1.5 s" gives whole 1, frac 5 and scale 10, so 1 s plus 5 * 1 s / 10.
std::optional<Picos> parse_duration(std::string_view text) {
  size_t i = 0;
  Picos whole = 0;
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    whole = whole * 10 + Picos(text[i] - '0');
    // Tested at each digit, so the number cannot grow far past the bound however long the text is.
    if (whole > kLongest) {
      return std::nullopt;
    }
    ++i, ++digits;
  }
  // The fraction as a numerator over a power of ten.
  Picos frac = 0, scale = 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Allows 14 digits after the point; trailing zeros count too.
      if (scale >= Picos(kPsPerSecond) * 60) {
        return std::nullopt; // more digits than any unit has picoseconds
      }
      frac = frac * 10 + Picos(text[i] - '0');
      scale *= 10;
      ++i, ++digits;
    }
  }
  // Digits on either side of the point will do: ".5s" and "5.s" pass, ".s" does not.
  if (digits == 0) {
    return std::nullopt;
  }
  if (i < text.size() && text[i] == ' ') {
    ++i;
  }
  std::string_view unit = text.substr(i);
  for (const Unit &u : kUnits) {
    if (u.name == unit) {
      // A remainder means a part finer than a picosecond. "0.5ns" is 5 * 1000 / 10 = 500 exactly;
      // "0.0001ns" leaves a remainder and is refused.
      if ((frac * u.size) % scale != 0) {
        return std::nullopt;
      }
      Picos t = whole * u.size + frac * u.size / scale;
      if (t > kLongest) {
        return std::nullopt;
      }
      return t;
    }
  }
  return std::nullopt;
}

// Each pair of digits makes one channel: "ff8000" gives 255, 128, 0.
std::optional<Rgb> parse_color(std::string_view text) {
  if (text.size() != 6) {
    return std::nullopt;
  }
  uint8_t v[3];
  for (size_t i = 0; i < 3; ++i) {
    int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    v[i] = uint8_t(hi * 16 + lo);
  }
  return Rgb{v[0], v[1], v[2]};
}

std::string color_text(const Rgb &c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\x1b':
      out += "\\e";
      break;
    case '\\':
      out += "\\\\";
      break;
    default:
      // The casts matter where char is signed: a byte from 0x80 up would be negative and print as
      // more than two digits.
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
        out += buf;
      } else {
        out += c;
      }
    }
  }
  return out;
}

// Zero is shown as "0.000 s", not in the finest unit; 500 ns is shown as "0.500 us".
std::string time_text(Picos t) {
  char buf[48];
  if (t != 0 && t < kMs) {
    std::snprintf(buf, sizeof buf, "%.3f us", double(t) / double(kUs));
  } else if (t != 0 && t < kSecond) {
    std::snprintf(buf, sizeof buf, "%.3f ms", double(t) / double(kMs));
  } else {
    std::snprintf(buf, sizeof buf, "%.3f s", double(t) / double(kSecond));
  }
  return buf;
}

} // namespace vboard::scenario
