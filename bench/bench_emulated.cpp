// The emulated core running the shipped image (build/bin/firmware.elf): virtual seconds per wall
// second with and without idle fast-forward, and the instruction counts of the firmware's work:
// per frame (WS2812update and its completion interrupt), per idle tick, per tick that turns the
// colour wheel, and the deepest stack.
//
// Counters: virtual_s_per_wall_s, MIPS (emulated instructions per wall microsecond); the profile
// benchmark reports instructions as counters (they do not depend on the host).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "support/firmware_rig.h"
#include "machine/board.h"
#include "machine/emulated/emulated_core.h"
#include "driverlib/hw_ints.h"

namespace {

using vboard::kMs;
using vboard::kSecond;
using vboard::Picos;

void run_speed(benchmark::State &state, bool fast_forward, Picos span) {
  double virtual_s = 0, wall_s = 0, instructions = 0;
  for (auto _ : state) {
    vboard::Rig rig(firmware_request(vboard::EmulatedCore::kName, fast_forward));
    vboard::Board &board = rig.board();
    board.diag.set_quiet(true);
    vboard::EmulatedCore &core = *rig.emulated();
    // A button held for a while, so that the run has ticks with and without actions.
    board.buttons.hold(vboard::Buttons::Button::kRight, 1 * kSecond, 800 * kMs);
    auto t0 = std::chrono::steady_clock::now();
    core.run(span);
    auto t1 = std::chrono::steady_clock::now();
    virtual_s += double(span) / double(kSecond);
    wall_s += std::chrono::duration<double>(t1 - t0).count();
    instructions += double(core.instructions());
    if (core.fault()) {
      state.SkipWithError(core.fault()->c_str());
      return;
    }
  }
  state.counters["virtual_s_per_wall_s"] = virtual_s / wall_s;
  state.counters["MIPS"] = instructions / wall_s / 1e6;
  state.counters["virtual_s"] = virtual_s / double(state.iterations());
}

void BM_EmulatedWithFastForward(benchmark::State &state) { run_speed(state, true, 10 * kSecond); }
BENCHMARK(BM_EmulatedWithFastForward)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EmulatedWithoutFastForward(benchmark::State &state) { run_speed(state, false, 2 * kSecond); }
BENCHMARK(BM_EmulatedWithoutFastForward)->Unit(benchmark::kMillisecond)->Iterations(2);

// Instruction counts of the firmware's work, phase by phase.
void BM_EmulatedInstructionCounts(benchmark::State &state) {
  for (auto _ : state) {
    vboard::Rig rig(firmware_request(vboard::EmulatedCore::kName));
    vboard::Board &board = rig.board();
    board.diag.set_quiet(true);
    vboard::EmulatedCore &core = *rig.emulated();
    core.profile("WS2812update");
    auto per_entry = [&core](int e) {
      const auto &s = core.stats();
      return s.entries[e] ? double(s.handler_instructions[e]) / double(s.entries[e]) : 0.0;
    };
    auto per_call = [&core] {
      const auto &f = core.stats().functions[0];
      return f.calls ? double(f.instructions) / double(f.calls) : 0.0;
    };

    // Normal mode, no button: idle ticks and plain frames.
    core.run(500 * kMs);
    core.clear_stats();
    core.run(2 * kSecond);
    state.counters["idle_tick"] = per_entry(FAULT_SYSTICK);
    state.counters["WS2812update"] = per_call();
    state.counters["SSI2_completion"] = per_entry(INT_SSI2);
    state.counters["frame"] = per_call() + per_entry(INT_SSI2);

    // Automatic mode from tick 301: every tick turns the wheel.
    core.run(1 * kSecond);
    core.clear_stats();
    core.run(2 * kSecond);
    state.counters["wheel_tick"] = per_entry(FAULT_SYSTICK);
    state.counters["frame_auto"] = per_call() + per_entry(INT_SSI2);
    state.counters["deepest_stack_bytes"] = core.deepest_stack();
    std::fprintf(stderr, "%s", core.report().c_str());
  }
}
BENCHMARK(BM_EmulatedInstructionCounts)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
