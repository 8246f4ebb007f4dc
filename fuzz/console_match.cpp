// Fuzz target: wait-console's matching as the console's output grows, against a fresh match of the
// whole output at each size; and the servers' guess whether a connection's first bytes are an HTTP
// request, the same however the bytes are cut.
//
// Input: a flags byte (bit 0: a regex; the other bits: the size of the pieces the output comes
// in), the pattern, a 0 byte, then the output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/listener.h"
#include "scenario/console_match.h"

using vboard::scenario::ConsoleMatch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) {
    return 0;
  }
  bool regex = (data[0] & 1) != 0;
  size_t piece = 1 + (data[0] >> 1);
  std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
  size_t zero = rest.find('\0');
  if (zero == std::string_view::npos) {
    return 0;
  }
  std::string pattern(rest.substr(0, zero));
  std::string_view output = rest.substr(zero + 1);

  std::string error;
  auto grown = ConsoleMatch::make(pattern, regex, error);
  if (!grown) {
    if (error.empty()) {
      std::abort();
    }
  } else {
    for (size_t n = 0;; n = std::min(output.size(), n + piece)) {
      auto fresh = ConsoleMatch::make(pattern, regex, error);
      auto a = grown->find(output.substr(0, n), 0), b = fresh->find(output.substr(0, n), 0);
      if (a != b || (a && *a > n)) {
        std::abort();
      }
      if (a || n == output.size()) {
        break;
      }
    }
  }

  vboard::FirstBytes whole, cut;
  auto g = whole.feed(output);
  vboard::HttpGuess h = vboard::HttpGuess::kMaybe;
  for (size_t at = 0; at < output.size() && h == vboard::HttpGuess::kMaybe; at += piece) {
    h = cut.feed(output.substr(at, piece));
  }
  if (!output.empty() && g != h) {
    std::abort();
  }
  return 0;
}
