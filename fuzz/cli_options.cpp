// Fuzz target: vboard's command line. The input is split at NUL bytes into arguments; the parser
// either refuses them with a one-line message or gives options whose values are in range. The
// value parsers (times, presses, typing with escapes) also get the whole input as one value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"

namespace {

using namespace vboard::cli;
using vboard::kSecond;
using vboard::Picos;

constexpr Picos kLimit = Picos(1000 * 86400) * kSecond;

void check_time(Picos t) {
  if (t > kLimit) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view input(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      args.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string error;
  auto opts = parse_options(args, error);
  if (!opts) {
    // Refused: one line that says why.
    if (error.empty() || error.find('\n') != std::string::npos) {
      std::abort();
    }
  } else {
    if (opts->seconds && (*opts->seconds == 0 || *opts->seconds > kLimit)) {
      std::abort();
    }
    for (const Press &p : opts->presses) {
      check_time(p.at);
      if (p.duration == 0) {
        std::abort();
      }
    }
    for (const Typing &t : opts->typing) {
      check_time(t.at);
    }
  }
  if (auto s = parse_seconds(input)) {
    check_time(*s);
  }
  std::string wrong;
  if (auto p = parse_press(input, wrong)) {
    check_time(p->at);
  }
  if (auto t = parse_typing(input, wrong)) {
    check_time(t->at);
    if (t->text.size() > input.size()) {
      std::abort(); // escapes only ever shorten the text
    }
  }
  return 0;
}
