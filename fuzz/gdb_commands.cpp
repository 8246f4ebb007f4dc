// Fuzz target: the debug port's commands on a halted emulated core with the shipped image, one
// packet after another, as a debugger would send them after attaching. Whatever the packets ask
// (addresses, lengths, registers, points, flash), each gets a reply or a stop to wait for, and
// nothing crashes or reads outside what the core maps. Resuming is not carried out: the core
// stays halted, as it is while the debugger is served.
//
// Input: packets separated by '\n' (bytes taken as they are, escapes included).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "debug/gdb_commands.h"
#include "debug/gdb_target.h"
#include "machine/board.h"
#include "machine/emulated/emulated_core.h"

namespace {

struct Target {
  vboard::Board board;
  vboard::EmulatedCore core{board};
  vboard::debug::GdbTarget target{board, core};
  Target() { core.load(LEDLIGHT_BIN_DIR "/firmware.elf"); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static auto t = std::make_unique<Target>();
  t->target.remove_all_points();
  t->target.reset();
  vboard::debug::GdbCommands commands(t->target);
  std::string_view in(reinterpret_cast<const char *>(data), size);
  for (size_t at = 0; at <= in.size();) {
    size_t end = in.find('\n', at);
    end = end == std::string_view::npos ? in.size() : end;
    auto a = commands.handle(in.substr(at, end - at));
    if (a.reply && a.reply->size() > 2 * 0x4000) {
      std::abort(); // a reply longer than the packet size told in qSupported
    }
    if (!a.reply && a.go == vboard::debug::GdbCommands::Go::kNone) {
      std::abort(); // neither a reply nor a stop to wait for
    }
    at = end + 1;
  }
  return 0;
}
