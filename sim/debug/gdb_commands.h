// GDB's remote protocol, packet by packet, as GDB 13 uses it with a Cortex-M4F in all-stop mode
// (and going back: bs, bc):
// what each packet asks of the target and the reply to it, and the stop replies. One thread (1);
// packets it does not know get the empty reply, malformed ones an error ("E01"), a memory access
// that cannot be done "E02", a point that cannot be set "E03".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "debug/gdb_target.h"
#include "debug/monitor.h"

namespace vboard::debug {

// Why the processor stopped, for the stop reply.
struct StopReason {
  enum class Kind {
    kTrap,      // a step ended, or the debugger attached (SIGTRAP)
    kInterrupt, // the debugger's interrupt (SIGINT)
    kFault,     // the firmware ran into a fault: SIGBUS for a bus error, SIGILL for an instruction
                // the processor refused, SIGSEGV for the others
    kBreakpoint,
    kWatchpoint,
    kExited, // the run is over: "W" with vboard's exit status, "X" with the signal that ended it
    kHistoryBegin, // going back, the processor came to the start of the run's history (power-on)
  };
  Kind kind = Kind::kTrap;
  uint32_t addr = 0; // the breakpoint, or the watched data address
  emulated::Access access = emulated::Access::kWrite;
  FaultKind fault = FaultKind::kBus;
  int status = 0; // kExited: vboard's exit status (128 + N: ended by signal N)
};

class GdbCommands {
public:
  explicit GdbCommands(GdbTarget &target) : target_(target), monitor_(target) {}

  // What to do after a packet.
  enum class Go {
    kNone,      // the processor stays halted
    kContinue,  // runs until it stops
    kStep,      // one instruction
    kRangeStep, // instructions while the PC stays within [range_start, range_end)
    kReverseStep,     // back to the point before this one (reverse-stepi)
    kReverseContinue, // back to the last breakpoint or watchpoint stop, or to power-on
    kDetach,    // the debugger leaves; the board runs on
    kKill,      // the run ends
  };
  struct Answer {
    std::vector<std::string> output;  // packets before the reply (monitor output)
    std::optional<std::string> reply; // none: the reply is the stop reply, once the processor stops
    Go go = Go::kNone;
    uint32_t range_start = 0, range_end = 0;
    bool no_ack = false; // acknowledgements end after this reply
  };
  Answer handle(std::string_view packet);

  // The stop reply, which `?` repeats until the next stop.
  std::string stop_reply(const StopReason &why);

private:
  Answer query(std::string_view packet);
  Answer vpacket(std::string_view packet);
  std::string read_registers();
  std::string write_registers(std::string_view hex);
  std::string read_memory(std::string_view args);
  std::string write_memory(std::string_view args, bool binary);
  std::string point(std::string_view args, bool insert);
  std::string xfer(std::string_view annex_args, const std::string &object);
  Answer resume(char action, std::string_view args);

  GdbTarget &target_;
  Monitor monitor_;
  std::string last_stop_ = "S05";
};

} // namespace vboard::debug
