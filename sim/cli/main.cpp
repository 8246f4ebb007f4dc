// vboard: the LED light's firmware from reset on the virtual board, live in the terminal or
// headless for scripts and tests.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/frames_file.h"
#include "cli/live_view.h"
#include "cli/options.h"
#include "machine/board.h"
#include "machine/emulated/emulated_core.h"
#include "machine/host_image.h"
#include "machine/native_core.h"

namespace vboard::cli {

namespace {

// A run that is never asked to stop on its own: 1000 days of virtual time.
constexpr Picos kForever = Picos(1000 * 86400) * kSecond;
// How long a tap on a button key holds the button down.
constexpr Picos kTap = 150 * kMs;
// Live view: redraws per wall second, and how often (in virtual time) the run checks its pace.
constexpr auto kRedraw = std::chrono::milliseconds(33);
constexpr Picos kPaceStep = 1 * kMs;

volatile sig_atomic_t g_stop = 0;

// Stop signals end the run at the next preemption point, with the files completed; a closed pipe
// on stdout (the reader has gone) is one of them. The others are crashes.
void on_signal(int sig) {
  g_stop = sig;
  if (sig != SIGINT && sig != SIGTERM && sig != SIGHUP && sig != SIGPIPE) {
    restore_terminal_after_signal();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
}

struct Quit {};

int fail(const std::string &message, int status) {
  std::fprintf(stderr, "vboard: %s\n", message.c_str());
  return status;
}

class Session {
public:
  Session(Board &board, const Options &o) : board_(board), opts_(o) {}

  int run() {
    std::string error;
    board_.strip.set_part(opts_.part);
    if (!opts_.vcd_path.empty()) {
      board_.probe_defaults();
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

    // Before the live view takes the screen: an error shown on it would vanish with it.
    std::string image;
    if (opts_.core == CoreKind::kEmulated) {
      image = opts_.image_path.empty() ? image_path() : opts_.image_path;
      if (access(image.c_str(), R_OK) != 0) {
        return fail(image + ": no firmware image to run (make target builds it; --core native runs the " +
                        "host build)",
                    2);
      }
      // An image that is no firmware image is a bad value too.
      try {
        emulated_ = std::make_unique<EmulatedCore>(board_);
        emulated_->load(image);
        if (opts_.stats) {
          emulated_->profile("WS2812update");
        }
      } catch (const std::exception &e) {
        return fail(std::string(e.what()) + " (--image runs another image)", 2);
      }
    }

    bool live = !opts_.headless && isatty(STDOUT_FILENO) && isatty(STDIN_FILENO);
    // Without an end time the run keeps pace with the wall clock; a headless run with one goes as
    // fast as it can.
    paced_ = live || !opts_.seconds;
    if (live) {
      // A crash must not leave the terminal in raw mode.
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
    } else {
      board_.console.on_byte([](uint8_t c, Picos) {
        std::fputc(c, stdout);
        if (c == '\n') {
          std::fflush(stdout);
        }
      });
    }

    wall_start_ = std::chrono::steady_clock::now();
    virtual_start_ = board_.sched.now();

    if (emulated_) {
      core_ = emulated_.get();
    } else {
      native_ = std::make_unique<NativeCore>(board_, firmware_host_image());
      core_ = native_.get();
    }
    int status = 0;
    try {
      core_->set_hook([this] { on_preempt(); });
      core_->run(opts_.seconds.value_or(kForever));
    } catch (const Quit &) {
    } catch (const std::exception &e) {
      if (view_) {
        view_->restore();
      }
      status = fail(e.what(), 1);
    }
    core_->set_hook({});
    if (view_) {
      view_->restore();
    }
    std::fflush(stdout);
    if (opts_.stats && emulated_) {
      std::fputs(emulated_->report().c_str(), stderr);
    }

    if (!board_.trace.stop(error)) {
      return fail(error, 2);
    }
    if (!frames_.close(error)) {
      return fail(error, 2);
    }
    if (status == 0 && fault()) {
      status = fail("the firmware stopped: " + *fault(), 1);
    }
    return status;
  }

private:
  void on_preempt() {
    if (g_stop) {
      throw Quit{};
    }
    Picos now = board_.sched.now();
    if (now < next_pace_) {
      return;
    }
    next_pace_ = now + kPaceStep;
    board_.trace.flush();
    if (paced_) {
      pace(now);
    }
  }

  // Holds virtual time to the wall clock, reading keys and redrawing while it waits.
  void pace(Picos now) {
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
          throw Quit{};
        }
      } else if (wait.count() > 0) {
        std::this_thread::sleep_for(wait);
      }
      if (g_stop) {
        throw Quit{};
      }
      if (ahead < kMs) {
        return;
      }
    }
  }

  void tap(Buttons::Button b) {
    int i = int(b);
    if (held_[i]) {
      return;
    }
    board_.sched.cancel(tap_release_[i]);
    board_.buttons.press(b);
    tap_release_[i] = board_.sched.after(kTap, [this, b] { board_.buttons.release(b); });
  }

  void toggle_hold(Buttons::Button b) {
    int i = int(b);
    board_.sched.cancel(tap_release_[i]);
    held_[i] = !held_[i];
    held_[i] ? board_.buttons.press(b) : board_.buttons.release(b);
  }

  LiveView::Snapshot snapshot() const {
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
    s.fault = fault().value_or("");
    return s;
  }

  // The first fault of the firmware, from whichever core runs it.
  const std::optional<std::string> &fault() const {
    return core_->fault();
  }

  // The shipped image: firmware.elf next to vboard, else in the build's bin folder.
  static std::string image_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::vector<std::string> candidates;
    if (n > 0) {
      std::string exe(buf, size_t(n));
      candidates.push_back(exe.substr(0, exe.rfind('/')) + "/firmware.elf");
    }
    candidates.push_back(LEDLIGHT_BIN_DIR "/firmware.elf");
    for (const auto &path : candidates) {
      if (access(path.c_str(), R_OK) == 0) {
        return path;
      }
    }
    return candidates.back();
  }

  Board &board_;
  const Options &opts_;
  std::unique_ptr<EmulatedCore> emulated_;
  std::unique_ptr<NativeCore> native_;
  Core *core_ = nullptr;
  FramesFile frames_;
  std::unique_ptr<LiveView> view_;
  bool paced_ = false;
  std::chrono::steady_clock::time_point wall_start_, last_redraw_;
  Picos virtual_start_ = 0, next_pace_ = 0;
  bool held_[2] = {false, false};
  EventId tap_release_[2] = {0, 0};
};

} // namespace

} // namespace vboard::cli

int main(int argc, char **argv) {
  using namespace vboard::cli;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string error;
  auto opts = parse_options(args, error);
  if (!opts) {
    return fail(error, 2);
  }
  if (opts->help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    std::signal(sig, on_signal);
  }
  try {
    vboard::Board board;
    Session session(board, *opts);
    return session.run();
  } catch (const std::exception &e) {
    return fail(e.what(), 1);
  }
}
