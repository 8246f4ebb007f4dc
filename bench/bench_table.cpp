// The speed table: the whole firmware from reset on each core, for each workload, as virtual seconds
// per wall second (median of several runs, with the slowest and the fastest), each against its
// core's limit on this machine and as the fraction of it that it reaches; scheduler events and
// (emulated) instructions per virtual second, and the same speed against a fixed host yardstick loop
// timed in each run. Then the peak memory of a short and a long idle run of each core, which should
// be the same.
//
// The limits are measured in the same run, interleaved with the speeds (bench/limits/): the native
// core's is what the firmware's own code costs against a plain register array plus what the board's
// models cost with the firmware's traffic; the emulated core's is the emulator's rate on the image's
// code without hooks over the instructions the firmware executes per virtual second.
//
// Every run is a child process of its own: the firmware's host build keeps its state in statics,
// and the child's peak memory is its own.
//
//   bench_table [--runs N] [--seconds S] [--long S]   (defaults 5, 600, 36000)
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "in_child.h"
#include "limits/inputs.h"
#include "machine/board.h"
#include "machine/emulated/emulated_core.h"
#include "support/firmware_rig.h"

namespace {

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

// The presses and typing (limits/inputs.h).
void add_inputs(vboard::Rig &rig, double seconds) {
  for (const limits::Press &p : limits::presses(seconds)) {
    rig.press_at(p.button, p.at, p.duration);
  }
  for (const limits::Line &l : limits::lines(seconds)) {
    rig.type(l.text, l.at);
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
  long peak_kib = 0;
  Figures f = run_in_child([&] { return run_child(w, seconds); }, peak_kib, Figures{});
  f.peak_kib = peak_kib;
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

// ---- The limits: programs of their own (bench/limits/), each run as a child; the figure is the
// number its first line starts with. NaN when the program failed.

double run_limit(const char *path, std::vector<const char *> args) {
  int fds[2];
  if (pipe(fds) != 0) {
    return std::nan("");
  }
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    args.insert(args.begin(), path);
    args.push_back(nullptr);
    execv(path, const_cast<char *const *>(args.data()));
    std::fprintf(stderr, "bench_table: cannot run %s: %s\n", path, std::strerror(errno));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
    out.append(buf, size_t(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  char *end = nullptr;
  double v = std::strtod(out.c_str(), &end);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || end == out.c_str() || !(v > 0)) {
    return std::nan("");
  }
  return v;
}

// The figures of each round: the native core's for each load (the firmware alone, and with the
// board's models), the emulator's rate.
struct Limits {
  std::vector<double> firmware_us[2], with_models_us[2], mips;
};

// The firmware alone takes a few us a virtual second: a longer run, for a figure the machine's other
// work does not drown (about a third of a second).
void measure_limits(Limits &l) {
  for (Load load : {Load::kIdle, Load::kPressesAndTyping}) {
    std::vector<const char *> args;
    if (load == Load::kPressesAndTyping) {
      args.push_back("--presses");
    }
    std::vector<const char *> alone = args;
    alone.insert(alone.end(), {"--seconds", "50000"});
    l.firmware_us[int(load)].push_back(run_limit(LIMIT_NATIVE_PATH, alone));
    args.push_back("--models");
    l.with_models_us[int(load)].push_back(run_limit(LIMIT_NATIVE_PATH, args));
  }
  l.mips.push_back(run_limit(LIMIT_EMULATED_PATH, {}));
}

// The median of the figures that came out; NaN when none did.
double median_of(std::vector<double> v) {
  std::erase_if(v, [](double x) { return std::isnan(x); });
  return v.empty() ? std::nan("") : median(std::move(v));
}

// One line that says how far the table has got: rewritten in place on a terminal, a line each
// elsewhere (a log).
class Progress {
public:
  explicit Progress(int total) : total_(total), tty_(isatty(STDERR_FILENO) != 0) {}
  void step(const std::string &what) {
    ++done_;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    std::fprintf(stderr, "%sbench: %d/%d (%.0f s) %s%s", tty_ ? "\r\033[K" : "", done_, total_, s,
                 what.c_str(), tty_ ? "" : "\n");
  }
  void end() {
    if (tty_) {
      std::fprintf(stderr, "\r\033[K");
    }
  }
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
  }

private:
  int total_, done_ = 0;
  bool tty_;
  std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
};

std::string thousands(double v) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%.0f", v);
  std::string s = digits, out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i != 0 && (s.size() - i) % 3 == 0 && s[i - 1] != '-') {
      out += ',';
    }
    out += s[i];
  }
  return out;
}

} // namespace

int main(int argc, char **argv) {
  const int runs = std::max(1, int(arg(argc, argv, "--runs", 5)));
  const double seconds = arg(argc, argv, "--seconds", 600);
  const double long_seconds = arg(argc, argv, "--long", 36000);

  std::vector<Workload> workloads;
  for (std::string_view core : cores()) {
    for (Load load : {Load::kIdle, Load::kPressesAndTyping}) {
      for (bool vcd : {false, true}) {
        workloads.push_back({core, load, vcd});
      }
    }
  }
  const int memory_runs = long_seconds > 0 ? 2 * int(cores().size()) : 0;
  Progress progress(runs * (int(workloads.size()) + 1) + memory_runs);

  const double yard_ns = time_yardstick() / double(kYardstickIterations) * 1e9;
  int failures = 0;

  // The runs interleaved: each round runs every workload once and measures the limits once, so that
  // what the machine does meanwhile falls on all of them alike.
  std::vector<std::vector<Figures>> figures(workloads.size());
  Limits limits;
  for (int r = 0; r < runs; ++r) {
    for (size_t w = 0; w < workloads.size(); ++w) {
      const Workload &wl = workloads[w];
      progress.step(std::string(wl.core) + ", " + load_name(wl.load) + (wl.vcd ? ", VCD" : "") + " (run " +
                    std::to_string(r + 1) + " of " + std::to_string(runs) + ")");
      figures[w].push_back(run_forked(wl, seconds));
    }
    progress.step("the limits (run " + std::to_string(r + 1) + " of " + std::to_string(runs) + ")");
    measure_limits(limits);
  }

  // The peak memory of a short and a long idle run on each core.
  struct Memory {
    std::string_view core;
    long short_kib, long_kib;
  };
  std::vector<Memory> memory;
  if (long_seconds > 0) {
    for (std::string_view core : cores()) {
      progress.step(std::string(core) + ", peak memory of 600 virtual s");
      Figures short_run = run_forked({core, Load::kIdle, false}, 600);
      progress.step(std::string(core) + ", peak memory of " + thousands(long_seconds) + " virtual s");
      Figures long_run = run_forked({core, Load::kIdle, false}, long_seconds);
      if (short_run.wall_s <= 0 || long_run.wall_s <= 0) {
        ++failures;
      }
      memory.push_back({core, short_run.peak_kib, long_run.peak_kib});
    }
  }
  progress.end();

  // The limits, in virtual s per wall s: native from each load's own work, emulated from each row's
  // own instructions per virtual second.
  double firmware_us[2], models_us[2], native_limit[2];
  for (int l = 0; l < 2; ++l) {
    firmware_us[l] = median_of(limits.firmware_us[l]);
    models_us[l] = median_of(limits.with_models_us[l]) - firmware_us[l];
    native_limit[l] = 1e6 / (firmware_us[l] + models_us[l]);
  }
  const double mips = median_of(limits.mips);
  for (const std::vector<double> *v : {&limits.firmware_us[0], &limits.firmware_us[1],
                                       &limits.with_models_us[0], &limits.with_models_us[1], &limits.mips}) {
    failures += int(std::count_if(v->begin(), v->end(), [](double x) { return std::isnan(x); }));
  }

  std::printf(
      "%d runs of %g virtual s each from reset, interleaved; speed = virtual s per wall s (median, "
      "min..max); limit = the fastest the core could run the firmware here, measured between the runs; "
      "per yardstick = virtual s per 1e9 passes of the yardstick loop (%.2f ns a pass here now)\n\n",
      runs, seconds, yard_ns);
  std::printf(
      "| core | workload | VCD | speed (median) | min..max | limit | of limit | per yardstick | events / "
      "virtual s | instructions executed / virtual s |\n");
  std::printf("|---|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
  struct Row {
    double speed = 0, limit = 0;
  };
  std::vector<Row> rows(workloads.size());
  for (size_t w = 0; w < workloads.size(); ++w) {
    const Workload &wl = workloads[w];
    std::vector<double> speed, per_yard;
    double events = 0, instructions = 0;
    for (const Figures &f : figures[w]) {
      if (f.wall_s <= 0) {
        ++failures;
        continue;
      }
      speed.push_back(seconds / f.wall_s);
      per_yard.push_back(seconds / f.wall_s * f.yardstick_s / double(kYardstickIterations) * 1e9);
      events = f.events / seconds;
      instructions = f.instructions / seconds;
    }
    const bool emulated = wl.core == vboard::EmulatedCore::kName;
    if (speed.empty()) {
      std::printf("| %s | %s | %s | failed | | | | | | |\n", wl.core.data(), load_name(wl.load),
                  wl.vcd ? "yes" : "no");
      continue;
    }
    auto [lo, hi] = std::minmax_element(speed.begin(), speed.end());
    const double limit = emulated ? mips * 1e6 / instructions : native_limit[int(wl.load)];
    rows[w] = {median(speed), limit};
    char limit_text[32] = "failed", fraction[32] = "", instr[32] = "";
    if (std::isfinite(limit) && limit > 0) {
      std::snprintf(limit_text, sizeof limit_text, "%s", thousands(limit).c_str());
      std::snprintf(fraction, sizeof fraction, "%.1f %%", 100 * rows[w].speed / limit);
    }
    if (emulated) {
      std::snprintf(instr, sizeof instr, "%s", thousands(instructions).c_str());
    }
    std::printf("| %s | %s | %s | %s | %s..%s | %s | %s | %s | %s | %s |\n", wl.core.data(),
                load_name(wl.load), wl.vcd ? "yes" : "no", thousands(rows[w].speed).c_str(),
                thousands(*lo).c_str(), thousands(*hi).c_str(), limit_text, fraction,
                thousands(median(per_yard)).c_str(), thousands(events).c_str(), instr);
  }

  std::printf("\nLimits (median of %d, measured between the runs above):\n\n", runs);
  for (Load load : {Load::kIdle, Load::kPressesAndTyping}) {
    const int l = int(load);
    std::printf(
        "- native, %s: the firmware's own code against a register array %.2f us and the board's models "
        "%.2f us per virtual s: %s virtual s per wall s\n",
        load_name(load), firmware_us[l], models_us[l], thousands(native_limit[l]).c_str());
  }
  double emulated_idle = 0;
  for (size_t w = 0; w < workloads.size(); ++w) {
    if (workloads[w].core == vboard::EmulatedCore::kName && workloads[w].load == Load::kIdle &&
        !workloads[w].vcd) {
      emulated_idle = rows[w].limit;
    }
  }
  std::printf("- emulated: the emulator on the image's code without hooks, %.0f MIPS, over each row's "
              "instructions executed per virtual s (idle animation: %s virtual s per wall s)\n",
              mips, thousands(emulated_idle).c_str());

  if (!memory.empty()) {
    std::printf("\nPeak memory (maximum resident set) of an idle run without VCD:\n\n");
    std::printf("| core | %g virtual s | %g virtual s |\n|---|---:|---:|\n", 600.0, long_seconds);
    for (const Memory &m : memory) {
      std::printf("| %s | %ld KiB | %ld KiB |\n", m.core.data(), m.short_kib, m.long_kib);
    }
  }

  // The summary: the idle animation on each core against its limit, and whether every run gave
  // its figure.
  std::printf("\nSummary:");
  for (size_t w = 0; w < workloads.size(); ++w) {
    if (workloads[w].load != Load::kIdle || workloads[w].vcd || rows[w].speed <= 0) {
      continue;
    }
    if (std::isfinite(rows[w].limit) && rows[w].limit > 0) {
      std::printf(" %s idle %sx of %sx (%.1f %%);", workloads[w].core.data(),
                  thousands(rows[w].speed).c_str(), thousands(rows[w].limit).c_str(),
                  100 * rows[w].speed / rows[w].limit);
    } else {
      std::printf(" %s idle %sx (no limit);", workloads[w].core.data(), thousands(rows[w].speed).c_str());
    }
  }
  std::printf(" %s; %.0f s\n",
              failures == 0 ? "every run gave its figure"
                            : (std::to_string(failures) + " runs failed").c_str(),
              progress.seconds());
  return failures == 0 ? 0 : 1;
}
