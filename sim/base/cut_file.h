// Cutting a time-ordered text file (a trace, a frames file) back to a time: a run that takes the
// place of another from an earlier time goes on in the files the other wrote.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vboard {

// Cuts `path` off before its first line that starts with `prefix` and a time (a decimal number)
// at or after `from`. Returns false with `error` set when the file cannot be read or cut.
bool cut_file_at(const std::string &path, uint64_t from, std::string_view prefix, std::string &error);

} // namespace vboard
