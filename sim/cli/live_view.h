// The live terminal view of the virtual board: the 15 strip LEDs and the board LED in true colour,
// the buttons, the console's output below; keys press the buttons and type on the console.
// While it exists the terminal is in raw mode on the alternate screen; it is restored when the
// view goes away (also when a signal or an exception ends the run).
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <string>

#include "base/scheduler.h"
#include "machine/rig.h"
#include "machine/rig_holder.h"

namespace vboard::cli {

class LiveView {
public:
  // What the view shows: the board as the rig shows it, and the debug port's state.
  struct Snapshot : Rig::View {
    std::string debugger; // where the processor is halted, if it is
    std::string places;   // where the console, the web view and the debug port listen
  };

  // Takes over the terminal (stdin and stdout); the keys go to the controls of the holder's rig.
  explicit LiveView(RigHolder &holder);
  ~LiveView();
  LiveView(const LiveView &) = delete;
  LiveView &operator=(const LiveView &) = delete;

  // A byte the console sent: shown in the console pane as a terminal would.
  void console_byte(uint8_t c);
  // The console pane shows `history` alone (the console's output of a rig put in place of the
  // run's).
  void console_restart(const std::string &history);
  // Waits up to `wait` for keys and acts on them. Returns false once the user asked to quit.
  bool poll(std::chrono::milliseconds wait);
  // Whether the user quit with Ctrl-C (rather than q): the run then ends as one cut short by SIGINT.
  bool interrupted() const { return interrupted_; }
  void render(const Snapshot &s);
  // Restores the terminal now (idempotent; the destructor calls it).
  void restore();

private:
  void handle(const std::string &bytes);

  RigHolder &holder_;
  bool active_ = false;
  bool quit_ = false;
  bool interrupted_ = false;
  std::string pending_escape_;
  // Console pane: finished lines and the line being written, with the cursor column.
  std::deque<std::string> lines_;
  std::string line_;
  size_t column_ = 0;
};

// Restores the terminal from a signal handler if a view is active (async-signal-safe).
void restore_terminal_after_signal();

} // namespace vboard::cli
