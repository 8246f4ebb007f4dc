// Reverse execution's costs (machine/history.h): the run's speed with its history kept, and the
// time of going back over 10 virtual seconds.
//
// - run: 10 s of the light with a few presses, as any run (the input log is its history), and the
//   same run made again to its last point by run_to_point() (the instruction threshold on the block
//   hook's quick path active all the way, as a replay runs).
// - reverse_continue: at 10 s, back to the last write of the brightness (at 0.5 s), as the debug
//   port does it: one replay that notes the watchpoint's stops, one to the block of the last of
//   them and through it to its instruction, one to the point the debugger is shown.
// - reverse_stepi: at 10 s, one instruction back: a replay that finds the point before, one to it.
//
// Counters: virtual_s (the virtual time gone back over, or run).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "machine/history.h"

namespace {

using vboard::kMs;
using vboard::kSecond;
using vboard::Rig;
using vboard::RunPoint;

vboard::CoreRequest emulated() {
  vboard::CoreRequest r;
  r.name = "emulated";
  r.debugger = true;
  return r;
}

std::unique_ptr<Rig> ten_seconds() {
  auto rig = std::make_unique<Rig>(emulated());
  rig->board().diag.set_quiet(true);
  rig->press_at(Rig::Button::kRight, 500 * kMs);
  rig->type("status\r", 2 * kSecond);
  rig->core().run(10 * kSecond);
  return rig;
}

void run(benchmark::State &state) {
  RunPoint end = ten_seconds()->emulated()->point();
  for (auto _ : state) {
    Rig rig(emulated());
    rig.board().diag.set_quiet(true);
    rig.press_at(Rig::Button::kRight, 500 * kMs);
    rig.type("status\r", 2 * kSecond);
    if (state.range(0) == 0) {
      rig.core().run(10 * kSecond);
    } else {
      rig.core().run(2 * kSecond);
      if (!rig.emulated()->run_to_point(end, 9 * kSecond)) {
        state.SkipWithError("the run did not come to its last point");
        return;
      }
    }
  }
  state.counters["virtual_s"] = 10;
}

void reverse_continue(benchmark::State &state) {
  auto live = ten_seconds();
  vboard::History history(*live);
  uint32_t addr = live->emulated()->image().address_of("masterBrightness");
  vboard::ReplayStops stops;
  stops.watches.push_back({addr, 2, vboard::emulated::Access::kWrite});
  for (auto _ : state) {
    std::string error;
    auto hit = history.last_hit_before(history.present(), stops, error);
    auto back = hit ? history.replay({hit->point.instructions, hit->point.entries + 1, hit->point.cycles}, error)
                    : nullptr;
    if (!back || back->emulated()->peek(addr, 2) != 60) {
      state.SkipWithError(("no write found: " + error).c_str());
      return;
    }
  }
  state.counters["virtual_s"] = 9.5;
}

void reverse_stepi(benchmark::State &state) {
  auto live = ten_seconds();
  vboard::History history(*live);
  for (auto _ : state) {
    std::string error;
    auto before = history.previous(history.present(), error);
    if (!before || !history.replay(*before, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.counters["virtual_s"] = 10;
}

BENCHMARK(run)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(reverse_continue)->Unit(benchmark::kMillisecond);
BENCHMARK(reverse_stepi)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
