// The whole firmware from reset on the native core: virtual seconds per wall second.
//
// The firmware keeps its state in statics, so every run needs a fresh image: each iteration forks,
// the child runs the firmware from reset on a board of its own and reports its wall time through a
// pipe, and the parent takes that as the iteration's time.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "support/native_board.h"
#include "machine/board.h"
#include "startup_gcc.h"

namespace {

constexpr int kVirtualSeconds = 60;

enum class Load { kIdle, kButtonsAndTrace };

// In the child: the run itself. Returns its wall time in seconds, or a negative value on failure.
double run_firmware(Load load) {
  NativeBoard board;
  board.diag.set_quiet(true);
  board.core.set_vectors(g_pfnVectors, NUM_INTERRUPTS);
  if (load == Load::kButtonsAndTrace) {
    std::string error;
    board.probe_defaults();
    if (!board.trace.start("/dev/null", error)) {
      return -1;
    }
    // A press of each button every few seconds, and one held for repeats.
    for (int s = 1; s < kVirtualSeconds; s += 3) {
      board.buttons.hold(vboard::Buttons::Button::kRight, s * vboard::kSecond, 100 * vboard::kMs);
      board.buttons.hold(vboard::Buttons::Button::kLeft, (s + 1) * vboard::kSecond, 1500 * vboard::kMs);
    }
  }
  auto start = std::chrono::steady_clock::now();
  board.core.run(ResetISR, kVirtualSeconds * vboard::kSecond);
  std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  std::string error;
  board.trace.stop(error);
  if (board.strip.frame_count() < uint64_t(kVirtualSeconds) * 20) {
    return -1; // the firmware did not run as it should: no figure
  }
  return wall.count();
}

void BM_WholeFirmwareFromReset(benchmark::State &state, Load load) {
  double total_wall = 0;
  int runs = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      double wall = run_firmware(load);
      (void)!write(fds[1], &wall, sizeof wall);
      _exit(0);
    }
    close(fds[1]);
    double wall = -1;
    if (read(fds[0], &wall, sizeof wall) != sizeof wall) {
      wall = -1;
    }
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    if (wall <= 0) {
      state.SkipWithError("the firmware run failed");
      return;
    }
    state.SetIterationTime(wall);
    total_wall += wall;
    ++runs;
  }
  if (runs > 0) {
    state.counters["virtual_s_per_wall_s"] = runs * kVirtualSeconds / total_wall;
  }
}

BENCHMARK_CAPTURE(BM_WholeFirmwareFromReset, idle, Load::kIdle)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WholeFirmwareFromReset, buttons_and_trace, Load::kButtonsAndTrace)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
