// Wires between models: the one way two parts of the board are connected.
//
// A Signal is a named level that tells its sinks when it changes, like an interrupt line or a DMA
// request between two chip blocks. `Line` is the one-bit form (interrupt lines, pin levels without
// their own times). A model exposes its outputs as signals it owns and takes its inputs as plain
// methods; the board connects one to the other, so that no model holds another.
//
// A TimedLine is the form for pin signals: a serial shifter hands over the edges of a whole
// character (or frame) at once, each with its own time, so that one scheduled event carries many
// edges. Sinks receive edges in batches, in time order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/scheduler.h"

namespace vboard {

template <typename Level> class Signal {
public:
  using Sink = std::function<void(const Level &)>;

  explicit Signal(std::string name, Level initial = {}) : name_(std::move(name)), level_(initial) {}
  Signal(const Signal &) = delete;
  Signal &operator=(const Signal &) = delete;

  const std::string &name() const { return name_; }
  const Level &level() const { return level_; }

  // A new level: the sinks are told, in the order they were connected, only when it differs. A
  // sink may set this signal again (a DMA controller answering a request at once); the level is
  // recorded before the sinks are called, so such a nested change is seen by everyone after it.
  void set(const Level &level) {
    if (level == level_) {
      return;
    }
    level_ = level;
    for (const auto &s : sinks_) {
      if (!(level_ == level)) {
        return; // a sink changed it again: the later level has been told already
      }
      s(level_);
    }
  }
  // Adds a sink and tells it the level the signal has now.
  void connect(Sink sink) {
    sinks_.push_back(std::move(sink));
    sinks_.back()(level_);
  }
  bool connected() const { return !sinks_.empty(); }
  size_t sinks() const { return sinks_.size(); }

private:
  std::string name_;
  Level level_;
  std::vector<Sink> sinks_;
};

using Line = Signal<bool>;

// One change of a timed line.
struct Edge {
  Picos when;
  bool level;
};

class TimedLine {
public:
  using Sink = std::function<void(const Edge *edges, size_t count)>;

  explicit TimedLine(std::string name, bool initial = false) : name_(std::move(name)), level_(initial) {}
  TimedLine(const TimedLine &) = delete;
  TimedLine &operator=(const TimedLine &) = delete;

  const std::string &name() const { return name_; }
  // The level after the last edge given (which may lie a little in the future).
  bool level() const { return level_; }

  // Changes in time order, each a real change (its level differs from the one before), none
  // before now nor before the previous edge, all before the driver's next event.
  void drive(const Edge *edges, size_t count) {
    if (count == 0) {
      return;
    }
    level_ = edges[count - 1].level;
    for (const auto &s : sinks_) {
      s(edges, count);
    }
  }
  // One change at `when`; nothing happens if the level is already `level`.
  void drive(bool level, Picos when) {
    if (level == level_) {
      return;
    }
    Edge e{when, level};
    drive(&e, 1);
  }
  void connect(Sink sink) { sinks_.push_back(std::move(sink)); }
  bool connected() const { return !sinks_.empty(); }

  // Some drivers compute their edges only when somebody wants them (a PWM output costs two edges a
  // period): the driver says how to switch them on, and a probe that needs them calls demand().
  void on_demand(std::function<void()> start) { on_demand_ = std::move(start); }
  void demand() {
    if (on_demand_) {
      on_demand_();
    }
  }

private:
  std::string name_;
  bool level_;
  std::vector<Sink> sinks_;
  std::function<void()> on_demand_;
};

} // namespace vboard
