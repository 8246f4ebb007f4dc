// The cores vboard can run the firmware on, made from one table by name. What only one core can
// do (run another image, count instructions) is asked here and nowhere else.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "machine/board.h"
#include "machine/core.h"

namespace vboard {
class EmulatedCore;
}

namespace vboard::cli {

// What the command line asks of the core.
struct CoreRequest {
  std::string name;           // one of core_kinds(); empty: the first, the default
  std::string image_path;     // --image: the image to run; empty: the build's firmware.elf
  bool stats = false;         // --stats: instruction counts and the deepest stack at the end
  std::function<bool()> stop; // asked while the image loads: a stop request ends the load
  bool debugger = false;      // --gdb: a debugger attaches to the processor
  std::string coverage_path;  // --coverage: an lcov tracefile of what the firmware ran
  std::string profile_path;   // --profile: the cycles by call stack, as folded stacks
};

// A core ready to run the firmware from reset, and what it has to say once the run is over.
struct ReadyCore {
  std::unique_ptr<Core> core;
  std::function<std::string()> stats; // the --stats report; empty when not asked for
  bool stopped = false;               // no core because a stop request ended the load
  // The strip brightness the firmware holds (percent), read as a debugger's watch reads it: from
  // memory at the firmware's symbol. Empty when the image has no such symbol.
  std::function<uint32_t()> brightness;
  EmulatedCore *debuggable = nullptr; // the core a debugger attaches to, when asked for
  // Writes the coverage and profile files asked for (and prints the profile's table on stderr);
  // false with `error` when a file cannot be written. Empty when none was asked for.
  std::function<bool(std::string &error)> write_analysis;
};

struct CoreKind {
  std::string_view name;
  std::string_view summary; // what it runs, for --help
};

// The cores by name, the default first.
const std::vector<CoreKind> &core_kinds();

// Makes the core `request` names, on `board`. A request it cannot meet (an image that is missing
// or no firmware image, an option the core does not have) gives no core and a one-line `error`.
ReadyCore make_core(Board &board, const CoreRequest &request, std::string &error);

} // namespace vboard::cli
