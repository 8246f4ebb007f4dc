// Host cost of one 100 Hz tick of the application: SysTickIntHandler called as the tick calls it,
// with the button poll going through the GPIO model and the board LED's match registers through
// the timer models. An idle tick (no button, wheel still) and a tick on which the automatic wheel
// moves (three sines and three match registers); and a virtual second of idle ticks taken through
// SysTick and the native core's dispatch.
#include <benchmark/benchmark.h>

#include "support/native_board.h"
#include "machine/board.h"
#include "driverlib/hw_ints.h"
#include "driverlib/sysctl.h"
#include "driverlib/systick.h"
#include "drivers/buttons.h"
#include "drivers/rgb.h"
#include "main.h"
#include "support/app_start.h"
#include "ws2812.h"

namespace {

void StartApp(NativeBoard &board, vboard::Handler *vectors) {
  vectors[FAULT_SYSTICK] = SysTickIntHandler;
  board.core.set_vectors(vectors, NUM_INTERRUPTS);
  app_start::clock_state_led_buttons();
}

void BM_TickIdle(benchmark::State &state) {
  NativeBoard board;
  vboard::Handler vectors[NUM_INTERRUPTS] = {};
  StartApp(board, vectors);
  for (auto _ : state) {
    g_sAppState.ulModeTimer = 0; // stays in the manual mode: the wheel does not move
    SysTickIntHandler();
  }
  benchmark::DoNotOptimize(g_sAppState.ulColors[RED]);
}
BENCHMARK(BM_TickIdle);

void BM_TickWheelMoving(benchmark::State &state) {
  NativeBoard board;
  vboard::Handler vectors[NUM_INTERRUPTS] = {};
  StartApp(board, vectors);
  g_sAppState.ulModeTimer = APP_AUTO_MODE_TIMEOUT;
  g_sAppState.ulMode = APP_MODE_AUTO;
  for (auto _ : state) {
    SysTickIntHandler();
  }
  benchmark::DoNotOptimize(g_sAppState.ulColors[RED]);
}
BENCHMARK(BM_TickWheelMoving);

// 100 idle ticks per iteration, each an expiry of the SysTick model dispatched by the native core.
void BM_IdleSecondOfTicksThroughTheCore(benchmark::State &state) {
  NativeBoard board;
  vboard::Handler vectors[NUM_INTERRUPTS] = {};
  StartApp(board, vectors);
  app_start::tick();
  for (auto _ : state) {
    g_sAppState.ulModeTimer = 0;
    board.core.idle(vboard::kSecond);
  }
  state.counters["ticks"] = benchmark::Counter(double(state.iterations()) * APP_SYSTICKS_PER_SEC,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IdleSecondOfTicksThroughTheCore)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
