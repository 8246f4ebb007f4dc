// The native core: the host build of the firmware runs as ordinary host code, and interrupts are
// taken at preemption points: after every register access and in CPUSpin(), which every busy-wait
// loop of the firmware calls. A spin with nothing to take fast-forwards virtual time to the next
// scheduled event. Handlers are reached through the firmware's own vector table.
//
// The foreground: with a host image that names a reset handler, the firmware's own foreground from
// reset, on a thread of its own that runs only while a run is in progress (one thread runs at any
// time, handing over at the start and end of each run), so that a run can end anywhere and the
// next one goes on from there. Without one, the caller is the foreground: a test calls the
// firmware's functions itself, and a run spins as an idle foreground would.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/scheduler.h"
#include "machine/core.h"
#include "machine/fault.h"
#include "machine/host_memory.h"

namespace vboard {

class Board;
using Handler = void (*)();

// What the native core needs of the host build: its vector table (entry n is the handler of
// exception n; entry 0, the stack pointer, is not used here), the reset handler, and what puts the
// firmware's statics back as the image had them when it was loaded (on the chip, power-on leaves
// RAM to the reset handler, which copies the initialised data from flash and clears the rest; on
// the host the loader set them up once, and a power-on reset must do it again).
struct HostImage {
  const Handler *vectors = nullptr;
  size_t vector_count = 0;
  Handler reset = nullptr;
  Handler reload_statics = nullptr;
};

class NativeCore : public Core {
public:
  // Cycles charged for one register access (a load or store on the peripheral bus).
  static constexpr uint64_t kAccessCycles = 2;

  explicit NativeCore(Board &board, HostImage image = {});
  ~NativeCore() override;
  NativeCore(const NativeCore &) = delete;
  NativeCore &operator=(const NativeCore &) = delete;

  // The vector table alone (tests with tables of their own; the foreground stays the caller's).
  void set_vectors(const Handler *table, size_t entries) {
    image_.vectors = table;
    image_.vector_count = entries;
  }

  // The core the firmware's seam talks to (there is one per process).
  static NativeCore &current() {
    if (current_ == nullptr) {
      no_core();
    }
    return *current_;
  }

  // --- Core.
  static constexpr std::string_view kName = "native";
  std::string_view name() const override { return kName; }
  void reset() override;
  void run(Picos span) override;
  bool run_until(const std::function<bool()> &done, Picos limit) override;
  void stop() override { stop_requested_ = true; }
  bool stopped() const override { return stopped_; }
  void set_hook(std::function<void()> hook) override { hook_ = std::move(hook); }
  void set_pace_hook(std::function<void()> hook) override { pace_hook_ = std::move(hook); }
  const std::optional<std::string> &fault() const override { return faults_.first(); }
  bool locked_up() const override { return faults_.locked_up(); }
  uint64_t entries(int exception) const override { return entries_[exception]; }

  // The caller as the foreground: runs `foreground` (a firmware function, often one that never
  // returns) until it returns or `span` has passed, when it is unwound. Returns whether it returned.
  bool run(const std::function<void()> &foreground, Picos span);
  // Lets `span` of virtual time pass with an idle foreground.
  void idle(Picos span) {
    run_until([] { return false; }, span);
  }

  // --- The seam, called from the firmware.
  uint32_t bus_read(uint32_t addr, unsigned size);
  void bus_write(uint32_t addr, uint32_t value, unsigned size);
  void spin();
  void delay_cycles(uint64_t n);
  uint32_t cpsid();
  uint32_t cpsie();
  bool primask() const { return primask_; }

  // A preemption point: runs events that are due and takes pending interrupts.
  void preempt();

private:
  // Thrown at a preemption point once the current run should end, while the caller is the
  // foreground; unwinds it back to run().
  struct RunEnded {};
  // Thrown into the foreground thread at its preemption point to end it (reset, destruction).
  struct Unwind {};
  // Thrown in the foreground thread at a preemption point when the chip asked for a system reset:
  // the firmware starts again from its reset handler.
  struct Restart {};

  void take_interrupts();
  void check_system_reset();
  [[noreturn]] void powered_off();
  void enter(int exception);
  void raise_fault(FaultKind kind, const std::string &what, std::optional<uint32_t> addr = {});
  [[noreturn]] void lock_up();
  bool run_over() const;
  void check_end();
  bool drive(const std::function<bool()> *done, Picos limit);
  bool idle_foreground(const std::function<bool()> *done);
  // The foreground thread's side of the hand-over.
  void foreground_main();
  void hand_back();
  void end_foreground();

  static NativeCore *current_;
  [[noreturn]] static void no_core();

  Board &board_;
  HostMemory memory_; // the firmware's statics, to the bus masters
  HostImage image_;
  bool primask_ = false;
  FaultState faults_;
  int fault_depth_ = 0;
  uint64_t entries_[160] = {};
  std::function<void()> hook_;
  // Called at the preemption points after an event has run, and at one at least every kPaceGap of
  // virtual time (a firmware that polls with nothing scheduled); paced_ counts the events it saw,
  // pace_due_ is kPaceGap after its last call.
  static constexpr Picos kPaceGap = 10 * kMs;
  std::function<void()> pace_hook_;
  uint64_t paced_ = 0;
  Picos pace_due_ = kPaceGap;
  void call_hooks();

  // The run in progress.
  std::optional<Picos> deadline_;
  const std::function<bool()> *done_ = nullptr;
  bool stop_requested_ = false, stopped_ = false;

  // The foreground thread and the hand-over between it and the caller.
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable turn_changed_;
  bool foreground_turn_ = false;
  bool in_foreground_ = false; // the firmware's foreground is running on its thread
  bool finished_ = false;      // the reset handler returned
  bool unwinding_ = false;
  bool restart_ = false; // the foreground ended for a system reset
  std::exception_ptr error_;
};

} // namespace vboard
