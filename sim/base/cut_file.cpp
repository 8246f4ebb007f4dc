#include "base/cut_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace vboard {

bool cut_file_at(const std::string &path, uint64_t from,
                 const std::function<std::optional<uint64_t>(std::string_view line)> &time_of,
                 std::string &error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  uint64_t at = 0;
  std::optional<uint64_t> cut;
  while (std::getline(in, line)) {
    if (auto t = time_of(line); t && *t >= from) {
      cut = at;
      break;
    }
    at += line.size() + (in.eof() ? 0 : 1);
  }
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  in.close();
  std::error_code ec;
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
