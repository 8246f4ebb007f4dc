// Host cost of the strip driver: encoding one frame (WS2812update with the uDMA controller held,
// so that only the composition, the encoding and the start are measured), and one whole frame
// through the models (encoding, 205 bytes through uDMA and SSI2, the strip decoding and latching).
#include <benchmark/benchmark.h>

#include "support/native_board.h"
#include "machine/board.h"
#include "driverlib/hw_ints.h"
#include "driverlib/hw_udma.h"
#include "driverlib/sysctl.h"
#include "ws2812.h"

namespace {

void SetUpStrip(NativeBoard &board, vboard::Handler *vectors) {
  vectors[INT_SSI2] = SSI2IRQandler;
  board.core.set_vectors(vectors, NUM_INTERRUPTS);
  SysCtlClockSet(0xC1000540);
  WS2812init();
  board.core.run_until([] { return ledBusy == 0; }, vboard::kSecond);
  for (int i = 0; i < LEDS_PHYS; ++i) {
    ws2812ledRGB[i] = {uint8_t(i * 17), uint8_t(255 - i * 5), uint8_t(i * 3)};
  }
  masterBrightness = 60;
}

void BM_WS2812update(benchmark::State &state) {
  NativeBoard board;
  vboard::Handler vectors[NUM_INTERRUPTS] = {};
  SetUpStrip(board, vectors);
  HWREG(UDMA_CFG) = 0; // hold the controller: the transfer is programmed, nothing moves
  for (auto _ : state) {
    ledBusy = 0;
    benchmark::DoNotOptimize(WS2812update());
  }
}
BENCHMARK(BM_WS2812update);

void BM_WS2812frameThroughTheModels(benchmark::State &state) {
  NativeBoard board;
  vboard::Handler vectors[NUM_INTERRUPTS] = {};
  SetUpStrip(board, vectors);
  for (auto _ : state) {
    uint64_t n = board.strip.frame_count();
    WS2812update();
    board.core.run_until([&] { return board.strip.frame_count() > n && !board.ssi2.busy(); },
                         vboard::kSecond);
  }
}
BENCHMARK(BM_WS2812frameThroughTheModels);

} // namespace

BENCHMARK_MAIN();
