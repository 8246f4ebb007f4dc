// A processor that runs the firmware against the board. Two implement it: the native core (the
// host build of the firmware as host code) and the emulated core (the shipped image instruction by
// instruction). Everything above them (vboard, its tools, the tests) drives the firmware through
// this interface and asks which core runs only for what one of them alone can do.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/scheduler.h"

namespace vboard {

class Core {
public:
  virtual ~Core() = default;

  // "native" or "emulated".
  virtual std::string_view name() const = 0;

  // Processor reset: the next run starts at the reset vector with the processor's reset state
  // (Board::reset puts the models back to theirs; a power-on reset wants both).
  virtual void reset() = 0;

  // Runs from where the processor stands for `span` of virtual time. A run also ends early when
  // stop() is called (from the hook). The processor can be run on afterwards from where it stood.
  virtual void run(Picos span) = 0;
  // Runs until `done` holds (checked after every event and at every point the hook is called) or
  // `limit` of virtual time has passed, or stop() is called. Returns whether `done` held.
  virtual bool run_until(const std::function<bool()> &done, Picos limit) = 0;
  // Ends the current run at the next point where the processor can stop cleanly. Meant to be
  // called from the hook; a call outside a run ends the next run at once.
  virtual void stop() = 0;
  // Whether the last run ended through stop().
  virtual bool stopped() const = 0;

  // Called at every preemption point (native) or whenever an event has run (emulated), at least
  // once per firmware tick: the live view paces itself here, tools look at the board.
  virtual void set_hook(std::function<void()> hook) = 0;
  // A hook that needs no more than the events (the live view's pace, the stop signal, the tools'
  // polls): called where an event has run, at least once per firmware tick; on a core that calls
  // its hook at every preemption point, only at those after an event, and at one at least every
  // 10 ms of virtual time. The default is the hook.
  virtual void set_pace_hook(std::function<void()> hook) { set_hook(std::move(hook)); }

  // The first fault the firmware ran into, as text; the processor then entered the fault's vector.
  virtual const std::optional<std::string> &fault() const = 0;
  // Whether the processor locked up (a fault while handling a hard fault or an NMI).
  virtual bool locked_up() const = 0;
  // Exception handlers entered so far, by exception number.
  virtual uint64_t entries(int exception) const = 0;
};

} // namespace vboard
