// The native core: the host build of the firmware runs as ordinary host code in one thread, and
// interrupts are taken at preemption points: after every register access and in CPUSpin(), which
// every busy-wait loop of the firmware calls. A spin with nothing to take fast-forwards virtual time
// to the next scheduled event. Handlers are reached through the firmware's own vector table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/scheduler.h"

namespace vboard {

class Board;
using Handler = void (*)();

class NativeCore {
public:
  // Cycles charged for one register access (a load or store on the peripheral bus).
  static constexpr uint64_t kAccessCycles = 2;

  explicit NativeCore(Board &board) : board_(board) {}

  // The firmware's vector table (host build: entry n is the handler of exception n; entry 0, the
  // stack pointer, is not used here).
  void set_vectors(const Handler *table, size_t entries);

  // --- The seam, called from the firmware.
  uint32_t bus_read(uint32_t addr, unsigned size);
  void bus_write(uint32_t addr, uint32_t value, unsigned size);
  void spin();
  void delay_cycles(uint64_t n);
  uint32_t cpsid();
  uint32_t cpsie();
  bool primask() const { return primask_; }

  // --- Running.
  // Thrown at a preemption point once the deadline of the current run is reached; unwinds the
  // firmware's foreground (which need not return) back to run().
  struct DeadlineReached {};
  // Runs `foreground` (a firmware entry point, often one that never returns) until it returns or
  // `span` of virtual time has passed. Returns true if the foreground returned.
  bool run(const std::function<void()> &foreground, Picos span);
  // The test itself as the foreground: spins (taking interrupts, fast-forwarding) until `done`
  // holds or `limit` has passed. Returns whether `done` held.
  bool run_until(const std::function<bool()> &done, Picos limit);
  // Lets `span` of virtual time pass with an idle foreground.
  void idle(Picos span) {
    run_until([] { return false; }, span);
  }

  // A preemption point: runs events that are due and takes pending interrupts.
  void preempt();

  // The first fault the firmware ran into (a bus fault, a missing vector), if any, as the text
  // the board reports. The core then runs the hard-fault handler, as the chip would.
  const std::optional<std::string> &fault() const { return fault_; }
  // Interrupt handlers entered so far, by exception number.
  uint64_t entries(int exception) const { return entries_[exception]; }
  // Hook called at every preemption point (the live view paces itself here).
  void set_hook(std::function<void()> hook) { hook_ = std::move(hook); }

private:
  void take_interrupts();
  void enter(int exception);
  void raise_fault(const std::string &what);
  void check_deadline();

  Board &board_;
  const Handler *vectors_ = nullptr;
  size_t vector_count_ = 0;
  bool primask_ = false;
  std::optional<Picos> deadline_;
  std::optional<std::string> fault_;
  int fault_depth_ = 0;
  uint64_t entries_[160] = {};
  std::function<void()> hook_;
};

} // namespace vboard
