// Cutting a time-ordered text file (a trace, a frames file) back to a time: a run that takes the
// place of another from an earlier time goes on in the files the other wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vboard {

// Cuts `path` off before its first line whose time (`time_of`, nullopt for a line that has none)
// is at or after `from`. Returns false with `error` set when the file cannot be read or cut.
bool cut_file_at(const std::string &path, uint64_t from,
                 const std::function<std::optional<uint64_t>(std::string_view line)> &time_of,
                 std::string &error);

} // namespace vboard
