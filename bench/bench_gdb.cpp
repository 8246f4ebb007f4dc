// The debug port's costs, against vboard of this build as a process: what an attached but idle
// debugger costs the run (virtual seconds per wall second of a whole run, with no debugger and with
// one that attached and let the processor go), and the round trips a debugger waits for (a
// register read, a single step, a memory read), in no-ack mode as GDB talks.
//
// Counters: virtual_s_per_wall_s and virtual_s_per_cpu_s (vboard's own processor time) for the
// runs; the round trips are the benchmarks' times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "support/rsp_client.h"
#include "support/vboard_process.h"

namespace {

constexpr double kRunSeconds = 60;

// A folder for a vboard process's output, gone with it.
struct WorkDir {
  std::string path;
  WorkDir() {
    char tmpl[] = "/tmp/bench_gdb_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~WorkDir() { std::filesystem::remove_all(path); }
};

// One whole headless run of kRunSeconds; with `debugger`, a client attaches at the reset vector,
// lets the processor go and waits for the end of the run without a word. Returns the wall time and
// the processor time vboard took (the latter depends less on what else the machine runs).
std::pair<double, double> run_times(bool debugger) {
  WorkDir dir;
  vboard_process::Process vb(dir.path);
  const std::string seconds = std::to_string(kRunSeconds);
  auto t0 = std::chrono::steady_clock::now();
  if (!debugger) {
    vb.start({"--headless", "--seconds", seconds}, "");
    vb.wait(std::chrono::minutes(5));
  } else {
    std::string where = vb.start({"--headless", "--seconds", seconds, "--gdb", "127.0.0.1:0", "--gdb-wait"},
                                 "gdb server on ");
    rsp_client::Client c(where);
    c.request("qSupported");
    c.request("?");
    c.request("c"); // the reply comes at the end of the run: W00
    vb.wait(std::chrono::minutes(5));
  }
  auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), vb.cpu_seconds()};
}

void run_speed(benchmark::State &state, bool debugger) {
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    auto [w, c] = run_times(debugger);
    wall += w;
    cpu += c;
  }
  double runs = double(state.iterations());
  state.counters["virtual_s_per_wall_s"] = kRunSeconds * runs / wall;
  state.counters["virtual_s_per_cpu_s"] = kRunSeconds * runs / cpu;
}

void BM_RunWithoutDebugger(benchmark::State &state) { run_speed(state, false); }
BENCHMARK(BM_RunWithoutDebugger)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RunWithIdleDebugger(benchmark::State &state) { run_speed(state, true); }
BENCHMARK(BM_RunWithIdleDebugger)->Unit(benchmark::kMillisecond)->Iterations(5);

// A board halted in the firmware's main loop, with a client attached in no-ack mode.
struct Halted {
  WorkDir dir;
  vboard_process::Process vb{dir.path};
  std::unique_ptr<rsp_client::Client> c;
  Halted() {
    std::string where = vb.start({"--headless", "--gdb", "127.0.0.1:0"}, "gdb server on ");
    c = std::make_unique<rsp_client::Client>(where);
    c->request("qSupported");
    c->request("QStartNoAckMode");
    c->set_no_ack();
    c->request("?");
  }
  ~Halted() {
    c->request("k");
    vb.wait();
  }
};

void BM_RegisterReadRoundTrip(benchmark::State &state) {
  Halted h;
  for (auto _ : state) {
    benchmark::DoNotOptimize(h.c->request("pf"));
  }
}
BENCHMARK(BM_RegisterReadRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_AllRegistersRoundTrip(benchmark::State &state) {
  Halted h;
  for (auto _ : state) {
    benchmark::DoNotOptimize(h.c->request("g"));
  }
}
BENCHMARK(BM_AllRegistersRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_StepRoundTrip(benchmark::State &state) {
  Halted h;
  for (auto _ : state) {
    benchmark::DoNotOptimize(h.c->request("vCont;s:1"));
  }
}
BENCHMARK(BM_StepRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_MemoryRead256RoundTrip(benchmark::State &state) {
  Halted h;
  for (auto _ : state) {
    benchmark::DoNotOptimize(h.c->request("m20000000,100"));
  }
}
BENCHMARK(BM_MemoryRead256RoundTrip)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
