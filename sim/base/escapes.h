// vboard's escapes for text typed on the console, on the command line and in scenario files:
// \r \n \t \e (escape) \\ and \xHH (any byte).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vboard {

// The value of a hexadecimal digit (either case), or -1 for any other character.
int hex_digit(char c);

// The text with its escapes replaced. On a bad escape, nullopt with `error` saying what is wrong.
std::optional<std::string> unescape(std::string_view text, std::string &error);

} // namespace vboard
