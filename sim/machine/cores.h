// The cores that can run the firmware, made from one table by name. What only one core can do
// (run another image, count instructions, be debugged) is asked here and nowhere else.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "machine/core.h"
#include "machine/native_core.h"

namespace vboard {

class Board;
class EmulatedCore;

// The firmware's host build as the native core runs it: its vector table and reset handler, and a
// reader of one of its statics by symbol name (empty when there is no such static). The program
// that links the host build hands it over (machine/host_image.h); nothing below needs the firmware.
struct HostBuild {
  HostImage image;
  std::function<uint32_t()> (*watch)(std::string_view symbol) = nullptr;
};

// What a run asks of its core.
struct CoreRequest {
  std::string name;                 // one of core_kinds(); empty: the default core
  std::string image_path;           // the image the emulated core runs; empty: the shipped firmware.elf
  bool stats = false;               // instruction counts and the deepest stack at the end
  bool debugger = false;            // a debugger attaches to the processor
  bool fast_forward = true;         // the emulated core's idle fast-forward
  std::function<bool()> stop;       // asked while the image loads: a stop request ends the load
  std::optional<HostBuild> host;    // what the native core runs
};

// A request the core cannot meet (a missing image or no firmware image, an option the core does not
// have); its text is the one-line error.
struct CoreRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CoreKind {
  std::string_view name;
  std::string_view summary; // what it runs, for --help
  bool is_default;
  // The core runs the program's own host build of the firmware, whose statics live in the
  // process: one such core per process, and a run from the image as loaded needs a fresh process.
  bool in_process;
};

// The cores by name, the cheapest first.
const std::vector<CoreKind> &core_kinds();
// The core a request without a name gets.
std::string_view default_core();
// The core of that name; null when there is none.
const CoreKind *find_core(std::string_view name);

// The shipped image: firmware.elf next to the running program, else in the build's bin folder.
std::string shipped_image();

// A core ready to run the firmware from reset on `board`, and what it has to say once the run is
// over.
struct ReadyCore {
  std::unique_ptr<Core> core;
  std::function<std::string()> stats; // the stats report; empty when not asked for
  // The strip brightness the firmware holds (percent), read as a debugger's watch reads it: from
  // memory at the firmware's symbol. Empty when the image has no such symbol.
  std::function<uint32_t()> brightness;
  EmulatedCore *emulated = nullptr;   // set when the core is the emulated one
  EmulatedCore *debuggable = nullptr; // the core a debugger attaches to, when asked for
};

// Makes the core `request` names, on `board`. Throws CoreRefused for a request it cannot meet, and
// ElfImage::Stopped when the stop request ended the image's load.
ReadyCore make_core(Board &board, const CoreRequest &request);

} // namespace vboard
