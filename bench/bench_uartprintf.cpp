// Host cost of UARTprintf on the virtual board: the start-up greeting (plain texts) and a line of
// numeric conversions. Each iteration formats into the transmit ring, with the UART running, and
// then discards what is still queued so that the ring never fills.
#include <benchmark/benchmark.h>

#include "support/native_board.h"
#include "machine/board.h"
#include "driverlib/gpio.h"
#include "driverlib/hw_ints.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/sysctl.h"
#include "support/greeting.h"
#include "utils/uartstdio.h"

namespace {

NativeBoard &ConsoleBoard() {
  static NativeBoard board;
  static vboard::Handler vectors[NUM_INTERRUPTS] = {};
  static bool ready = false;
  if (!ready) {
    board.diag.set_quiet(true);
    vectors[INT_UART0] = UARTStdioIntHandler;
    board.core.set_vectors(vectors, NUM_INTERRUPTS);
    SysCtlClockSet(0xC1000540);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);
    GPIOPinConfigure(GPIO_PA0_U0RX);
    GPIOPinConfigure(GPIO_PA1_U0TX);
    GPIOPinTypeUART(GPIO_PORTA_BASE, GPIO_PIN_0 | GPIO_PIN_1);
    UARTStdioInit(0);
    ready = true;
  }
  return board;
}

void BM_UARTprintfGreeting(benchmark::State &state) {
  ConsoleBoard();
  for (auto _ : state) {
    for (const char *text : greeting::kTexts) {
      UARTprintf(text);
    }
    UARTFlushTx(1);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * greeting::kChars);
  state.counters["chars"] = benchmark::Counter(double(state.iterations()) * greeting::kChars, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UARTprintfGreeting);

void BM_UARTprintfNumericLine(benchmark::State &state) {
  ConsoleBoard();
  uint32_t n = 0;
  for (auto _ : state) {
    // 10 conversions, about 70 characters.
    UARTprintf("t=%u x=%08x d=%d w=%5d z=%05d h=%x c=%c s=%s u=%10u p=%p\n", n, n * 2654435761u, -int32_t(n),
               int32_t(n % 1000), -int32_t(n % 100), n, 'A' + int(n % 26), "ok", 4294967295u, 0x4000C000u);
    UARTFlushTx(1);
    ++n;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 10);
}
BENCHMARK(BM_UARTprintfNumericLine);

} // namespace

BENCHMARK_MAIN();
