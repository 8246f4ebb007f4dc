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
#include <cstdint>
#include <cstring>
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

// The bit positions at which an 8-bit frame sent most significant bit first changes the line, for
// each frame and level before it: the first change goes to the other level, and so on alternately.
struct ByteEdges {
  uint8_t count = 0;
  uint8_t at[8] = {};
};
struct ByteEdgeTable {
  ByteEdges e[2][256];
  constexpr ByteEdgeTable() {
    for (int before = 0; before < 2; ++before) {
      for (int data = 0; data < 256; ++data) {
        ByteEdges &x = e[before][data];
        bool level = before != 0;
        for (int i = 0; i < 8; ++i) {
          bool b = ((data >> (7 - i)) & 1) != 0;
          if (b != level) {
            level = b;
            x.at[x.count++] = uint8_t(i);
          }
        }
      }
    }
  }
};
inline constexpr ByteEdgeTable kByteEdges;

// A serial shifter's frames handed over whole, as the transaction they are: 8-bit frames, most
// significant bit first, back to back on one bit grid. Frame n's bit i holds the line from
// start + n * frame + i * bit for one bit time; the line was at `before` until then. A sink that
// takes these works out what the edges would tell it; for the others the line makes the edges.
struct FrameRun {
  Picos start = 0;
  uint64_t bit = 0, frame = 0; // picoseconds; the whole run lies within 2^63 ps of its start
  const uint8_t *data = nullptr;
  size_t count = 0;
  bool before = false;

  // The level after frame `n` (its last bit).
  bool level_after(size_t n) const { return (data[n] & 1) != 0; }
  bool level_before(size_t n) const { return n == 0 ? before : level_after(n - 1); }
  const ByteEdges &edges_of(size_t n) const { return kByteEdges.e[level_before(n) ? 1 : 0][data[n]]; }
  Picos edge_time(size_t n, unsigned at) const { return start + Picos(n * frame + at * bit); }

  // What a sink of edges needs to know of them without making them.
  struct Summary {
    size_t edges = 0; // 0, 1, or 2 for two or more
    Edge first{}, last{};
  };
  Summary summary() const {
    Summary s;
    size_t f = 0;
    while (f < count && edges_of(f).count == 0) {
      ++f;
    }
    if (f == count) {
      return s;
    }
    size_t l = count - 1;
    // A run's tail of zero frames (a reset gap) eight at a time: frames l-7 .. l hold no edge when
    // they are all 0 and the frame before them ends low.
    while (l >= f + 8 && (data[l - 8] & 1) == 0 && frames8_zero(data + l - 7)) {
      l -= 8;
    }
    while (edges_of(l).count == 0) {
      --l;
    }
    const ByteEdges &fe = edges_of(f), &le = edges_of(l);
    s.edges = l != f || fe.count > 1 ? 2 : 1;
    s.first = Edge{edge_time(f, fe.at[0]), !level_before(f)};
    s.last = Edge{edge_time(l, le.at[le.count - 1]), level_after(l)};
    return s;
  }
  static bool frames8_zero(const uint8_t *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w == 0;
  }
  // The edges, in time order, appended to `out`.
  void edges(std::vector<Edge> &out) const {
    for (size_t n = 0; n < count; ++n) {
      const ByteEdges &x = edges_of(n);
      bool level = level_before(n);
      for (int k = 0; k < x.count; ++k) {
        level = !level;
        out.push_back(Edge{edge_time(n, x.at[k]), level});
      }
    }
  }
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
  // A run of frames (see FrameRun): when every sink takes runs, they get it as it is; otherwise
  // the line makes its edges and every sink gets those, as from drive(edges, count).
  void drive(const FrameRun &run) {
    if (run.count == 0) {
      return;
    }
    if (!takes_runs()) {
      std::vector<Edge> edges;
      run.edges(edges);
      drive(edges.data(), edges.size());
      return;
    }
    level_ = run.level_after(run.count - 1);
    for (const auto &s : runs_) {
      s(run);
    }
  }
  void connect(Sink sink) {
    sinks_.push_back(std::move(sink));
    runs_.emplace_back();
  }
  // A sink that also takes runs of frames whole.
  using RunSink = std::function<void(const FrameRun &run)>;
  void connect(Sink sink, RunSink run) {
    sinks_.push_back(std::move(sink));
    runs_.push_back(std::move(run));
    ++run_sinks_;
  }
  bool connected() const { return !sinks_.empty(); }
  // Whether every sink takes runs whole, so that nobody needs the edges one by one.
  bool takes_runs() const { return !sinks_.empty() && run_sinks_ == sinks_.size(); }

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
  std::vector<RunSink> runs_; // beside sinks_: the run form of each sink, if it has one
  size_t run_sinks_ = 0;
  std::function<void()> on_demand_;
};

} // namespace vboard
