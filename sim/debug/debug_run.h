// A run of the board under the debug port (vboard --gdb): the board runs as it would without it
// until a debugger attaches (its first packet), interrupts, or the processor reaches a breakpoint, a
// watchpoint, the end of a step or a fault (while a debugger is attached, as a probe's vector catch);
// then the processor is halted and virtual time stands still while the
// debugger is served, until it lets the processor go on, steps it, detaches (the board runs on),
// kills the run, or goes away (as a detach). A halted run goes on as if it had never stopped.
//
// Going back (GDB's reverse-stepi, reverse-continue and the commands built on them): the run's
// history (machine/history.h) is made again by replays from power-on, and the run made again to
// the point GDB goes back to takes the live run's place (RigHolder): the run goes on from there,
// the views and the outputs with it. A watchpoint's stop is shown at its accessing instruction
// (the core stops a few instructions later, at the next block start; the run made again to the
// instruction takes its place).
//
// While the processor runs, the port is looked at from the core's hook (poll()), at most once per
// millisecond of wall time (the emulated core runs far faster than real time: a system call per
// hook would cost it); while it is halted, the run waits on the port and keeps the rest of
// the session alive (the live view, signals) through the idle hook.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/scheduler.h"
#include "debug/gdb_commands.h"
#include "debug/gdb_server.h"
#include "debug/gdb_target.h"
#include "machine/history.h"

namespace vboard {
class Board;
class EmulatedCore;
class Rig;
class RigHolder;
} // namespace vboard

namespace vboard::debug {

class DebugRun {
public:
  // The debuggable core of the holder's rig, and of every rig put in its place (the debugger's
  // points go over to it; the processor stays halted if it was). `wait`: the processor stays halted at the reset vector until a
  // debugger lets it go. `idle` is called about every 20 ms while the processor is halted and
  // returns false to end the run; the wall time of a halt is not caught up by the rig's pace.
  // `exit_status` gives the status vboard will exit with, as far as the run tells it, for the
  // debugger that waits when the run ends.
  DebugRun(RigHolder &holder, std::unique_ptr<GdbServer> server, bool wait, std::function<bool()> idle,
           std::function<int()> exit_status = {});
  ~DebugRun();
  DebugRun(const DebugRun &) = delete;
  DebugRun &operator=(const DebugRun &) = delete;

  // Runs for `span` of virtual time (a debugger's halts not counted); returns at its end, when the
  // debugger kills the run, when the session stops it (the core's stop() from elsewhere, or
  // the idle hook), or when another rig is to take the rig's place (RigHolder::pending(): the
  // driver settles it and calls run() again for the rest).
  void run(Picos span);
  // From the core's hook while the processor runs.
  void poll();
  // For the live view: whether the processor is halted, and where.
  bool halted() const { return halted_; }
  std::string status() const;

private:
  // Why a halt was asked for from the hook.
  enum class Ask { kNone, kAttach, kInterrupt, kDetach };

  void go_on(Picos left);
  void after_run(Picos end);
  void serve();
  void handle(const GdbServer::Event &e);
  void answer(const std::string &packet);
  void halt(const StopReason &why, bool tell);
  void detach();
  void rebind(Rig &rig);
  // Going back: the run made again to an earlier point takes the live run's place.
  void reverse(bool to_stop);
  bool history_ready(std::string &error);
  bool go_back_to(const RunPoint &p, const StopReason &why, std::string &error);
  StopReason stop_reason(const EmulatedCore::DebugStop &d);
  bool refine_watch_stop(const StopReason &why);

  RigHolder &holder_;
  size_t follower_ = 0;
  Board *board_;
  EmulatedCore *core_;
  std::unique_ptr<GdbServer> server_;
  GdbTarget target_;
  GdbCommands commands_;
  std::function<bool()> idle_;
  std::function<int()> exit_status_;
  bool halted_ = false;
  bool attached_ = false;
  bool waiting_ = false; // the debugger waits for a stop reply
  bool ended_ = false;
  Ask ask_ = Ask::kNone;
  std::chrono::steady_clock::time_point next_poll_;
  GdbCommands::Go go_ = GdbCommands::Go::kContinue;
  uint32_t range_start_ = 0, range_end_ = 0;
  std::vector<GdbServer::Event> queued_; // packets that came while the processor ran
  // The stop to tell once another rig took the place of this one (its registers), and the present
  // whose replay was seen to come to the live run's state.
  std::optional<StopReason> stop_after_swap_;
  std::optional<RunPoint> checked_;
};

} // namespace vboard::debug
