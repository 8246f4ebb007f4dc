// Fuzz target: the scenario reader on any text. A file is either refused with its position and a
// message, or read into steps; nothing else may come out of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "scenario/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const vboard::scenario::LineNames kLines = {
      {"strip_data", "pb7"}, {"pb4", "pb4"}, {"ssi2_irq", "ssi2_irq"}};
  std::string text(reinterpret_cast<const char *>(data), size);
  try {
    auto s = vboard::scenario::parse_text(text, "fuzz.yaml", kLines);
    (void)s;
  } catch (const vboard::scenario::FileError &e) {
    if (e.message().empty()) {
      std::abort();
    }
  }
  return 0;
}
