// One run of the firmware on the virtual board as the options ask: the core, the trace and frame
// files, the scripted presses and typing, and either the live view, paced to the wall clock, or
// the console's output on stdout.
#pragma once

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>

#include "base/scheduler.h"
#include "cli/analysis_output.h"
#include "cli/console_port.h"
#include "cli/flash_file.h"
#include "cli/frames_file.h"
#include "cli/live_view.h"
#include "cli/options.h"
#include "cli/output_file.h"
#include "debug/debug_run.h"
#include "machine/rig.h"
#include "machine/rig_holder.h"
#include "machine/snapshot.h"
#include "web/web_view.h"

namespace vboard::cli {

// Prints `message` as vboard's one-line error on stderr and returns `status`.
int fail(std::string_view message, int status);

// Lets SIGINT, SIGTERM, SIGHUP and a closed pipe on stdout end the run at the core's next clean
// stop, with the files completed.
void catch_stop_signals();

class Session {
public:
  explicit Session(const Options &options) : opts_(options) {}

  // Runs to the end and returns the exit status: 0; 1 if the firmware faulted or the run failed; 2
  // for a bad value or a file that cannot be written. Errors are printed.
  int run();

private:
  int prepare();
  int start_from_snapshot();
  int restore_loaded();
  void save_at_time();
  void announce(const char *what, const char *label, const std::string &where);
  bool start_probes(Board &board, std::string &error);
  bool start_pins(std::string &error);
  bool start_itm(std::string &error);
  bool open_results(std::string &error);
  int run_core();
  int finish(int status);
  // Called by the core at every event: stop requests, pacing, the live view.
  void on_hook();
  void pace();
  void stop();
  // Redraws the live view when due and reads its keys, waiting up to `wait` for them; false once
  // the user asked to quit.
  bool view_turn(std::chrono::milliseconds wait);
  // The web view: what its page asks of the run, and the run held still while paused.
  bool start_web_view(std::string &error);
  void idle_while_paused();
  LiveView::Snapshot snapshot() const;
  void start_live_view();
  // The listeners the run's outputs take on the board: frames, console, ITM.
  void listen(Board &board);
  void itm_write(int port, uint32_t value, unsigned size);
  // The run goes on with `now` in place of `old` (a restore, a replay): the outputs follow it.
  void take_up(Rig &now, Rig &old);
  Rig &rig() { return holder_->rig(); }
  const Rig &rig() const { return holder_->rig(); }
  bool start_debugger(std::string &error);
  bool idle_halted();

  const Options &opts_;
  std::unique_ptr<RigHolder> holder_;
  Board *board_ = nullptr; // the rig's in place
  FramesFile frames_;
  OutputFile vcd_file_, frames_file_;
  FlashFile flash_file_;
  std::FILE *itm_out_ = nullptr; // owned unless stderr
  bool itm_line_open_ = false;   // port 0's text has an unfinished line
  AnalysisOutput analysis_;
  std::unique_ptr<LiveView> view_;
  std::unique_ptr<ConsolePort> console_port_;
  std::unique_ptr<web::WebView> web_;
  std::unique_ptr<debug::DebugRun> debugger_;
  std::chrono::steady_clock::time_point last_redraw_;
  Picos next_pace_ = 0;
  bool stopping_ = false;
  OutputFile save_file_; // --save-at's snapshot, written beside its target
  std::string save_error_;
  std::string swap_error_; // an output that could not follow a rig put in place of another
  std::optional<Snapshot> loaded_; // --load's snapshot, checked, to be restored
  std::string places_; // where the console, the web view and the debug port listen, for the live view
};

} // namespace vboard::cli
