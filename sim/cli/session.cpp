#include "cli/session.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "machine/emulated/elf_image.h"
#include "machine/snapshot.h"

namespace vboard::cli {

namespace {

// A run that is never asked to stop on its own: 1000 days of virtual time.
constexpr Picos kForever = Picos(1000 * 86400) * kSecond;
// Live view: redraws per wall second, and how often (in virtual time) the run checks its pace.
constexpr auto kRedraw = std::chrono::milliseconds(33);
constexpr Picos kPaceStep = 1 * kMs;

// The stop signal that arrived, 0 for none. Set in a signal handler and read by the core's hook,
// which may run on the native core's foreground thread.
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// An error about a temporary result file, about its target instead.
std::string named(std::string error, const std::string &temp, const std::string &target) {
  if (auto at = error.find(temp); !temp.empty() && at != std::string::npos) {
    error.replace(at, temp.size(), target);
  }
  return error;
}

// A virtual time in seconds, for messages ("4.25").
std::string seconds_text(Picos t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", double(t) / double(kSecond));
  return buf;
}

bool is_stop_signal(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGPIPE; }

// Stop signals end the run at the next clean stop; the others are crashes, which must not leave
// the terminal in raw mode.
void on_signal(int sig) {
  if (is_stop_signal(sig)) {
    g_stop_signal = sig;
    return;
  }
  restore_terminal_after_signal();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

} // namespace

int fail(std::string_view message, int status) {
  std::fprintf(stderr, "vboard: %.*s\n", int(message.size()), message.data());
  return status;
}

void catch_stop_signals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    std::signal(sig, on_signal);
  }
}

int Session::run() {
  if (int status = prepare(); status >= 0) {
    return status;
  }
  return finish(run_core());
}

// The core, the tools around the run and its result files, in the order that reports an error
// before anything is written or the live view takes the screen (an error shown on it would vanish
// with it). Returns the exit status of a run that cannot start, or -1.
int Session::prepare() {
  std::string error;
  CoreRequest request = opts_.core;
  request.stop = [] { return g_stop_signal != 0; };
  try {
    holder_ = std::make_unique<RigHolder>(std::make_unique<Rig>(request));
  } catch (const ElfImage::Stopped &) {
    return 128 + g_stop_signal; // asked to stop while the image loaded: nothing was run or written
  } catch (const CoreRefused &e) {
    return fail(e.what(), 2);
  }
  board_ = &rig().board();
  board_->strip.set_part(opts_.part);
  // A rig put in place of this one (the web view's restore, the debugger's load or replay): the
  // trace follows its run from power-on, so that it can go on in the same file from its time.
  holder_->follow({[this](Rig &fresh) {
                     if (board_->trace.recording()) {
                       std::string ignored; // the same signals as this rig's, which were all found
                       start_probes(fresh.board(), ignored);
                       fresh.board().trace.hold();
                     }
                   },
                   [this](Rig &now, Rig &old) { take_up(now, old); }});
  if (!opts_.flash_file_path.empty()) {
    holder_->refuse_restores("the run was started with --flash-file, whose contents a snapshot does not hold");
  } else if (opts_.console_uart != 0 || opts_.console_baud != 0) {
    holder_->refuse_restores(
        "the run was started with --console-uart or --console-baud; a snapshot holds runs with the console on "
        "UART0 at the UART's own rate only");
  }
  if (int status = start_from_snapshot(); status >= 0) {
    return status;
  }
  if (!analysis_.start(*holder_, opts_.coverage_path, opts_.profile_path, error)) {
    return fail(error, 2);
  }
  if (!opts_.gdb.empty() && !start_debugger(error)) {
    return fail(error, 2);
  }
  if (opts_.gdb_wait && opts_.gdb.empty()) {
    return fail("--gdb-wait: the processor waits for the debugger of --gdb [HOST:]PORT", 2);
  }
  if (!opts_.web_allow_hosts.empty() && opts_.web.empty()) {
    return fail("--web-allow-host: a name for the web view of --web [HOST:]PORT", 2);
  }
  board_->attach_console(opts_.console_uart, opts_.console_baud);
  if (!start_probes(*board_, error)) {
    return fail(error, 2);
  }
  if (opts_.console != "stdio") {
    console_port_ = ConsolePort::open(opts_.console, error);
    if (!console_port_) {
      return fail(error, 2);
    }
    announce("console", "console", console_port_->where());
  }
  if (!opts_.web.empty() && !start_web_view(error)) {
    return fail(error, 2);
  }
  if (!open_results(error)) {
    return fail(error, 2);
  }
  if (int status = restore_loaded(); status >= 0) {
    return status;
  }
  if (!start_pins(error)) {
    return fail(error, 2);
  }
  if (!opts_.flash_file_path.empty() && !flash_file_.load(opts_.flash_file_path, *board_, error)) {
    return fail(error, 2);
  }
  if (!start_itm(error)) {
    return fail(error, 2);
  }
  for (const Press &p : opts_.presses) {
    rig().press_at(p.button, p.at, p.duration);
  }
  for (const Typing &t : opts_.typing) {
    rig().type(t.text, t.at);
  }
  for (const AnalogAt &a : opts_.analog) {
    rig().set_analog(a.setting, a.at);
  }
  if (opts_.save_at && !save_file_.create(opts_.save_path, error)) {
    return fail("--save-at: " + error, 2);
  }

  bool live = !opts_.headless && isatty(STDOUT_FILENO) && isatty(STDIN_FILENO);
  // Without an end time the run keeps pace with the wall clock; a headless run with one goes as
  // fast as it can.
  rig().set_mode(live || !opts_.seconds ? Rig::Mode::kRealTime : Rig::Mode::kFast);
  if (live) {
    start_live_view();
  }
  listen(*board_);
  return -1;
}

// --load: the run made again from power-on to the snapshot's time and checked against it, before
// any output is attached, so that a refused snapshot leaves nothing run or written. --save-at and
// --load need the emulated core. Returns the exit status of a run that cannot start, or -1.
int Session::start_from_snapshot() {
  if ((opts_.save_at || !opts_.load_path.empty()) && rig().emulated() == nullptr) {
    return fail(std::string(opts_.save_at ? "--save-at: " : "--load: ") + kSnapshotNeedsEmulated, 2);
  }
  if ((opts_.save_at || !opts_.load_path.empty()) && !opts_.flash_file_path.empty()) {
    // The file's contents reach the board outside the rig's inputs: a run made again would miss them.
    return fail(std::string(opts_.save_at ? "--save-at" : "--load") +
                    " and --flash-file: a snapshot does not hold the flash file's contents",
                2);
  }
  if ((opts_.save_at || !opts_.load_path.empty()) && (opts_.console_uart != 0 || opts_.console_baud != 0)) {
    // The console's wiring shapes the run but is not among the settings a snapshot holds.
    return fail(std::string(opts_.save_at ? "--save-at" : "--load") +
                    ": a snapshot holds runs with the console on UART0 at the UART's own rate only",
                2);
  }
  if (opts_.load_path.empty()) {
    return -1;
  }
  std::string error;
  auto snapshot = load_snapshot(opts_.load_path, error);
  if (!snapshot) {
    return fail("--load: " + error, 2);
  }
  if (opts_.part_given && Strip::part_name(opts_.part) != snapshot->part) {
    return fail("--load: the snapshot was made with --part " + snapshot->part, 2);
  }
  // The earliest time each option gives, against the snapshot's.
  std::vector<std::pair<const char *, Picos>> times;
  if (opts_.save_at) {
    times.emplace_back("--save-at", *opts_.save_at);
  }
  for (const Press &p : opts_.presses) {
    times.emplace_back("--press", p.at);
  }
  for (const Typing &t : opts_.typing) {
    times.emplace_back("--type", t.at);
  }
  for (const PinSetting &p : opts_.pins) {
    times.emplace_back("--pin", p.at);
  }
  for (const AnalogAt &a : opts_.analog) {
    times.emplace_back("--analog", a.at);
  }
  std::string at = " (";
  at += seconds_text(snapshot->at);
  at += " s)";
  if (opts_.seconds && *opts_.seconds <= snapshot->at) {
    return fail("--seconds: the run ends at or before the snapshot's time" + at, 2);
  }
  for (const auto &[option, t] : times) {
    if (t < snapshot->at) {
      return fail(std::string(option) + ": the time is before the snapshot's" + at, 2);
    }
  }
  loaded_ = std::move(snapshot);
  return -1;
}

// The run made again to the loaded snapshot, once the trace records (from the snapshot's time on)
// and before anything else is attached: frames and console output start from there.
int Session::restore_loaded() {
  std::string error;
  if (loaded_ && !restore_snapshot(rig(), *loaded_, error)) {
    return fail("--load: " + opts_.load_path + ": " + error, 2);
  }
  return -1;
}

// Where a tool listens: on stderr at once, and on the live view's status line for the whole run.
// The status line is short, to fit the view's width beside the others.
void Session::announce(const char *what, const char *label, const std::string &where) {
  std::fprintf(stderr, "vboard: %s on %s\n", what, where.c_str());
  places_ += places_.empty() ? "" : "   ";
  places_ += std::string(label) + " " + where;
}

// ITM's stimulus ports to the --itm file: port 0 as text, the others a line each.
bool Session::start_itm(std::string &error) {
  if (opts_.itm_path.empty()) {
    return true;
  }
  bool live = !opts_.headless && isatty(STDOUT_FILENO) && isatty(STDIN_FILENO);
  if (opts_.itm_path == "-" && live && isatty(STDERR_FILENO)) {
    error = "--itm -: stderr is the live view's terminal; give a file (or run --headless)";
    return false;
  }
  itm_out_ = opts_.itm_path == "-" ? stderr : std::fopen(opts_.itm_path.c_str(), "w");
  if (itm_out_ == nullptr) {
    error = "--itm: cannot write " + opts_.itm_path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void Session::itm_write(int port, uint32_t value, unsigned size) {
  if (port == 0) {
    for (unsigned i = 0; i < size; ++i) {
      auto c = char(value >> (8 * i));
      std::fputc(c, itm_out_);
      itm_line_open_ = c != '\n';
      if (c == '\n') {
        std::fflush(itm_out_);
      }
    }
    return;
  }
  std::fprintf(itm_out_, "%sitm %d: 0x%0*X\n", itm_line_open_ ? "\n" : "", port, int(2 * size), value);
  itm_line_open_ = false;
  std::fflush(itm_out_);
}

// The default signals and the --probe ones in the trace.
bool Session::start_probes(Board &board, std::string &error) {
  if (!opts_.probes.empty() && opts_.vcd_path.empty()) {
    error = "--probe records into the trace: it needs --vcd FILE";
    return false;
  }
  if (!opts_.vcd_path.empty()) {
    board.probe_defaults();
  }
  for (const std::string &name : opts_.probes) {
    if (!board.probe(name)) {
      std::string names;
      for (const std::string &n : board.probe_names()) {
        names += names.empty() ? "" : ", ";
        names += n;
      }
      error = "--probe: no signal '" + name;
      error += "' on the board (" + names + ")";
      return false;
    }
  }
  return true;
}

// The trace and frames files, written beside their targets; they take their names when the run is
// over.
bool Session::open_results(std::string &error) {
  if (!opts_.vcd_path.empty() && !opts_.frames_path.empty() && same_file(opts_.vcd_path, opts_.frames_path)) {
    error = "--vcd and --frames name the same file: " + opts_.frames_path;
    return false;
  }
  if (!opts_.vcd_path.empty() &&
      (!vcd_file_.create(opts_.vcd_path, error) ||
       !board_->trace.start(vcd_file_.temp_path(), error, loaded_ ? loaded_->at : 0))) {
    return false;
  }
  if (!opts_.frames_path.empty() &&
      (!frames_file_.create(opts_.frames_path, error) || !frames_.open(frames_file_.temp_path(), error))) {
    return false;
  }
  return true;
}

// The run itself, to its end; returns 0, or 1 when the run failed.
int Session::run_core() {
  rig().follow_wall_clock();
  const Picos start = board_->sched.now();
  int status = 0;
  rig().core().set_pace_hook([this] { on_hook(); });
  try {
    // With the debug port the run goes through the debugger, whose halts hold virtual time still.
    // Times count from power-on, also for a run that starts from a snapshot.
    auto run_for = [this](Picos until) {
      Picos now = board_->sched.now();
      if (now >= until) {
        return;
      }
      if (debugger_) {
        debugger_->run(until - now);
      } else {
        rig().core().run(until - now);
      }
    };
    // A power-on reset asked for from the web view ends the run at its next stop; the board and
    // the processor are reset there, and the run goes on to the same end. So does a rig put in
    // place of the run's (a restore): it is swapped in here, where no code of the old one runs.
    auto run_to = [this, &run_for](Picos until) {
      run_for(until);
      while ((holder_->pending() || rig().reset_requested()) && !stopping_) {
        if (holder_->settle() && rig().mode() == Rig::Mode::kPaused && web_) {
          idle_while_paused(); // a restore while paused: time stays at the restored run's
        }
        if (rig().reset_requested()) {
          rig().reset();
        }
        run_for(until);
      }
    };
    Picos end = opts_.seconds ? *opts_.seconds : start + kForever;
    if (opts_.save_at) {
      run_to(*opts_.save_at);
      save_at_time();
    }
    run_to(end);
  } catch (const std::exception &e) {
    if (view_) {
      view_->restore();
    }
    status = fail(e.what(), 1);
  }
  rig().core().set_pace_hook({});
  if (view_) {
    view_->restore();
  }
  return status;
}

// Completes the outputs and gives the run's exit status.
int Session::finish(int status) {
  std::string error;
  if (itm_out_ != nullptr) {
    board_->itm.set_sink({});
    bool ok = std::fflush(itm_out_) == 0 && !std::ferror(itm_out_);
    if (itm_out_ != stderr) {
      ok = std::fclose(itm_out_) == 0 && ok;
    }
    itm_out_ = nullptr;
    if (!ok) {
      return fail("--itm: writing " + opts_.itm_path + " failed", 2);
    }
  }
  if (flash_file_.is_open() && !flash_file_.save(*board_, error)) {
    return fail(error, 2);
  }
  bool console_ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
  std::fputs(rig().stats().c_str(), stderr);
  if (!analysis_.finish(error)) {
    return fail(error, 2);
  }
  if (!board_->trace.stop(error)) {
    return fail(named(error, vcd_file_.temp_path(), opts_.vcd_path), 2);
  }
  if (!frames_.close(error)) {
    return fail(named(error, frames_file_.temp_path(), opts_.frames_path), 2);
  }
  if (!swap_error_.empty()) {
    return fail(swap_error_, 2);
  }
  if (!vcd_file_.commit(error) || !frames_file_.commit(error)) {
    return fail(error, 2);
  }
  if (opts_.save_at) {
    if (save_error_.empty() && !save_file_.commit(error)) {
      save_error_ = "--save-at: " + error;
    }
    if (!save_error_.empty()) {
      return fail(save_error_, 2);
    }
  }
  if (!console_ok && g_stop_signal != SIGPIPE) {
    return fail(std::string("writing the console to stdout failed: ") + std::strerror(errno), 2);
  }
  if (console_port_ && console_port_->dropped() > 0) {
    std::fprintf(stderr, "vboard: console: %llu bytes the client could not take were dropped\n",
                 static_cast<unsigned long long>(console_port_->dropped()));
  }
  if (status == 0 && rig().core().fault()) {
    status = fail("the firmware stopped: " + *rig().core().fault(), 1);
  }
  // A run cut short by a signal says so in its status, as a shell reports a process it ended, so
  // that a script can tell it from a complete run; its files are complete all the same.
  if (status == 0 && g_stop_signal != 0) {
    status = 128 + g_stop_signal;
  }
  // Ctrl-C in the live view is a key, not a signal (the terminal is in raw mode), but it means the
  // same: the run was cut short.
  if (status == 0 && view_ && view_->interrupted()) {
    status = 128 + SIGINT;
  }
  return status;
}

// --save-at: the snapshot, written once the run stands at its time; a run that ended before
// leaves none and says so.
void Session::save_at_time() {
  if (!save_error_.empty()) {
    return; // a restore took the run past the time
  }
  if (board_->sched.now() < *opts_.save_at || stopping_) {
    save_error_ =
        "--save-at: the run ended before " + seconds_text(*opts_.save_at) + " s: no snapshot written";
    return;
  }
  std::string error;
  auto snapshot = take_snapshot(rig(), *opts_.save_at, error);
  if (!snapshot || !save_snapshot(*snapshot, save_file_.temp_path(), error)) {
    save_error_ = "--save-at: " + named(error, save_file_.temp_path(), opts_.save_path);
  }
}

void Session::start_live_view() {
  for (int sig : {SIGSEGV, SIGABRT, SIGFPE, SIGBUS}) {
    std::signal(sig, on_signal);
  }
  board_->diag.set_quiet(true);
  view_ = std::make_unique<LiveView>(*holder_);
}

bool Session::start_debugger(std::string &error) {
  auto server = debug::GdbServer::open(opts_.gdb, error);
  if (!server) {
    return false;
  }
  announce("gdb server", "gdb", server->where());
  debugger_ = std::make_unique<debug::DebugRun>(
      *holder_, std::move(server), opts_.gdb_wait, [this] { return idle_halted(); },
      [this] { return g_stop_signal != 0     ? 128 + g_stop_signal
                      : rig().core().fault() ? 1
                                             : 0; });
  return true;
}

// While the debugger holds the processor: virtual time stands still, the view and the console's
// port stay alive, and a stop signal or the quit key ends the run.
bool Session::idle_halted() {
  if (g_stop_signal != 0) {
    return false;
  }
  if (console_port_) {
    console_port_->poll(rig());
  }
  if (web_) {
    web_->serve(); // the page stays live while the debugger holds the processor
  }
  if (view_) {
    auto wall = std::chrono::steady_clock::now();
    if (wall - last_redraw_ >= kRedraw) {
      view_->render(snapshot());
      last_redraw_ = wall;
    }
    return view_->poll(std::chrono::milliseconds(0));
  }
  return true;
}

// Header pins driven from outside, each from its time on. Pins a board part drives are refused.
bool Session::start_pins(std::string &error) {
  for (const PinSetting &p : opts_.pins) {
    if (!rig().drive_pin_at({p.port, p.pin}, p.drive, p.at)) {
      error = std::string("--pin: P") + p.port + std::to_string(p.pin) +
              " is driven by the board (a button or the console's line)";
      return false;
    }
  }
  return true;
}

// What the run's outputs take from the board: the strip's frames, the console's bytes (to the live
// view, the console's port, or else stdout) and ITM's.
void Session::listen(Board &board) {
  board.strip.on_frame([this](const Frame &f) { frames_.write(f); });
  if (view_) {
    board.console.on_byte([this](uint8_t c, Picos) { view_->console_byte(c); });
  }
  if (console_port_) {
    board.console.on_byte([this](uint8_t c, Picos) { console_port_->output(c); });
  }
  if (!view_ && !console_port_) {
    board.console.on_byte([](uint8_t c, Picos) {
      if ((std::fputc(c, stdout) == EOF || (c == '\n' && std::fflush(stdout) != 0)) && errno == EPIPE) {
        // The reader of stdout has gone: the run ends as SIGPIPE would end it, also when SIGPIPE is
        // ignored (as whoever started vboard may have left it).
        g_stop_signal = SIGPIPE;
      }
    });
  }
  if (itm_out_ != nullptr) {
    board.itm.set_sink([this](int port, uint32_t value, unsigned size) { itm_write(port, value, size); });
  }
}

// Another rig in place of the run's: the outputs go on with its run from its time. The files keep
// what the old run wrote before that time and lose what it wrote at or after it; the streams (the
// console on stdout or its port, ITM) go on with what the new run sends from there.
void Session::take_up(Rig &now, Rig &old) {
  old.core().set_pace_hook({});
  board_ = &now.board();
  const Picos t = board_->sched.now();
  std::string error;
  if ((!board_->trace.take_over(old.board().trace, error) || !frames_.cut(t, error)) && swap_error_.empty()) {
    swap_error_ = named(named(error, vcd_file_.temp_path(), opts_.vcd_path), frames_file_.temp_path(),
                        opts_.frames_path);
  }
  if (opts_.save_at && old.board().sched.now() < *opts_.save_at && t > *opts_.save_at && save_error_.empty()) {
    save_error_ = "--save-at: the run was restored past " + seconds_text(*opts_.save_at) + " s: no snapshot written";
  }
  if (view_) {
    view_->console_restart(now.console_text());
  }
  listen(*board_);
  now.core().set_pace_hook([this] { on_hook(); });
  now.follow_wall_clock();
  next_pace_ = 0;
}

void Session::on_hook() {
  if (stopping_) {
    return;
  }
  if (g_stop_signal != 0) {
    stop();
    return;
  }
  Picos now = board_->sched.now();
  if (now < next_pace_) {
    return;
  }
  next_pace_ = now + kPaceStep;
  board_->trace.flush();
  if (console_port_) {
    console_port_->poll(rig());
  }
  if (debugger_) {
    debugger_->poll();
  }
  if (web_) {
    web_->serve();
    if (rig().mode() == Rig::Mode::kPaused) {
      idle_while_paused();
    }
  }
  if (holder_->pending()) {
    return; // the run stops here for another rig
  }
  if (rig().mode() == Rig::Mode::kRealTime) {
    pace();
  } else if (view_ && !stopping_) {
    // As fast as possible (chosen on the web view) with the live view: redrawn and its keys read
    // at the redraw rate.
    if (std::chrono::steady_clock::now() - last_redraw_ >= kRedraw &&
        !view_turn(std::chrono::milliseconds(0))) {
      stop();
    }
  }
}

void Session::stop() {
  stopping_ = true;
  rig().core().stop();
}

// Holds virtual time to the wall clock, reading keys and redrawing while it waits.
void Session::pace() {
  using namespace std::chrono;
  for (;;) {
    Picos ahead = rig().ahead_of_wall();
    auto wait = milliseconds(std::min<Picos>(ahead / kMs, 20));
    if (view_) {
      if (!view_turn(wait)) {
        stop();
        return;
      }
    } else if (wait.count() > 0) {
      std::this_thread::sleep_for(wait);
    }
    if (g_stop_signal != 0) {
      stop();
      return;
    }
    if (ahead < kMs) {
      return;
    }
  }
}

bool Session::view_turn(std::chrono::milliseconds wait) {
  auto wall = std::chrono::steady_clock::now();
  if (wall - last_redraw_ >= kRedraw) {
    view_->render(snapshot());
    last_redraw_ = wall;
  }
  return view_->poll(wait);
}

bool Session::start_web_view(std::string &error) {
  web_ = std::make_unique<web::WebView>(*holder_);
  if (!web_->start(opts_.web, opts_.web_allow_hosts, error)) {
    web_.reset();
    return false;
  }
  announce("web view", "web", web_->url());
  return true;
}

// Virtual time stands still: the run stays in the hook, the live view and the web view are served.
void Session::idle_while_paused() {
  constexpr auto kIdle = std::chrono::milliseconds(10);
  while (rig().mode() == Rig::Mode::kPaused && !stopping_ && !rig().reset_requested() && !holder_->pending()) {
    if (g_stop_signal != 0) {
      stop();
      return;
    }
    if (view_) {
      if (!view_turn(kIdle)) {
        stop();
        return;
      }
    } else {
      std::this_thread::sleep_for(kIdle);
    }
    web_->serve();
  }
}

LiveView::Snapshot Session::snapshot() const {
  return {rig().view(), debugger_ ? debugger_->status() : "", places_};
}

} // namespace vboard::cli
