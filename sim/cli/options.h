// The vboard command's options.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/buttons.h"
#include "board/strip.h"
#include "base/scheduler.h"

namespace vboard::cli {

struct Press {
  Buttons::Button button;
  Picos at;
  Picos duration;
};

struct Typing {
  std::string text;
  Picos at;
};

// Which core runs the firmware: the shipped image on the emulated Cortex-M4F, or the host build.
enum class CoreKind { kEmulated, kNative };

struct Options {
  std::optional<Picos> seconds; // virtual time to run, then exit
  bool headless = false;
  std::string vcd_path;
  std::string frames_path;
  std::vector<Press> presses;
  std::vector<Typing> typing;
  Strip::Part part = Strip::Part::kWs2812;
  CoreKind core = CoreKind::kEmulated;
  std::string image_path; // the image the emulated core runs; empty: firmware.elf of the build
  bool stats = false;     // instruction counts and the deepest stack, at the end (emulated core)
  bool help = false;
};

// Parses the arguments after the program name. On bad input returns nullopt with a one-line
// `error`.
std::optional<Options> parse_options(const std::vector<std::string_view> &args, std::string &error);

// The --help text.
std::string usage();

// Parsers of the option values: a time in seconds (a plain decimal number, not negative),
// "left|right@T[+D]", "TEXT@T" with the escapes \n \r \t \e \\ \xHH in TEXT.
std::optional<Picos> parse_seconds(std::string_view text);
std::optional<Press> parse_press(std::string_view text, std::string &error);
std::optional<Typing> parse_typing(std::string_view text, std::string &error);

} // namespace vboard::cli
