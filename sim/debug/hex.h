// Hexadecimal text as GDB's remote protocol writes numbers and bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/escapes.h"

namespace vboard::debug {

inline int hex_value(char c) { return hex_digit(c); }

// Bytes as two lower-case digits each.
inline std::string to_hex(const uint8_t *bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 15];
  }
  return s;
}
inline std::string to_hex(std::string_view text) {
  return to_hex(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// `n` bytes of `value`, least significant first (a register's contents).
inline std::string to_hex_le(uint64_t value, unsigned n) {
  uint8_t b[8];
  for (unsigned i = 0; i < n; ++i) {
    b[i] = uint8_t(value >> (8 * i));
  }
  return to_hex(b, n);
}

// Pairs of digits as bytes; nullopt for an odd count or a character that is no digit.
inline std::optional<std::vector<uint8_t>> from_hex(std::string_view s) {
  if (s.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out.push_back(uint8_t(hi * 16 + lo));
  }
  return out;
}

// A number in hexadecimal digits (at most 16 of them); nullopt for anything else.
inline std::optional<uint64_t> parse_hex(std::string_view s) {
  if (s.empty() || s.size() > 16) {
    return std::nullopt;
  }
  uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0) {
      return std::nullopt;
    }
    v = v * 16 + uint64_t(d);
  }
  return v;
}

} // namespace vboard::debug
