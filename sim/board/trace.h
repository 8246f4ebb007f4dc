// The trace recorder: a VCD file of named signals, as a logic analyser on the board would take
// them. Timescale 1 ns; every signal's value is dumped at time 0.
//
// A timed line (a pin) hands over its changes with their times; a serial shifter hands over a whole
// character at once, so changes of different signals do not arrive in time order. They are kept
// until virtual time has passed them (no later change can come before now) and written in time
// order. A plain line's changes happen now.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/line.h"
#include "base/scheduler.h"

namespace vboard {

class Trace {
public:
  explicit Trace(Scheduler &sched) : sched_(sched) {}
  ~Trace();
  Trace(const Trace &) = delete;
  Trace &operator=(const Trace &) = delete;

  // Signals to record, each under `name` in the file, in the order added (before start()).
  void add(const std::string &name, TimedLine &line);
  void add(const std::string &name, Line &line);
  // One bit of a signal of another kind: `bit` maps its level to the bit recorded.
  template <typename Level>
  void add(const std::string &name, Signal<Level> &signal, bool (*bit)(const Level &)) {
    size_t s = signals_.size();
    signals_.push_back({name, [&signal, bit] { return bit(signal.level()); }});
    signal.connect([this, s, bit](const Level &level) { on_change(s, bit(level), sched_.now()); });
  }
  bool has(const std::string &name) const;

  // Opens `path` and writes the header and the current level of every signal at time 0. Returns
  // false with `error` set if the file cannot be written. With `from` later than now (a run made
  // again to a snapshot's time), the recording shows from then: the levels at `from`, and the
  // changes after it.
  bool start(const std::string &path, std::string &error, Picos from = 0);
  // Writes what is left and closes the file. Returns false with `error` set if a write failed.
  bool stop(std::string &error);
  bool recording() const { return recording_ || held_; }
  // Follows the signals without a file: a board made again to a point before it takes the place
  // of another board's run. Changes only set the levels, until take_over().
  void hold();
  // Goes on with `old`'s recording, `old` being a trace of the same signals on the board whose run
  // this (held) trace's board takes the place of from now on: `old`'s file keeps what it wrote
  // before this board's time, and goes on from there with this board's levels (a $dumpall) and
  // its changes. `old` stops either way; false with `error` when its file cannot be cut or
  // written, or the signals differ. Nothing to do when `old` records nothing.
  bool take_over(Trace &old, std::string &error);
  // Writes the changes that virtual time has passed.
  void flush();

private:
  // A change kept until it is written.
  struct Change {
    Picos when;
    uint32_t signal;
    bool level;
  };
  struct Signal_ {
    std::string name;
    std::function<bool()> level;
  };
  // A signal's identifier code as the file writes it: up to 3 characters.
  struct Code {
    char text[4];
    uint8_t size;
  };
  void on_change(size_t signal, bool level, Picos when);
  void on_changes(size_t signal, const Edge *edges, size_t count);
  std::string dumpvars();
  bool cut_file(Picos from, std::string &error);
  void write_until(Picos limit, bool all);
  void append(const char *text, size_t size);
  void write_out();
  static std::string code(size_t signal);
  void make_codes();

  Scheduler &sched_;
  std::vector<Signal_> signals_;
  std::ofstream out_;
  std::string path_;
  bool recording_ = false; // the file is open
  std::vector<Change> pending_;
  std::vector<uint8_t> last_;
  std::vector<Code> codes_;
  // The text not yet written to the file, written out in large blocks.
  std::vector<char> text_;
  size_t text_used_ = 0;
  uint64_t last_time_ = 0; // nanoseconds
  // The digits of time_high_ / 10000 (time_high_: a time with its last four digits 0), which the
  // times from time_high_ to 9999 ns after it share.
  uint64_t time_high_ = UINT64_MAX - 10000;
  char time_digits_[24] = {};
  size_t time_size_ = 0;
  Picos from_ = 0;       // the time the recording shows from
  bool dumped_ = false;  // the levels at from_ written
  bool held_ = false;    // following the signals without a file (hold())
  bool goes_on_ = false; // the levels at from_ continue another run's file ($dumpall)
};

} // namespace vboard
