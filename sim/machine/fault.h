// What the processor does with a fault, for both cores: which exception it enters (the
// configurable fault when that is enabled and could be taken, else the hard fault), the fault
// status it leaves in the system control block, and lock-up when a fault strikes while the hard
// fault or the NMI is being handled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vboard {

class Diagnostics;
class Nvic;
class Scb;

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

// Fault status bits (CFSR, HFSR) that the cores leave in the system control block.
inline constexpr uint32_t kCfsrIbuserr = 1u << 8, kCfsrPreciserr = 1u << 9, kCfsrImpreciserr = 1u << 10,
                          kCfsrStkerr = 1u << 12, kCfsrUndefinstr = 1u << 16, kCfsrInvstate = 1u << 17,
                          kCfsrInvpc = 1u << 18, kCfsrNocp = 1u << 19;
inline constexpr uint32_t kHfsrVecttbl = 1u << 1, kHfsrForced = 1u << 30, kHfsrDebugevt = 1u << 31;

// Exception numbers of the processor's own exceptions.
inline constexpr int kExcNmi = 2, kExcHardFault = 3, kExcMemManage = 4, kExcBusFault = 5, kExcUsageFault = 6,
                     kExcSvcall = 11, kExcPendsv = 14, kExcSystick = 15;

// The first fault of a run, the lock-up state, and the decision for each fault.
class FaultState {
public:
  // A fault of `kind` while the processor runs at `execution_priority` (the active exceptions'
  // priority lowered by the masks). Records the status bits in the SCB, keeps the first fault's
  // text, and returns the exception to enter, or 0 when the processor locks up.
  int raise(FaultKind kind, const std::string &what, int execution_priority, std::optional<uint32_t> addr,
            Nvic &nvic, Scb &scb, Diagnostics &diag);

  const std::optional<std::string> &first() const { return first_; }
  bool locked_up() const { return locked_up_; }
  // Faults raised so far, and the kind of the last one.
  uint64_t count() const { return count_; }
  FaultKind last_kind() const { return last_kind_; }
  void clear() {
    first_.reset();
    locked_up_ = false;
  }

private:
  std::optional<std::string> first_;
  uint64_t count_ = 0;
  FaultKind last_kind_ = FaultKind::kBus;
  bool locked_up_ = false;
};

} // namespace vboard
