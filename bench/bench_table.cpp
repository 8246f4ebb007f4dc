// The speed table: the whole firmware from reset on each core, for each workload, as virtual seconds
// per wall second (median of several runs, with the slowest and the fastest), scheduler events and
// (emulated) instructions per virtual second, and the same speed against a fixed host yardstick loop
// timed in each run, so that figures compare across machines. Then the peak memory of a short and a
// long idle run of each core, which should be the same.
//
// Every run is a child process of its own: the firmware's host build keeps its state in statics,
// and the child's peak memory is its own.
//
//   bench_table [--runs N] [--seconds S] [--long S]   (defaults 5, 60, 36000)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "machine/board.h"
#include "machine/emulated/emulated_core.h"
#include "support/firmware_rig.h"

namespace {

using vboard::kMs;
using vboard::kSecond;
using vboard::Picos;

enum class Load { kIdle, kPressesAndTyping };

struct Workload {
  std::string_view core; // a name of the registry of cores
  Load load;
  bool vcd;
};

// What a child reports.
struct Figures {
  double wall_s = -1;     // the run alone
  double yardstick_s = 0; // the yardstick loop, in the same child just before the run
  double events = 0, instructions = 0;
  long peak_kib = 0;
};

// The yardstick: a fixed chain of dependent integer operations (a xorshift generator), about what
// one host core does in a few tens of milliseconds.
constexpr uint64_t kYardstickIterations = 20'000'000;

double time_yardstick() {
  auto t0 = std::chrono::steady_clock::now();
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t i = 0; i < kYardstickIterations; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    asm volatile("" : "+r"(x));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The presses and typing: a tap of each button every few seconds, one held for its repeats, and a
// line typed on the console every five seconds.
void add_inputs(vboard::Rig &rig, double seconds) {
  for (int s = 1; s < int(seconds); s += 3) {
    rig.press_at(vboard::Buttons::Button::kRight, Picos(s) * kSecond, 100 * kMs);
    rig.press_at(vboard::Buttons::Button::kLeft, Picos(s + 1) * kSecond, 1500 * kMs);
  }
  for (int s = 2; s < int(seconds); s += 5) {
    rig.type("hello\r", Picos(s) * kSecond);
  }
}

// In the child: one run.
Figures run_child(const Workload &w, double seconds) {
  Figures f;
  vboard::Rig rig(firmware_request(std::string(w.core)));
  vboard::Board &board = rig.board();
  board.diag.set_quiet(true);
  vboard::Core *core = &rig.core();
  vboard::EmulatedCore *emulated = rig.emulated();
  if (w.vcd) {
    std::string error;
    board.probe_defaults();
    if (!board.trace.start("/dev/null", error)) {
      return f;
    }
  }
  if (w.load == Load::kPressesAndTyping) {
    add_inputs(rig, seconds);
  }
  // The yardstick before and after the run: the mean stands for the machine as the run found it.
  f.yardstick_s = time_yardstick();
  const uint64_t events0 = board.sched.events_run();
  auto t0 = std::chrono::steady_clock::now();
  core->run(Picos(seconds * double(kSecond)));
  f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.yardstick_s = (f.yardstick_s + time_yardstick()) / 2;
  f.events = double(board.sched.events_run() - events0);
  // What the emulator executed: the cycles run less those the idle fast-forward jumped over.
  f.instructions = emulated != nullptr
                       ? double(emulated->instructions() - emulated->stats().fast_forwarded_instructions)
                       : 0;
  std::string error;
  board.trace.stop(error);
  if (core->fault() || board.strip.frame_count() + 1 < uint64_t(seconds * 20)) {
    f.wall_s = -1; // the firmware did not run as it should: no figure
  }
  return f;
}

Figures run_forked(const Workload &w, double seconds) {
  int fds[2];
  if (pipe(fds) != 0) {
    return {};
  }
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Figures f = run_child(w, seconds);
    (void)!write(fds[1], &f, sizeof f);
    _exit(0);
  }
  close(fds[1]);
  Figures f;
  if (read(fds[0], &f, sizeof f) != sizeof f) {
    f.wall_s = -1;
  }
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  f.peak_kib = usage.ru_maxrss;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The cores by name, in the registry's order.
std::vector<std::string_view> cores() {
  std::vector<std::string_view> names;
  for (const vboard::CoreKind &k : vboard::core_kinds()) {
    names.push_back(k.name);
  }
  return names;
}
const char *load_name(Load l) { return l == Load::kIdle ? "idle animation" : "presses and typing"; }

double arg(int argc, char **argv, const char *name, double fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) {
      return std::atof(argv[i + 1]);
    }
  }
  return fallback;
}

} // namespace

int main(int argc, char **argv) {
  const int runs = std::max(1, int(arg(argc, argv, "--runs", 5)));
  const double seconds = arg(argc, argv, "--seconds", 60);
  const double long_seconds = arg(argc, argv, "--long", 36000);

  const double yard_ns = time_yardstick() / double(kYardstickIterations) * 1e9;
  std::printf("%d runs of %g virtual s each from reset; speed = virtual s per wall s (median, min..max); per "
              "yardstick = virtual s per 1e9 passes of the yardstick loop (%.2f ns a pass here now)\n\n",
              runs, seconds, yard_ns);
  std::printf("| core | workload | VCD | speed (median) | min..max | per yardstick | events / virtual s | "
              "instructions executed / virtual s |\n");
  std::printf("|---|---|---|---:|---:|---:|---:|---:|\n");
  int failures = 0;
  for (std::string_view core : cores()) {
    for (Load load : {Load::kIdle, Load::kPressesAndTyping}) {
      for (bool vcd : {false, true}) {
        std::vector<double> speed, per_yard;
        double events = 0, instructions = 0;
        for (int r = 0; r < runs; ++r) {
          Figures f = run_forked({core, load, vcd}, seconds);
          if (f.wall_s <= 0) {
            ++failures;
            continue;
          }
          speed.push_back(seconds / f.wall_s);
          per_yard.push_back(seconds / f.wall_s * f.yardstick_s / double(kYardstickIterations) * 1e9);
          events = f.events / seconds;
          instructions = f.instructions / seconds;
        }
        if (speed.empty()) {
          std::printf("| %s | %s | %s | failed | | | | |\n", core.data(), load_name(load),
                      vcd ? "yes" : "no");
          continue;
        }
        auto [lo, hi] = std::minmax_element(speed.begin(), speed.end());
        char instr[32] = "";
        if (core == vboard::EmulatedCore::kName) {
          std::snprintf(instr, sizeof instr, "%.0f", instructions);
        }
        std::printf("| %s | %s | %s | %.0f | %.0f..%.0f | %.0f | %.0f | %s |\n", core.data(),
                    load_name(load), vcd ? "yes" : "no", median(speed), *lo, *hi, median(per_yard), events,
                    instr);
      }
    }
  }

  if (long_seconds > 0) {
    std::printf("\nPeak memory (maximum resident set) of an idle run without VCD:\n\n");
    std::printf("| core | %g virtual s | %g virtual s |\n|---|---:|---:|\n", 600.0, long_seconds);
    for (std::string_view core : cores()) {
      Figures short_run = run_forked({core, Load::kIdle, false}, 600);
      Figures long_run = run_forked({core, Load::kIdle, false}, long_seconds);
      if (short_run.wall_s <= 0 || long_run.wall_s <= 0) {
        ++failures;
      }
      std::printf("| %s | %ld KiB | %ld KiB |\n", core.data(), short_run.peak_kib, long_run.peak_kib);
    }
  }
  return failures == 0 ? 0 : 1;
}
