// Reads a scenario file (YAML) into a Scenario. Anything it cannot take (a YAML error, an unknown
// step, key, button, colour, duration or line) is a FileError naming the place in the file.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "scenario/scenario.h"

namespace vboard::scenario {

class FileError : public std::runtime_error {
public:
  FileError(const std::string &path, Mark mark, const std::string &message);
  const std::string &path() const { return path_; }
  Mark mark() const { return mark_; }
  // Without the place: what is wrong.
  const std::string &message() const { return message_; }

private:
  std::string path_;
  Mark mark_;
  std::string message_;
};

// The lines expect-pin may name (the nets and the board's probes), each with the probe name the
// board knows it by.
using LineNames = std::map<std::string, std::string>;

// What a file may hold: its size, how deep its collections nest, its steps, one text's length.
inline constexpr size_t kMaxFileSize = size_t(1) << 20;
inline constexpr size_t kMaxNesting = 32;
inline constexpr size_t kMaxSteps = 10000;
inline constexpr size_t kMaxText = 65536;

// A regular file of at most kMaxFileSize bytes, holding one YAML document.
Scenario parse_file(const std::string &path, const LineNames &lines);
// The same from text (`path` only names it in errors).
Scenario parse_text(const std::string &text, const std::string &path, const LineNames &lines);

} // namespace vboard::scenario
