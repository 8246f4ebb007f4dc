#include "cli/session.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

namespace vboard::cli {

namespace {

// A run that is never asked to stop on its own: 1000 days of virtual time.
constexpr Picos kForever = Picos(1000 * 86400) * kSecond;
// How long a tap on a button key holds the button down.
constexpr Picos kTap = 150 * kMs;
// Live view: redraws per wall second, and how often (in virtual time) the run checks its pace.
constexpr auto kRedraw = std::chrono::milliseconds(33);
constexpr Picos kPaceStep = 1 * kMs;

// The stop signal that arrived, 0 for none. Set in a signal handler and read by the core's hook,
// which may run on the native core's foreground thread.
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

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
  std::string error;
  // Before any file is written or the live view takes the screen: an error shown on it would
  // vanish with it.
  ready_ = make_core(board_, opts_.core, error);
  if (!ready_.core) {
    return fail(error, 2);
  }
  Core &core = *ready_.core;
  if (!opts_.gdb.empty() && !start_debugger(error)) {
    return fail(error, 2);
  }
  if (opts_.gdb_wait && opts_.gdb.empty()) {
    return fail("--gdb-wait: the processor waits for the debugger of --gdb [HOST:]PORT", 2);
  }

  board_.strip.set_part(opts_.part);
  if (!opts_.probes.empty() && opts_.vcd_path.empty()) {
    return fail("--probe records into the trace: it needs --vcd FILE", 2);
  }
  if (!opts_.vcd_path.empty()) {
    board_.probe_defaults();
  }
  for (const std::string &name : opts_.probes) {
    if (!board_.probe(name)) {
      std::string names;
      for (const std::string &n : board_.probe_names()) {
        names += (names.empty() ? "" : ", ") + n;
      }
      return fail("--probe: no signal '" + name + "' on the board (" + names + ")", 2);
    }
  }
  if (opts_.console != "stdio") {
    console_port_ = ConsolePort::open(opts_.console, error);
    if (!console_port_) {
      return fail(error, 2);
    }
    std::fprintf(stderr, "vboard: console on %s\n", console_port_->where().c_str());
  }
  if (!opts_.vcd_path.empty() && !board_.trace.start(opts_.vcd_path, error)) {
    return fail(error, 2);
  }
  if (!opts_.frames_path.empty() && !frames_.open(opts_.frames_path, error)) {
    return fail(error, 2);
  }
  board_.strip.on_frame([this](const Frame &f) { frames_.write(f); });
  for (const Press &p : opts_.presses) {
    board_.buttons.hold(p.button, p.at, p.duration);
  }
  for (const Typing &t : opts_.typing) {
    board_.console.type(t.text, t.at);
  }

  bool live = !opts_.headless && isatty(STDOUT_FILENO) && isatty(STDIN_FILENO);
  // Without an end time the run keeps pace with the wall clock; a headless run with one goes as
  // fast as it can.
  paced_ = live || !opts_.seconds;
  if (live) {
    start_live_view();
  } else if (!console_port_) {
    start_console_output();
  }
  if (console_port_) {
    board_.console.on_byte([this](uint8_t c, Picos) { console_port_->output(c); });
  }

  wall_start_ = std::chrono::steady_clock::now();
  virtual_start_ = board_.sched.now();
  int status = 0;
  core.set_hook([this] { on_hook(); });
  try {
    if (debugger_) {
      debugger_->run(opts_.seconds.value_or(kForever));
    } else {
      core.run(opts_.seconds.value_or(kForever));
    }
  } catch (const std::exception &e) {
    if (view_) {
      view_->restore();
    }
    status = fail(e.what(), 1);
  }
  core.set_hook({});
  if (view_) {
    view_->restore();
  }
  std::fflush(stdout);
  if (ready_.stats) {
    std::fputs(ready_.stats().c_str(), stderr);
  }

  if (!board_.trace.stop(error)) {
    return fail(error, 2);
  }
  if (!frames_.close(error)) {
    return fail(error, 2);
  }
  if (console_port_ && console_port_->dropped() > 0) {
    std::fprintf(stderr, "vboard: console: %llu bytes the client could not take were dropped\n",
                 static_cast<unsigned long long>(console_port_->dropped()));
  }
  if (status == 0 && core.fault()) {
    status = fail("the firmware stopped: " + *core.fault(), 1);
  }
  return status;
}

void Session::start_live_view() {
  for (int sig : {SIGSEGV, SIGABRT, SIGFPE, SIGBUS}) {
    std::signal(sig, on_signal);
  }
  board_.diag.set_quiet(true);
  view_ = std::make_unique<LiveView>(LiveView::Keys{
      [this](Buttons::Button b) { tap(b); },
      [this](Buttons::Button b) { toggle_hold(b); },
      [this](const std::string &text) { board_.console.type(text); },
  });
  board_.console.on_byte([this](uint8_t c, Picos) { view_->console_byte(c); });
}

bool Session::start_debugger(std::string &error) {
  auto server = debug::GdbServer::open(opts_.gdb, error);
  if (!server) {
    return false;
  }
  std::fprintf(stderr, "vboard: gdb server on %s\n", server->where().c_str());
  debug::DebugRun::Hooks hooks{[this] { return idle_halted(); },
                               [this](std::chrono::steady_clock::duration halted) { wall_start_ += halted; }};
  debugger_ = std::make_unique<debug::DebugRun>(board_, *ready_.debuggable, std::move(server), opts_.gdb_wait,
                                                std::move(hooks));
  return true;
}

// While the debugger holds the processor: virtual time stands still, the view and the console's
// port stay alive, and a stop signal or the quit key ends the run.
bool Session::idle_halted() {
  if (g_stop_signal != 0) {
    return false;
  }
  if (console_port_) {
    console_port_->poll(board_.console);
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

void Session::start_console_output() {
  board_.console.on_byte([](uint8_t c, Picos) {
    std::fputc(c, stdout);
    if (c == '\n') {
      std::fflush(stdout);
    }
  });
}

void Session::on_hook() {
  if (stopping_) {
    return;
  }
  if (g_stop_signal != 0) {
    stop();
    return;
  }
  Picos now = board_.sched.now();
  if (now < next_pace_) {
    return;
  }
  next_pace_ = now + kPaceStep;
  board_.trace.flush();
  if (console_port_) {
    console_port_->poll(board_.console);
  }
  if (debugger_) {
    debugger_->poll();
  }
  if (paced_) {
    pace(now);
  }
}

void Session::stop() {
  stopping_ = true;
  ready_.core->stop();
}

// Holds virtual time to the wall clock, reading keys and redrawing while it waits.
void Session::pace(Picos now) {
  using namespace std::chrono;
  for (;;) {
    auto wall = steady_clock::now();
    Picos elapsed = Picos(duration_cast<nanoseconds>(wall - wall_start_).count()) * kNs;
    Picos ahead = now - virtual_start_ > elapsed ? now - virtual_start_ - elapsed : 0;
    if (view_ && wall - last_redraw_ >= kRedraw) {
      view_->render(snapshot());
      last_redraw_ = wall;
    }
    auto wait = milliseconds(std::min<Picos>(ahead / kMs, 20));
    if (view_) {
      if (!view_->poll(wait)) {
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

void Session::tap(Buttons::Button b) {
  int i = int(b);
  if (held_[i]) {
    return;
  }
  board_.sched.cancel(tap_release_[i]);
  board_.buttons.press(b);
  tap_release_[i] = board_.sched.after(kTap, [this, b] { board_.buttons.release(b); });
}

void Session::toggle_hold(Buttons::Button b) {
  int i = int(b);
  board_.sched.cancel(tap_release_[i]);
  held_[i] = !held_[i];
  held_[i] ? board_.buttons.press(b) : board_.buttons.release(b);
}

LiveView::Snapshot Session::snapshot() const {
  LiveView::Snapshot s;
  s.now = board_.sched.now();
  s.strip = board_.strip.leds();
  s.board_led = board_.rgb_led.color();
  for (int i = 0; i < 2; ++i) {
    s.pressed[i] = board_.buttons.pressed(Buttons::Button(i));
    s.held[i] = held_[i];
  }
  s.part = std::string(Strip::part_name(board_.strip.part()));
  s.frames = board_.strip.frame_count();
  s.violations = board_.strip.violation_count();
  s.fault = ready_.core->fault().value_or("");
  s.debugger = debugger_ ? debugger_->status() : "";
  return s;
}

} // namespace vboard::cli
