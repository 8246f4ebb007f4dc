// Snapshots of the emulated run (machine/snapshot.h): the size of a snapshot, the time to take and
// write one, and the time to load one, which makes the run again from power-on to its time (so it
// grows with that time: a snapshot at 10 s and one at 60 s of virtual time).
//
// Counters: bytes (the file's size), inputs (in the snapshot), virtual_s (the snapshot's time).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "machine/rig.h"
#include "machine/snapshot.h"

namespace {

using vboard::kMs;
using vboard::kSecond;
using vboard::Picos;
using vboard::Rig;

vboard::CoreRequest emulated() {
  vboard::CoreRequest r;
  r.name = "emulated";
  return r;
}

// A run to `at` with a few inputs: presses, typed lines.
std::unique_ptr<Rig> run_to(Picos at) {
  auto rig = std::make_unique<Rig>(emulated());
  rig->board().diag.set_quiet(true);
  for (Picos t = 1 * kSecond; t < at; t += 2 * kSecond) {
    rig->press_at(Rig::Button::kRight, t);
    rig->type("status\r", t + 500 * kMs);
  }
  rig->core().run(at);
  return rig;
}

void take(benchmark::State &state) {
  Picos at = Picos(state.range(0)) * kSecond;
  auto rig = run_to(at);
  const std::string path = "/tmp/vboard-bench-" + std::to_string(getpid()) + ".snap";
  size_t bytes = 0, inputs = 0;
  for (auto _ : state) {
    std::string error;
    auto s = vboard::take_snapshot(*rig, at, error);
    if (!s || !vboard::save_snapshot(*s, path, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    bytes = s->text().size();
    inputs = s->inputs.size();
  }
  std::remove(path.c_str());
  state.counters["bytes"] = double(bytes);
  state.counters["inputs"] = double(inputs);
  state.counters["virtual_s"] = double(state.range(0));
}

void load(benchmark::State &state) {
  Picos at = Picos(state.range(0)) * kSecond;
  std::string error;
  auto snapshot = vboard::take_snapshot(*run_to(at), at, error);
  for (auto _ : state) {
    Rig fresh(emulated());
    fresh.board().diag.set_quiet(true);
    if (!vboard::restore_snapshot(fresh, *snapshot, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.counters["virtual_s"] = double(state.range(0));
}

// The same run without a snapshot, for comparison with load: what making the run again costs on
// top of the run itself (the digest).
void plain_run(benchmark::State &state) {
  for (auto _ : state) {
    run_to(Picos(state.range(0)) * kSecond);
  }
  state.counters["virtual_s"] = double(state.range(0));
}

BENCHMARK(take)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(load)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_run)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
