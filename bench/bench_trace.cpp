// Host cost of the trace (the VCD writer) per recorded change, on the mix a run of the light gives
// it: the strip's line in batches of a byte's edges ahead of time (as the SSI hands them over), the
// console's transmit line a character's edges ahead, the trace pin and an LED pin changing now,
// and a write-out every millisecond of virtual time (as a run's pace step does). The file is
// /dev/null, so the figure is the recorder's own work: ordering, formatting and the writes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/line.h"
#include "base/scheduler.h"
#include "board/trace.h"

namespace {

using vboard::Edge;
using vboard::kMs;
using vboard::kNs;
using vboard::kUs;
using vboard::Picos;

void BM_TraceChanges(benchmark::State &state) {
  vboard::Scheduler sched;
  vboard::TimedLine ws("ws"), uart_tx("uart_tx"), uart_rx("uart_rx");
  vboard::Line trace_pin("trace"), led_r("led_r"), led_g("led_g"), led_b("led_b");
  vboard::Trace trace(sched);
  trace.add("ws", ws);
  trace.add("uart_tx", uart_tx);
  trace.add("uart_rx", uart_rx);
  trace.add("trace", trace_pin);
  trace.add("led_r", led_r);
  trace.add("led_g", led_g);
  trace.add("led_b", led_b);
  std::string error;
  if (!trace.start("/dev/null", error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  uint64_t changes = 0, steps = 0;
  uint32_t byte = 0x5A;
  bool tx_level = true, pin = false;
  Picos next_flush = kMs;
  std::vector<Edge> edges;
  for (auto _ : state) {
    // One step of 10 us: a strip byte's 16 edges (1.25 us a bit) from now on.
    const Picos t = sched.now();
    edges.clear();
    for (int bit = 0; bit < 8; ++bit) {
      const Picos start = t + Picos(bit) * 1250 * kNs;
      const Picos high = ((byte >> (7 - bit)) & 1) ? 700 * kNs : 350 * kNs;
      edges.push_back({start, true});
      edges.push_back({start + high, false});
    }
    ws.drive(edges.data(), edges.size());
    changes += edges.size();
    byte = byte * 1103515245u + 12345u;
    // Every ninth step a console character ahead: alternate bits, about 5 edges over 87 us.
    if (++steps % 9 == 0) {
      edges.clear();
      for (int bit = 0; bit < 10; bit += 2) {
        tx_level = !tx_level;
        edges.push_back({t + Picos(bit) * 8680 * kNs, tx_level});
      }
      if (!tx_level) {
        tx_level = true;
        edges.push_back({t + 10 * 8680 * kNs, true});
      }
      uart_tx.drive(edges.data(), edges.size());
      changes += edges.size();
    }
    // The trace pin and an LED pin now.
    pin = !pin;
    trace_pin.set(pin);
    led_r.set(pin);
    changes += 2;
    sched.run_until(t + 10 * kUs);
    if (sched.now() >= next_flush) {
      trace.flush();
      next_flush += kMs;
    }
  }
  trace.stop(error);
  state.SetItemsProcessed(int64_t(changes));
  state.counters["ns_per_change"] =
      benchmark::Counter(double(changes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TraceChanges);

} // namespace

BENCHMARK_MAIN();
