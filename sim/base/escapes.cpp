/*
 * Turns typed backslash escapes into the bytes they stand for, in one pass that stops at the first
 * bad escape.
 */
#include "base/escapes.h"

namespace vboard {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::optional<std::string> unescape(std::string_view s, std::string &error) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // Steps onto the character after the backslash, which must exist.
    if (++i == s.size()) {
      error = "a lone backslash ends the text";
      return std::nullopt;
    }
    switch (s[i]) {
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'e':
      out += '\x1b';
      break;
    case '\\':
      out += '\\';
      break;
    case 'x': {
      // A digit past the end reads as -1, so a short escape fails like a bad digit. "\x4a" gives 4
      // * 16 + 10 = 74, the letter J.
      int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        error = "\\x needs two hexadecimal digits";
        return std::nullopt;
      }
      out += char(hi * 16 + lo);
      i += 2;
      break;
    }
    default:
      error = std::string("unknown escape \\") + s[i];
      return std::nullopt;
    }
  }
  return out;
}

} // namespace vboard
