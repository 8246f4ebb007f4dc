/*
 * Turns a fault into status bits and an exception number: the switch picks the bits and a
 * candidate handler, the priority test keeps that candidate or falls back to the hard fault, and
 * the status is recorded before lock-up is decided.
 */
#include "machine/fault.h"

#include "base/diag.h"
#include "chip/nvic.h"
#include "chip/scb.h"

namespace vboard {

int FaultState::raise(FaultKind kind, const std::string &what, int exec, std::optional<uint32_t> addr,
                      Nvic &nvic, Scb &scb, Diagnostics &diag) {
  if (!first_) {
    first_ = what;
  }
  ++count_;
  last_kind_ = kind;
  diag.warn(what);
  int configurable = kExcUsageFault;
  uint32_t cfsr = 0, hfsr = 0;
  switch (kind) {
  case FaultKind::kBus:
    configurable = kExcBusFault;
    cfsr = addr ? kCfsrPreciserr : kCfsrImpreciserr;
    break;
  case FaultKind::kFetch:
    configurable = kExcBusFault;
    cfsr = kCfsrIbuserr;
    addr.reset(); // an instruction fetch leaves BFAR alone
    break;
  case FaultKind::kStacking:
    configurable = kExcBusFault;
    cfsr = kCfsrStkerr;
    break;
  case FaultKind::kUndefined:
    cfsr = kCfsrUndefinstr;
    break;
  case FaultKind::kNoCoprocessor:
    cfsr = kCfsrNocp;
    break;
  case FaultKind::kInvalidState:
    cfsr = kCfsrInvstate;
    break;
  case FaultKind::kNoVector:
    // Zero means no configurable handler is tried, so the hard fault is taken without the forced
    // bit being added below.
    configurable = 0;
    break;
  case FaultKind::kBreakpoint:
    configurable = 0;
    hfsr = kHfsrDebugevt;
    break;
  case FaultKind::kEscalated:
    configurable = 0;
    hfsr = kHfsrForced;
    break;
  }
  int target = kExcHardFault;
  // Lower numbers are more urgent and the test is strict: with `exec` at 0, a handler of priority
  // 0 cannot preempt, so the fault escalates.
  if (configurable != 0 && nvic.enabled(configurable) && nvic.priority(configurable) < exec &&
      !nvic.active(configurable)) {
    target = configurable;
  } else {
    hfsr |= configurable != 0 ? kHfsrForced : 0;
  }
  scb.record_fault(cfsr, hfsr, addr);
  if (target == kExcHardFault && exec <= -1) {
    // A fault while the hard fault (or NMI) is being handled: the processor locks up.
    locked_up_ = true;
    diag.warn("processor locked up: " + what);
    return 0;
  }
  return target;
}

} // namespace vboard
