// The board's signals by name, for the trace and for tools that watch a line ("pb7", "ssi2_irq",
// "ssi2_tx_dma_single", "udma_ch13_done", ...). The rows of the wiring table register the signals
// they name; a name then records the signal into a trace or hands its levels to a sink.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/line.h"
#include "base/scheduler.h"
#include "board/trace.h"
#include "chip/ssi.h"

namespace vboard {

class Probes {
public:
  using Sink = std::function<void(bool level, Picos when)>;

  explicit Probes(const Scheduler &sched) : sched_(sched) {}

  // A signal's name as probes and traces use it: lower case, '.' as '_' ("PB.7" is "pb_7").
  static std::string name_of(const std::string &signal_name);

  // A line with timed edges. `routed` are the peripheral outputs that reach it, which work out
  // their edges only when asked (a PWM output): asked whenever the line is recorded or watched.
  void add(const std::string &name, TimedLine &line, std::vector<TimedLine *> routed = {});
  void add(const std::string &name, Line &line);
  // A DMA request line: its single or its burst request.
  void add(const std::string &name, DmaLine &line, bool burst);

  bool has(const std::string &name) const { return find(name) != nullptr; }
  // Records the signal `name` into `trace` as `trace_name`. Returns false for an unknown name.
  bool record(const std::string &name, const std::string &trace_name, Trace &trace) const;
  // Calls `sink` with the level now and then with every change and its time (a timed line's edges
  // can come a little ahead of now, each with its own time). Returns false for an unknown name.
  bool watch(const std::string &name, Sink sink) const;
  std::vector<std::string> names() const;

private:
  struct Entry {
    std::string name;
    std::function<void(Trace &, const std::string &)> record;
    std::function<void(Sink)> watch;
  };
  const Entry *find(const std::string &name) const;

  const Scheduler &sched_;
  std::vector<Entry> entries_;
};

} // namespace vboard
