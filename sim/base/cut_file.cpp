/*
 * Scans a file line by line for the first time at or after `from` and truncates the file there.
 */
#include "base/cut_file.h"

#include <cerrno>
#include <charconv>
#include <optional>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace vboard {

bool cut_file_at(const std::string &path, uint64_t from, std::string_view prefix, std::string &error) {
  // Binary mode keeps the summed line lengths equal to byte offsets in the file.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  uint64_t at = 0;
  std::optional<uint64_t> cut;
  while (std::getline(in, line)) {
    uint64_t t = 0;
    if (line.starts_with(prefix) &&
        std::from_chars(line.data() + prefix.size(), line.data() + line.size(), t).ec == std::errc() &&
        t >= from) {
      cut = at;
      break;
    }
    // Counts the newline getline removed, unless the last line had none.
    at += line.size() + (in.eof() ? 0 : 1);
  }
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  in.close();
  std::error_code ec;
  // Without a match the file stays whole and the call succeeds.
  if (cut) {
    std::filesystem::resize_file(path, *cut, ec);
  }
  if (ec) {
    error = "cannot cut " + path + ": " + ec.message();
    return false;
  }
  return true;
}

} // namespace vboard
