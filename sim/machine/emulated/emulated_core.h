// The emulated core: the real firmware image (firmware.elf) runs instruction by instruction on an
// emulated Cortex-M4F, with its flash and SRAM mapped in the emulator and every access to the
// peripheral and system-control space routed to the board's bus and models.
//
// The emulator library executes instructions only; the processor's exception model is done here:
// interrupts are taken at the start of a translated block (the points at which the emulator stops
// cleanly), with the frame pushed as the processor does (with or without the floating-point state,
// realigned to 8 bytes), EXC_RETURN in LR, tail-chaining on return, PRIMASK, FAULTMASK, BASEPRI and
// the priorities of the NVIC model, and faults (a bus fault, an undefined instruction, a floating-
// point instruction while CPACR denies it) entering their vector.
//
// Time: every instruction takes one processor cycle; virtual time is the instruction count times
// the cycle time of the scheduler's clock. Timed events run at block boundaries once due.
//
// Idle fast-forward: when the foreground spins in a loop that neither stores nor touches a
// peripheral, and a whole pass left every register as it was, the loop can only end through an
// event: the instruction count jumps over the whole passes up to the next event (or the run's end),
// so that the event lands on the very instruction it would have reached without the jump. An event
// that writes memory (the uDMA controller's control words) ends the jumping only if the loop reads
// what was written, as far as its instructions tell; WFI and WFE sleep until an interrupt.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bus.h"
#include "machine/emulated/elf_image.h"
#include "base/scheduler.h"
#include "machine/core.h"
#include "machine/emulated/thumb.h"

struct uc_struct;

namespace vboard {

class Board;

class EmulatedCore : public Core, public MemoryPort {
public:
  static constexpr uint32_t kFlashBase = 0x00000000, kFlashSize = 256 * 1024;
  static constexpr uint32_t kRamBase = 0x20000000, kRamSize = 32 * 1024;
  // What fills SRAM at power-on here, so that the deepest stack can be read off afterwards.
  static constexpr uint32_t kRamPaint = 0xA5A5A5A5;
  static constexpr int kExceptions = 155;

  struct Stats {
    // By exception number: entries, and instructions spent in the handler itself (from its first
    // instruction to its return, nested exceptions not included).
    std::array<uint64_t, kExceptions> entries{};
    std::array<uint64_t, kExceptions> handler_instructions{};
    // Profiled functions (see profile()): calls and instructions from entry to return, callees
    // included, exceptions that preempted them not included.
    struct Function {
      std::string name;
      uint32_t addr = 0;
      uint64_t calls = 0;
      uint64_t instructions = 0;
    };
    std::vector<Function> functions;
    uint64_t fast_forwards = 0; // jumps taken by idle fast-forward
    uint64_t fast_forwarded_instructions = 0;
  };

  explicit EmulatedCore(Board &board);
  ~EmulatedCore() override;
  EmulatedCore(const EmulatedCore &) = delete;
  EmulatedCore &operator=(const EmulatedCore &) = delete;

  // Loads an image: its segments are written into flash (loadable bytes outside flash are refused),
  // then the processor is reset. Throws std::runtime_error on a file that is not such an image.
  void load(const std::string &elf_path);
  const ElfImage &image() const { return *image_; }

  // Processor reset: SRAM painted, registers cleared, SP and PC from the vector table at address 0.
  // The board's models are not touched (Board::reset does that).
  void reset() override;
  std::string_view name() const override { return "emulated"; }

  // Runs for `span` of virtual time from where the processor stands (from reset after load).
  void run(Picos span) override;
  // Runs until `done` holds (checked whenever an event has run or the processor stops) or `limit`
  // has passed. Returns whether `done` held.
  bool run_until(const std::function<bool()> &done, Picos limit) override;
  void stop() override {
    stop_requested_ = true;
    threshold_ = 0; // the next block start takes the slow path, which sees the request
  }
  bool stopped() const override { return stopped_; }
  // Runs until the processor is about to execute the instruction at `addr` (bit 0 ignored), or
  // `limit` has passed. Returns whether it got there.
  bool run_to(uint32_t addr, Picos limit);

  // Called whenever an event has run (at least once per tick of the firmware); it may throw to end
  // the run, and the exception comes out of run().
  void set_hook(std::function<void()> hook) override { hook_ = std::move(hook); }

  // Idle fast-forward on (the default) or off. The run is the same either way, only faster with it.
  void set_fast_forward(bool on) {
    fast_forward_ = on;
    update_slow_flags();
  }
  bool fast_forward() const { return fast_forward_; }

  // The first fault the firmware ran into (a bus fault, an instruction fetch from no code, an
  // exception frame outside SRAM, an undefined instruction, a floating-point instruction while
  // CPACR denies it, a vector without handler), as text; the processor then entered the vector of
  // the fault (the hard fault, as long as the configurable faults are off).
  const std::optional<std::string> &fault() const override { return fault_; }
  // Whether the processor locked up (a fault while handling a hard fault or an NMI).
  bool locked_up() const override { return locked_up_; }
  uint64_t entries(int exception) const override { return stats_.entries[exception]; }
  uint64_t instructions() const { return executed_ - slept_; }

  // Profiling: count calls of the function named `name` and the instructions they take.
  void profile(const std::string &name);
  const Stats &stats() const { return stats_; }
  void clear_stats();
  // Bytes of stack used at the deepest point since reset: SRAM from the top of the stack down to
  // the lowest word that no longer holds the power-on paint.
  uint32_t deepest_stack() const;
  // What vboard --stats prints: instructions per entry of each handler, per call of each profiled
  // function, and the deepest stack.
  std::string report() const;

  // Processor state, for tests and reports.
  uint32_t pc() const { return pc_; }
  // The exception being handled (IPSR), 0 in thread mode.
  uint32_t ipsr() const;
  // The function the processor is in, or "" if its PC lies in no function of the image.
  std::string where() const;

  // Memory as a bus master sees it (the uDMA controller goes through here).
  bool contains(uint32_t addr, unsigned size) const override;
  uint32_t read(uint32_t addr, unsigned size) override;
  void write(uint32_t addr, uint32_t value, unsigned size) override;
  // A 32-bit word of memory by symbol name or address, for tests.
  uint32_t word(const std::string &symbol) const;
  uint32_t peek(uint32_t addr, unsigned size) const;
  void poke(uint32_t addr, uint32_t value, unsigned size);

private:
  enum class Stop { kNone, kDeadline, kInterrupt, kFault, kDone, kBreak, kError, kRequested };
  static constexpr uint8_t kMarkProfiled = 1;
  enum class FaultKind {
    kBus,      // a data access the bus refused
    kFetch,    // an instruction fetch from where there is no code
    kStacking, // an exception frame that does not fit in SRAM
    kUndefined,
    kNoCoprocessor,
    kInvalidState,
    kNoVector,
    kBreakpoint,
    kEscalated // a synchronous exception that could not be taken at its own priority
  };
  struct BlockInfo {
    uint16_t size = 0; // bytes; 0: not decoded yet
    uint16_t instructions = 0;
    uint8_t flags = 0;
    uint8_t marks = 0;  // kept across decoding: kMarkProfiled
    uint8_t misses = 0; // fast-forward: consecutive passes that changed the registers
    uint16_t skip = 0;  // fast-forward: passes to let go by before looking again
    uint32_t first_float = 0;
  };
  struct Frame {
    int exception;
    uint64_t start;  // instruction count at entry
    uint64_t nested; // instructions of exceptions that preempted this one
  };
  // A range of the address space whose accesses the core answers itself.
  struct Region {
    EmulatedCore *core;
    uint32_t base;   // where the range starts
    uint32_t target; // bit-band alias: the first byte it aliases; otherwise unused
    bool bitband;
  };
  struct Watch {
    uint64_t start;
    uint64_t handler_base; // exception instructions counted when the call began
    uint32_t ret;
    uint32_t sp;
    size_t function;
  };

  // Emulator callbacks.
  static void on_block(uc_struct *uc, uint64_t addr, uint32_t size, void *self);
  static void on_interrupt(uc_struct *uc, uint32_t intno, void *self);
  static bool on_invalid(uc_struct *uc, int type, uint64_t addr, int size, int64_t value, void *self);
  static uint64_t on_mmio_read(uc_struct *uc, uint64_t offset, unsigned size, void *region);
  static void on_mmio_write(uc_struct *uc, uint64_t offset, unsigned size, uint64_t value, void *region);

  __attribute__((noinline)) void block(uint32_t addr, uint32_t size);
  void update_slow_flags();
  void slow_path(uint32_t addr);
  BlockInfo &info(uint32_t addr, uint32_t size);
  bool try_fast_forward(uint32_t addr, BlockInfo &bi);
  void skip_passes();
  bool sleep();
  void set_clock(uint32_t hz);
  void exception_return(uint32_t exc_return);
  uint32_t mmio_read(const Region &r, uint32_t offset, unsigned size);
  void mmio_write(const Region &r, uint32_t offset, uint32_t value, unsigned size);
  uint32_t bus_read(uint32_t addr, unsigned size);
  void bus_fault(const BusFault &f);
  void bus_write(uint32_t addr, uint32_t value, unsigned size);

  bool go(Picos limit);
  void halt(Stop why);
  Picos time_at(uint64_t count) const;
  uint64_t count_at(Picos t) const;
  void sync();
  void recompute();
  int takeable() const;
  int effective_priority() const;
  void enter(int exception, uint32_t return_pc);
  void raise_fault(FaultKind kind, const std::string &what, uint32_t return_pc,
                   std::optional<uint32_t> addr = {});
  void lazy_save();
  void handler_done();

  uint32_t read_reg(int r) const;
  void write_reg(int r, uint32_t v);
  uint8_t *host(uint32_t addr, unsigned size);
  const uint8_t *host(uint32_t addr, unsigned size) const;
  uint32_t mem32(uint32_t addr) const;
  void set_mem32(uint32_t addr, uint32_t v);

  Board &board_;
  uc_struct *uc_ = nullptr;
  std::unique_ptr<ElfImage> image_;
  std::array<Region, 4> regions_{};
  std::vector<uint8_t> flash_, ram_;
  std::vector<BlockInfo> flash_blocks_, ram_blocks_;
  BlockInfo scratch_block_;

  // Instruction count and time.
  uint64_t executed_ = 0;  // cycles so far: instructions of the blocks finished, and cycles slept
  uint64_t slept_ = 0;     // cycles spent asleep in WFI or WFE
  uint64_t pending_ = 0;   // instructions of the block now running
  uint64_t threshold_ = 0; // instruction count at which the slow path must run next
  Picos time_base_ = 0;    // time at count_base_, at the clock hz_
  uint64_t count_base_ = 0;
  uint32_t hz_ = 0;
  uint64_t ps_per_cycle_ = 0; // 1e12 / hz_ when that is a whole number, else 0
  std::optional<Picos> deadline_;
  uint64_t deadline_count_ = 0;

  // Running state.
  uint32_t pc_ = 0;
  Stop stop_ = Stop::kNone;
  int stop_exception_ = 0;
  uint32_t break_addr_ = 1; // odd: never a block address
  const std::function<bool()> *done_ = nullptr;
  std::function<void()> hook_;
  bool irq_candidate_ = false;
  bool after_system_ = false; // the previous block held a mask or mode instruction
  uint8_t slow_flags_ = 0;    // blocks with these flags take the slow path of the block hook
  std::optional<std::pair<FaultKind, std::string>> pending_fault_;
  std::optional<uint32_t> pending_fault_addr_;
  std::exception_ptr error_;
  std::optional<std::string> fault_;
  bool locked_up_ = false;
  bool stop_requested_ = false, stopped_ = false;
  std::vector<Frame> frames_;

  // Fast-forward.
  bool fast_forward_ = true;
  bool dirty_ = true; // something since the anchor's last pass that could have changed the loop
  uint32_t anchor_ = 1;
  uint64_t anchor_count_ = 0;
  uint64_t anchor_period_ = 0; // instructions per pass once the loop was seen to repeat, else 0
  bool recording_ = false;     // noting the blocks of the pass that starts at the anchor
  std::vector<std::pair<uint32_t, uint32_t>> pass_;
  // What the repeating loop reads, when that could be worked out: a bus master's write elsewhere
  // leaves it repeating.
  std::optional<std::vector<thumb::Range>> loop_reads_;
  std::array<uint32_t, 16> anchor_regs_{};

  // Statistics.
  Stats stats_;
  uint64_t handler_total_ = 0; // instructions in exceptions entered from thread mode
  std::vector<Watch> watches_;
  uint32_t watch_ret_ = 1; // return address of the innermost profiled call (odd: none)
};

} // namespace vboard
