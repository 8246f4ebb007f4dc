// The processor's exception model, which the emulator leaves to us. Entry pushes the frame as the
// processor does (with or without the floating-point state, lazily when FPCCR says so, realigned to
// 8 bytes per CCR), switches to handler mode on the main stack with EXC_RETURN in LR and resumes at
// the vector; return pops it again, or tail-chains into a pending exception that may run. Which
// exception may run follows the NVIC's priorities under PRIMASK, FAULTMASK and BASEPRI. Faults are
// decided by the shared FaultState (the configurable fault or the hard fault, or lock-up) and
// entered here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "machine/fault.h"

namespace vboard {
class Board;
} // namespace vboard

namespace vboard::emulated {

class Cpu;
class MemoryMap;
class Profiler;

// A fault found while the emulator ran, raised where the core can stop cleanly.
struct PendingFault {
  FaultKind kind;
  std::string what;
  std::optional<uint32_t> addr = {}; // the data address of a precise bus fault
};

class ExceptionModel {
public:
  ExceptionModel(Cpu &cpu, MemoryMap &memory, Board &board, Profiler &profiler)
      : cpu_(cpu), memory_(memory), board_(board), profiler_(profiler) {}

  const FaultState &faults() const { return faults_; }
  // Processor reset: no fault, no lock-up.
  void reset() {
    faults_.clear();
    cycles_ = 0;
  }

  // The processor cycles that entries, returns, tail-chains and floating-point saves took since the
  // last call (timing.h).
  uint32_t take_cycles() { return std::exchange(cycles_, 0); }

  // The priority the processor runs at: the active exceptions', raised by the masks.
  int execution_priority() const;
  // The pending exception that preempts what runs now, 0 for none.
  int takeable() const;
  // Whether exception `e` would preempt what runs now.
  bool preempts(int e) const;

  // Enters exception `e`, `return_pc` being where the interrupted code goes on. Returns the
  // handler's address, or nullopt when a fault on the way locked the processor up (a fault on the
  // way is raised and entered in its place).
  std::optional<uint32_t> enter(int e, uint32_t return_pc, uint64_t now);
  // Raises `fault` and enters the exception that takes it, as enter().
  std::optional<uint32_t> raise(const PendingFault &fault, uint32_t return_pc, uint64_t now);

  // A return from the handler with `exc_return` (the emulator trapped the branch to it), within
  // the emulator's run: the registers are restored, or the next exception tail-chained. `pc` is
  // where execution goes on, or where the fault to raise was found. `xpsr`: the handler's, as the
  // trap left it.
  struct Return {
    uint32_t pc;
    std::optional<PendingFault> fault;
  };
  Return exception_return(uint32_t exc_return, uint32_t xpsr, uint64_t now);

  // The floating-point save that exception entry deferred, done now (the handler's first
  // floating-point instruction is about to run).
  void lazy_save();

  // Late arrival: called right after an entry's cycles have passed. When an exception that became
  // pending meanwhile preempts the one just entered, it takes the entry over (the one entered is
  // pending again, its handler not begun) and its handler's address is returned.
  std::optional<uint32_t> late_arrival();

private:
  // PRIMASK and FAULTMASK set, and BASEPRI's implemented bits.
  struct Masks {
    bool primask, faultmask;
    uint32_t basepri;
  };
  Masks masks() const;
  // Resumes at the handler of `e` from the vector table, or raises the fault that stops that.
  std::optional<uint32_t> vector(int e, uint32_t return_pc, uint64_t now);
  static PendingFault no_handler(int e, uint32_t entry);
  Return tail_chain(int next, uint32_t xpsr, uint32_t exc_return, uint64_t now);
  Return unstack(uint32_t exc_return);
  // S0-S15 and FPSCR, to and from memory at `at`.
  void save_fp(uint32_t at);
  // The floating-point state saved at `at`, as registers and values for Cpu::write (FPSCR last).
  static constexpr size_t kFpRegisters = 9;
  void restored_fp(uint32_t at, std::span<uint64_t, kFpRegisters> values) const;

  Cpu &cpu_;
  MemoryMap &memory_;
  Board &board_;
  Profiler &profiler_;
  FaultState faults_;
  uint32_t cycles_ = 0;
  int entered_ = 0; // the exception the last entry went to, until its handler begins
};

// What the emulator's interrupt hook reports (its exception number and the PC then): whether it is
// the branch of an exception return, whether it is an SVC, and otherwise the fault it stands for.
bool is_exception_return(uint32_t intno, uint32_t pc, uint32_t ipsr);
bool is_svc(uint32_t intno);
PendingFault trap_fault(uint32_t intno, uint32_t pc);

} // namespace vboard::emulated
