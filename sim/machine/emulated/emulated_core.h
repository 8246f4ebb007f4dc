// The emulated core: the real firmware image (firmware.elf) runs instruction by instruction on an
// emulated Cortex-M4F, with its flash and SRAM mapped in the emulator and every access to the
// peripheral and system-control space routed to the board's bus and models.
//
// The pieces: the emulator and its registers (cpu.h), the address space (memory_map.h), what is
// known of each block of code (block_cache.h), the exception model (exceptions.h), the idle
// fast-forward (fast_forward.h) and the statistics (stats.h). This class runs them: the run loop
// (run_loop.cpp) and the emulator's hooks (hooks.cpp).
//
// The emulator executes instructions only and stops cleanly only at the start of a translated
// block: interrupts are taken there, timed events run there once due, and a stop, a fault or the
// end of a run happen there.
//
// Time: the processor's cycles (timing.h): each translated block's cycles are worked out once when
// it is decoded; what depends on the run (whether the block's last instruction branched, a
// divide's quotient) is added at the next block start. Exception entry, return and tail-chaining
// take their cycles too. Virtual time is the cycle count times the cycle time of the scheduler's
// clock. WFI and WFE sleep until an interrupt is pending.
//
// A debugger: between runs the processor stands halted at an instruction boundary and virtual time
// stands still. Breakpoints and watchpoints end a run, step() runs one instruction. A block that a
// breakpoint or a step cut short goes on afterwards as if it had not been cut: its instructions are
// counted from its start (where its accesses to the peripherals are timed), and no interrupt is
// taken at the cut, so that a run with such halts is the run without them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/scheduler.h"
#include "chip/flash_ctrl.h"
#include "machine/core.h"
#include "machine/emulated/block_cache.h"
#include "machine/emulated/cpu.h"
#include "machine/emulated/debug_points.h"
#include "machine/emulated/elf_image.h"
#include "machine/emulated/exceptions.h"
#include "machine/emulated/fast_forward.h"
#include "machine/emulated/memory_map.h"
#include "machine/emulated/stats.h"

namespace vboard {

class Board;
class BusFault;

class EmulatedCore : public Core, private emulated::MemoryMap::Client, private FlashArray {
public:
  using Stats = emulated::Stats;

  explicit EmulatedCore(Board &board);
  ~EmulatedCore() override;
  EmulatedCore(const EmulatedCore &) = delete;
  EmulatedCore &operator=(const EmulatedCore &) = delete;

  // Loads an image: its segments are written into flash (loadable bytes outside flash are refused),
  // then the processor is reset. Throws std::runtime_error on a file that is not such an image.
  void load(const std::string &elf_path, const std::function<bool()> &stop = {});
  const ElfImage &image() const { return *image_; }

  // Processor reset: SRAM painted, registers cleared, SP and PC from the vector table at address 0.
  // The board's models are not touched (Board::reset does that).
  void reset() override;
  static constexpr std::string_view kName = "emulated";
  std::string_view name() const override { return kName; }

  // Runs for `span` of virtual time from where the processor stands (from reset after load), asleep
  // or locked up included.
  void run(Picos span) override;
  // Runs until `done` holds (checked whenever an event has run or the processor stops) or `limit`
  // has passed. Returns whether `done` held.
  bool run_until(const std::function<bool()> &done, Picos limit) override;
  // The run ends at the next block start (or the next event, asleep or locked up).
  void stop() override;
  bool stopped() const override { return run_.stopped; }
  // Whether a run is in progress (the caller is inside the hook).
  bool running() const { return run_.deadline.has_value(); }
  // Runs until the processor is about to execute the instruction at `addr` (bit 0 ignored), or
  // `limit` has passed. Returns whether it got there.
  bool run_to(uint32_t addr, Picos limit);

  // Called whenever an event has run (at least once per tick of the firmware); it may throw to end
  // the run, and the exception comes out of run().
  void set_hook(std::function<void()> hook) override { hook_ = std::move(hook); }

  // Idle fast-forward on (the default) or off. The run is the same either way, only faster with it.
  void set_fast_forward(bool on);
  // The core registers in the emulator's register file itself (the default, where it was found) or
  // through the emulator's calls (emulated::Cpu::use_register_file). The same run either way.
  void use_register_file(bool on) { cpu_.use_register_file(on); }

  // The first fault the firmware ran into (a bus fault, an instruction fetch from no code, an
  // exception frame outside SRAM, an undefined instruction, a floating-point instruction while
  // CPACR denies it, a vector without handler), as text; the processor then entered the vector of
  // the fault (the hard fault, as long as the configurable faults are off).
  const std::optional<std::string> &fault() const override { return exceptions_.faults().first(); }
  // Whether the processor locked up (a fault while handling a hard fault or an NMI).
  bool locked_up() const override { return exceptions_.faults().locked_up(); }
  uint64_t entries(int exception) const override { return profiler_.stats().entries[exception]; }
  uint64_t instructions() const { return count_.instructions + resume_.carry_instructions; }
  // The processor's cycles since reset, asleep in WFI or WFE included (as virtual time and SysTick
  // count them): the count the debug unit's cycle counter reads.
  uint64_t cycles() const { return count_.executed + resume_.carry; }
  // Of those, the cycles asleep.
  uint64_t cycles_asleep() const { return count_.slept; }

  // A tool told of every block and every exception entry and return from now on (coverage, the
  // cycle profile); it must outlive the core's runs. With one attached every block start takes the
  // block hook's slow path.
  void add_observer(emulated::ExecutionObserver *observer);
  void remove_observer(emulated::ExecutionObserver *observer) { profiler_.remove_observer(observer); }

  // Profiling: count calls of the function named `name` and the instructions they take.
  void profile(const std::string &name);
  const Stats &stats() const { return profiler_.stats(); }
  void clear_stats() { profiler_.clear(count_.executed); }
  // Bytes of stack used at the deepest point since reset: SRAM from the top of the stack down to
  // the lowest word that no longer holds the power-on paint.
  uint32_t deepest_stack() const { return emulated::deepest_stack(memory_, *image_); }
  // What vboard --stats prints: instructions per entry of each handler, per call of each profiled
  // function, and the deepest stack.
  std::string report() const;

  // The exception being handled (IPSR), 0 in thread mode.
  uint32_t ipsr() const { return cpu_.ipsr(); }
  // The function the processor is in, or "" if its PC lies in no function of the image.
  std::string where() const;

  // Flash and SRAM, for tests: a 32-bit word by symbol name, any access by address.
  uint32_t word(const std::string &symbol) const { return memory_.word(image().address_of(symbol)); }
  uint32_t peek(uint32_t addr, unsigned size) const { return memory_.peek(addr, size); }
  void poke(uint32_t addr, uint32_t value, unsigned size);

  // ---- What a debugger needs.

  // Why the last run or step ended for the debugger (kNone: it ended otherwise).
  struct DebugStop {
    enum class Kind { kNone, kBreakpoint, kWatchpoint, kStep, kFault };
    Kind kind = Kind::kNone;
    uint32_t addr = 0; // the breakpoint's address, or the watched data address the access touched
    emulated::Access access = emulated::Access::kWrite; // the watchpoint's kind
    FaultKind fault = FaultKind::kBus;                  // the fault's kind
  };
  const DebugStop &debug_stop() const { return run_.debug; }

  // A run ends before the instruction at a breakpoint executes (one at the PC where a run starts is
  // stepped off first). Flash is left as it is. False when DebugPoints::kMaxBreakpoints are set.
  bool add_breakpoint(uint32_t addr) { return debug_.add_breakpoint(addr); }
  void remove_breakpoint(uint32_t addr) { debug_.remove_breakpoint(addr); }
  // A run ends after the processor's access to [addr, addr + len) (at the next block start);
  // SRAM and the peripheral and system space can be watched. Returns false elsewhere, and when
  // DebugPoints::kMaxWatchpoints are set.
  bool add_watchpoint(uint32_t addr, uint32_t len, emulated::Access access);
  void remove_watchpoint(uint32_t addr, uint32_t len, emulated::Access access) {
    debug_.remove_watchpoint(addr, len, access);
  }
  void clear_debug_points() { debug_.clear(); }
  // While on, a fault ends the run once the processor has entered the exception that takes it (at
  // the handler's first instruction, or where it locked up), as a debug probe's vector catch halts
  // the chip: DebugStop kFault.
  void catch_faults(bool on) { catch_faults_ = on; }

  // ---- Points of the run, for a debugger that goes back (machine/history.h).
  //
  // A point is where the processor stands between two instructions, named by the instructions
  // retired and the exceptions entered so far: an exception entry between two instructions makes
  // a point of its own (the processor at the handler's first instruction), after the point where
  // the interrupted code stood. A point's instruction count is instructions(), which counts the
  // passes the idle fast-forward jumps over as executed, so a run reaches the same points with
  // and without it. Points come in the run's order; two runs from power-on with the same inputs
  // pass through the same points in the same states.
  struct Point {
    uint64_t instructions = 0;
    uint64_t entries = 0;
    // The cycle count where the point's block began: not part of the point's name, but where a
    // point asleep in WFI (a point that lasts) is reached. 0: the point's first moment.
    uint64_t cycles = 0;
    friend bool operator<(const Point &a, const Point &b) {
      return a.instructions != b.instructions ? a.instructions < b.instructions : a.entries < b.entries;
    }
    friend bool operator==(const Point &a, const Point &b) {
      return a.instructions == b.instructions && a.entries == b.entries;
    }
  };
  Point point() const { return {instructions(), entries_, count_.executed}; }
  // Runs on to the first point at or after `p`; a breakpoint, a watchpoint, a fault caught or
  // `limit` may end the run before it. Returns whether the processor stands at or after `p`.
  // The next point after where the processor stands, {instructions, entries + 1}, is one
  // instruction on, or the entry of an exception taken before that instruction.
  bool run_to_point(const Point &p, Picos limit);
  // The first access a watchpoint caught since this was last taken (a watchpoint ends a run at
  // the next block start, a few instructions later, or not at all when the run ends first). The
  // emulator tells the block the access came from, not its instruction: `block` is the point
  // where that block began (before a cut), and `after` the point right after the accessing
  // instruction when the block ran one instruction (as it does from a point to the next), else
  // right after the block's first instruction.
  struct WatchPoint {
    Point block;
    Point after;
    emulated::WatchHit hit;
  };
  std::optional<WatchPoint> take_watch_point() { return std::exchange(watch_point_, std::nullopt); }

  // Executes the instruction at the PC (or less, when `limit` passes first or stop() is called). An
  // interrupt that may be taken before it is taken and its handler runs to its return first, so
  // that stepping stays in the code being stepped. The step ends at the instruction that follows,
  // or at the handler of an exception the instruction raised.
  void step(Picos limit);
  // Steps on while the processor stays within [first, end) in the context the step started in
  // (GDB's range stepping: step and next over a line); handlers run as they come. Ends outside
  // the range, at a breakpoint, or as step() does.
  void step_range(uint32_t first, uint32_t end, Picos limit);

  // Registers: the PC is where the processor stands.
  uint64_t reg(emulated::Reg r) const { return r == emulated::Reg::kPc ? pc_ : cpu_.reg(r); }
  void set_reg(emulated::Reg r, uint64_t value);
  // Flash and SRAM as a debugger reads and writes them: a write into flash programs it (the
  // translated code there is dropped). std::out_of_range elsewhere.
  void read_memory(uint32_t addr, std::span<uint8_t> out) const;
  void write_memory(uint32_t addr, std::span<const uint8_t> bytes);

private:
  // Why the emulator stopped.
  // kExit: at one of the emulator's exits (a breakpoint, the end of a step); kWatch: after a
  // watched access; kStepped: at the block start after the stepped instruction.
  enum class Stop {
    kNone,
    kDeadline,
    kInterrupt,
    kFault,
    kDone,
    kBreak,
    kError,
    kRequested,
    kSleep,
    kExit,
    kWatch,
    kStepped,
    kReset,
    kPoint,
    kRecut
  };

  // The processor's cycles and instructions.
  struct Count {
    uint64_t executed = 0;  // cycles so far: of the blocks finished, exceptions, and cycles slept
    uint64_t slept = 0;     // cycles spent asleep in WFI or WFE
    uint64_t pending = 0;   // cycles of the block now running, should its last instruction not branch
    uint64_t threshold = 0; // count at which a block start must take the slow path next
    uint64_t instructions = 0; // of the blocks finished
    // A block that would retire instructions past this takes the slow path (run_to_point).
    uint64_t instruction_limit = UINT64_MAX;
    uint32_t pending_instructions = 0;
    uint32_t fall = 1;  // where the block now running ends: the next one starting elsewhere branched
    uint32_t taken = 0; // the cycles that branch adds
  };
  // Virtual time of an instruction count: `time` at count `count`, `rate` from there on.
  struct TimeBase {
    Picos time = 0;
    uint64_t count = 0;
    ClockRate rate;
    Picos time_at(uint64_t n) const { return time + rate.time(n - count); }
    // The first count at or after `t`.
    uint64_t count_at(Picos t) const { return t <= time ? count : count + rate.cycles_ceil(t - time); }
  };
  // The run in progress, and how it ends.
  struct Run {
    std::optional<Picos> deadline;
    const std::function<bool()> *done = nullptr;
    uint32_t break_addr = 1; // odd: never a block address
    Stop stop = Stop::kNone;
    int exception = 0; // to enter, when stopped for an interrupt
    std::optional<emulated::PendingFault> fault;
    std::exception_ptr error; // caught inside an emulator callback, thrown again out of the run
    bool stop_requested = false;
    bool stopped = false; // the last run ended through stop()
    bool asleep = false;  // in WFI or WFE, across runs too
    DebugStop debug;
  };
  // The instruction being stepped: before it runs (a handler taken first may be running), and
  // while it runs; for a range step, the range (end 0: a single step).
  struct Step {
    enum class State { kOff, kBefore, kRunning } state = State::kOff;
    uint32_t pc = 0, ipsr = 0, sp = 0;
    uint32_t first = 0, end = 0;
  };
  // A block cut short at an exit: where it goes on, and the cycles and instructions its first part
  // ran.
  struct Resume {
    uint32_t addr = 1; // odd: none
    uint64_t carry = 0;
    uint64_t carry_instructions = 0;
    uint32_t origin = 0; // where the block began before it was cut
  };
  // What makes a block start take the slow path of the block hook.
  struct Attention {
    bool irq_candidate = false; // an interrupt may be takeable
    bool after_system = false;  // the previous block held a mask or mode instruction
    bool after_divide = false;  // the previous block held a divide: its cycles are added now
    // A run to an address or to a point, or a profiled function: every block start compares its
    // address or its instruction count (EmulatedCore::careful).
    bool careful = false;
    uint8_t wait = 0;       // 1 while the flash has wait states at the clock (BlockInfo::cycles)
    uint8_t slow_flags = 0; // blocks with these flags
    // Whether any of the first four is set, in one load.
    bool any() const {
      uint32_t word;
      std::memcpy(&word, this, sizeof word);
      return word != 0;
    }
  };
  static_assert(offsetof(Attention, careful) == 3 && offsetof(Attention, wait) == 4);

  // The run loop (run_loop.cpp).
  bool go(Picos limit);
  bool drive();
  Stop execute();
  emulated::PendingFault stray_stop(int err);
  bool sleep();
  bool stay_locked();
  void entered(std::optional<uint32_t> handler);
  bool caught_fault(uint64_t faults_before);
  void sync();
  void halt(Stop why);
  Stop at_exit(uint32_t pc);
  bool exit_ends_run();
  void fold_resume();
  void finish(uint32_t next);
  void start(const emulated::BlockInfo &bi, uint32_t addr, uint32_t size, uint64_t carry = 0,
             uint64_t carry_instructions = 0);
  void charge_divide();
  void charge_exceptions();

  // The emulator's hooks (hooks.cpp).
  static void on_block(uc_struct *uc, uint64_t addr, uint32_t size, void *self);
  static void on_interrupt(uc_struct *uc, uint32_t intno, void *self);
  static bool on_invalid(uc_struct *uc, int type, uint64_t addr, int size, int64_t value, void *self);
  static void on_watched(uc_struct *uc, int type, uint64_t addr, int size, int64_t value, void *self);
  __attribute__((noinline)) void attend(uint32_t addr, uint32_t size);
  void begin(uint32_t addr, uint32_t size);
  bool quick(const emulated::BlockInfo &bi, uint32_t addr, uint32_t size) const;
  void start_quick(const emulated::BlockInfo &bi, uint32_t addr, uint32_t size);
  __attribute__((noinline)) void block(uint32_t addr, uint32_t size);
  __attribute__((noinline)) void after_block(uint32_t addr, uint32_t size);
  void note_block(const emulated::BlockInfo &bi);
  void go_on(const emulated::BlockInfo &bi, uint32_t addr, uint32_t size);
  void stepping(uint32_t addr);
  bool step_ends_at(uint32_t addr) const;
  void watched(uint32_t addr, unsigned size, bool write);
  void slow_path();
  bool fpu_usable(const emulated::BlockInfo &bi);
  void trap(uint32_t intno);
  void update_slow_flags();
  void recompute();

  // Peripheral and system space (emulated_core.cpp).
  void device_access() override;
  uint32_t device_read(uint32_t addr, unsigned size) override;
  void device_write(uint32_t addr, uint32_t value, unsigned size) override;
  void memory_written(uint32_t addr, unsigned size) override { ff_.memory_written(addr, size); }
  void access_failed(std::exception_ptr error) override { run_.error = error; }
  void bus_fault(const BusFault &f);
  // An access to what the board leaves out: the run ends with the instruction's address.
  [[noreturn]] void not_modelled(const std::exception &e);
  // A system reset the chip asked for: the board's models and the processor from reset, SRAM
  // left as it was (as on the chip).
  void system_reset();
  // Code in [addr, addr + len) changed: the emulator's translations and what is known of the
  // blocks there go.
  void code_changed(uint32_t addr, uint32_t len);

  // The flash as the flash controller programs it.
  std::span<uint8_t> flash_bytes() override;
  void flash_changed(uint32_t addr, uint32_t len) override { code_changed(addr, len); }

  // What the block hook's quick path looks at, together.
  Count count_;
  uint32_t pc_ = 0;
  Attention look_;
  Run run_;
  Board &board_;
  emulated::MemoryMap memory_;
  emulated::Cpu cpu_; // after the memory map: the emulator closes before the memory it maps goes
  emulated::DebugPoints debug_;
  Step step_;
  Resume resume_;
  emulated::BlockCache blocks_;
  emulated::FastForward ff_;
  emulated::Profiler profiler_;
  emulated::ExceptionModel exceptions_;
  std::unique_ptr<ElfImage> image_;
  std::function<void()> hook_;
  TimeBase time_;
  // When SRAM's pages are next marked for plain stores (MemoryMap::keep_stores_plain), in cycles.
  uint64_t next_plain_stores_ = 0;
  uint8_t quotient_ = 0xFF; // the divide's quotient register of the block that ran last (after_divide)
  // The rest of a cut block that runs now (odd: none), and where that block began.
  uint32_t resumed_ = 1, origin_ = 0;
  bool catch_faults_ = false;
  // Exceptions entered since power-on, and the point a run_to_point() is going to.
  uint64_t entries_ = 0;
  std::optional<Point> target_;
  std::optional<WatchPoint> watch_point_;
  // At the point aimed at (by name, and at its cycle count for a point asleep), or past it.
  bool at_target() const { return target_ && reached(*target_); }
  bool reached(const Point &p) const { return p < point() || (p == point() && count_.executed >= p.cycles); }
  std::optional<uint32_t> cut_for_target(uint32_t addr, uint64_t done, uint32_t instructions);
  std::optional<uint32_t> recut_; // where the block that holds the point is to end
  void aim(std::optional<Point> p);
  void careful();
  bool off_breakpoint(Picos limit);
};

} // namespace vboard
