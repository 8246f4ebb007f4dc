// Runs one scenario against a board and the core beside it, step after step against virtual time:
// actions go to the board's inputs as vboard's options give them (buttons, console typing, a
// power-on reset), and expectations look at what the board shows (console output, latched strip
// frames, the board LED's PWM colour, line levels, strip timing, the processor's faults), each
// waited for with the core's run_until() within its time-out and the file's time limit. The first
// step that fails ends the run; the rest are skipped.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machine/board.h"
#include "machine/core.h"
#include "machine/rig.h"
#include "machine/rig_holder.h"
#include "machine/snapshot.h"
#include "scenario/parser.h"
#include "scenario/result.h"
#include "scenario/scenario.h"
#include "scenario/steps.h"

namespace vboard::scenario {

// The lines expect-pin can name on this board: the nets and every probe.
LineNames line_names(Board &board);

class Runner {
public:
  // The holder's rig fresh, at reset; the board's strip takes the scenario's LED part here. A
  // restore step puts a rig of its own in the holder's place, made as the first was.
  Runner(RigHolder &holder, const Scenario &scenario);
  ~Runner();
  Runner(const Runner &) = delete;
  Runner &operator=(const Runner &) = delete;

  FileResult run();

  // --- What the steps do (scenario/steps.cpp), each from the present moment.
  using Failure = StepFailure;
  using Check = StepCheck; // nullopt: the step passed
  Rig &rig() { return holder_.rig(); }
  Check delay(const Delay &d);
  Check hold(const Hold &h);
  Check wait_console(const WaitConsole &w);
  Check expect_strip(const ExpectStrip &e);
  Check expect_board_led(const ExpectBoardLed &e);
  Check expect_pin(const ExpectPin &e);
  Check expect_no_violations();
  Check expect_no_fault();
  Check take_snapshot(const TakeSnapshot &t);
  Check restore(const Restore &r);

private:
  // A line's level at the present moment, from its edges (which can come ahead of time); edges
  // already past are folded in as new ones come, so that a busy line keeps only those ahead.
  class Level {
  public:
    void edge(bool level, Picos when, Picos now);
    bool at(Picos now);

  private:
    bool level_ = false;
    std::deque<std::pair<Picos, bool>> ahead_;
  };
  enum class Wait { kDone, kTimeout, kLimit };

  // A snapshot step's snapshot, and what the runner had seen when it was taken.
  struct Saved {
    Snapshot snapshot;
    std::string console;
    size_t cursor = 0;
    uint64_t violations = 0;
    std::optional<Violation> first_violation;
  };

  void attach();
  Wait run_for(const std::function<bool()> &done, Picos span);
  Failure limit_reached() const;
  std::string fault_note() const;

  RigHolder &holder_;
  size_t follower_ = 0;
  Board *board_;
  Core *core_;
  const Scenario &scenario_;
  Picos start_ = 0, deadline_ = 0;

  std::string console_; // everything the console has received
  size_t cursor_ = 0;   // where the next wait-console looks from

  bool collecting_ = false;
  std::vector<Frame> fresh_; // frames latched since the strip step began
  uint64_t violations_ = 0;
  std::optional<Violation> first_violation_;

  std::map<std::string, std::unique_ptr<Level>> levels_; // by probe name
  std::map<std::string, Saved> saved_;                   // by snapshot name
};

} // namespace vboard::scenario
