#include "machine/emulated/exceptions.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "machine/board.h"
#include "machine/emulated/cpu.h"
#include "machine/emulated/memory_map.h"
#include "machine/emulated/stats.h"
#include "machine/emulated/timing.h"

#include <unicorn/unicorn.h>

namespace vboard::emulated {

namespace {

constexpr uint32_t kXpsrRealigned = 1u << 9;
constexpr uint32_t kXpsrFlags = 0xF80F0000; // N, Z, C, V, Q and GE: what an exception entry keeps
// The priority bits the chip implements (the upper three).
constexpr uint32_t kPriorityBits = 0xE0;
constexpr uint32_t kControlNpriv = 1, kControlSpsel = 2, kControlFpca = 4;
// The flags as APSR_NZCV reads them. Rewriting them with their value at the end of a batch that
// wrote xPSR refreshes the handler mode, as Cpu::refresh_mode does.
constexpr uint32_t kNzcv = 0xF0000000;

// The emulator's exception numbers as its interrupt hook reports them.
constexpr uint32_t kExcpUdef = 1, kExcpSwi = 2, kExcpPrefetchAbort = 3, kExcpDataAbort = 4, kExcpBkpt = 7,
                   kExcpExceptionExit = 8, kExcpNocp = 17, kExcpInvstate = 18;

// The frame without and with the floating-point state (S0-S15, FPSCR, a reserved word).
constexpr uint32_t kBasicFrame = 0x20, kFpFrame = 0x68;
// S0-S15 as the pairs D0-D7 (S2n the low half), and FPSCR.
constexpr uint32_t kFpWords = 17;
constexpr int kFpRegs[9] = {UC_ARM_REG_D0, UC_ARM_REG_D1, UC_ARM_REG_D2, UC_ARM_REG_D3,   UC_ARM_REG_D4,
                            UC_ARM_REG_D5, UC_ARM_REG_D6, UC_ARM_REG_D7, UC_ARM_REG_FPSCR};

} // namespace

ExceptionModel::Masks ExceptionModel::masks() const {
  static constexpr int kIds[3] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK, UC_ARM_REG_BASEPRI};
  std::array<uint64_t, 3> v;
  cpu_.read(kIds, v);
  return {(v[0] & 1) != 0, (v[1] & 1) != 0, uint32_t(v[2]) & kPriorityBits};
}

int ExceptionModel::execution_priority() const {
  int exec = board_.nvic.execution_priority();
  Masks m = masks();
  if (m.primask) {
    exec = std::min(exec, 0);
  }
  if (m.faultmask) {
    exec = std::min(exec, -1);
  }
  if (m.basepri != 0) {
    exec = std::min(exec, int(m.basepri));
  }
  return exec;
}

int ExceptionModel::takeable() const {
  if (board_.nvic.next_to_take(false) == 0) {
    return 0; // nothing pending that could preempt, masks or not
  }
  Masks m = masks();
  int e = board_.nvic.next_to_take(m.primask || m.faultmask);
  if (e == 0) {
    return 0;
  }
  if (m.faultmask && e != kExcNmi) {
    return 0;
  }
  if (m.basepri != 0 && board_.nvic.priority(e) >= int(m.basepri)) {
    return 0;
  }
  return e;
}

bool ExceptionModel::preempts(int e) const { return board_.nvic.priority(e) < execution_priority(); }

std::optional<uint32_t> ExceptionModel::enter(int e, uint32_t return_pc, uint64_t now) {
  Scb &scb = board_.scb;
  // What the entry reads, in one go: xPSR, CONTROL, SP, then the basic frame's registers.
  static constexpr int kIds[9] = {UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_SP,
                                  UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2,
                                  UC_ARM_REG_R3,   UC_ARM_REG_R12,     UC_ARM_REG_LR};
  std::array<uint64_t, 9> v;
  cpu_.read(kIds, v);
  uint32_t xpsr = uint32_t(v[0]);
  uint32_t control = uint32_t(v[1]);
  bool from_handler = (xpsr & kIpsrMask) != 0;
  bool psp = !from_handler && (control & kControlSpsel);
  // With automatic state preservation off the processor never marks a floating-point context by
  // itself; the emulator does, so its mark counts only while ASPEN is set.
  bool fp = (control & kControlFpca) != 0 && scb.fp_context_marked();
  uint32_t sp = uint32_t(v[2]);
  uint32_t size = fp ? kFpFrame : kBasicFrame;
  uint32_t frame = sp - size;
  if (scb.stack_aligned()) {
    frame &= ~7u;
  }

  board_.nvic.activate(e);
  profiler_.entered(e, now);
  cycles_ += timing::kEntry;
  entered_ = 0;

  if (memory_.host(frame, size) == nullptr || frame < kRamBase) {
    return raise({FaultKind::kStacking,
                  "exception " + std::to_string(e) + ": stack at " + hex32(sp) + " is outside SRAM"},
                 return_pc, now);
  }
  uint32_t words[8];
  for (size_t i = 0; i < 6; ++i) {
    words[i] = uint32_t(v[3 + i]);
  }
  words[6] = return_pc & ~1u;
  words[7] = (xpsr & ~kXpsrRealigned) | (frame != sp - size ? kXpsrRealigned : 0);
  std::memcpy(memory_.host(frame, kBasicFrame), words, sizeof words); // SRAM is little-endian, as the host
  if (fp && scb.fp_lazy_stacking()) {
    // Lazy stacking: room is reserved; the registers are saved only if the handler uses the FPU.
    scb.defer_fp_save(frame + kBasicFrame, !from_handler, !from_handler && (control & kControlNpriv));
  } else if (fp) {
    save_fp(frame + kBasicFrame);
    cycles_ += timing::kFpState;
  }

  // Handler mode on the main stack (CONTROL after the stack pointer: SP is then MSP), and the
  // handler mode refreshed.
  uint32_t entry_xpsr = (xpsr & kXpsrFlags) | kXpsrThumb | uint32_t(e);
  const int ids[5] = {psp ? UC_ARM_REG_PSP : UC_ARM_REG_SP, UC_ARM_REG_CONTROL, UC_ARM_REG_XPSR, UC_ARM_REG_LR,
                      UC_ARM_REG_APSR_NZCV};
  const uint64_t values[5] = {frame, control & ~(kControlSpsel | kControlFpca), entry_xpsr,
                              0xFFFFFFE1 | (fp ? 0 : 0x10) | (from_handler ? 0 : 8) | (psp ? 4 : 0),
                              entry_xpsr & kNzcv};
  cpu_.write(ids, values);
  // Entered as asked unless the vector raised a fault (then IPSR names the exception that takes
  // it, and the nested entry has noted that one).
  uint64_t faults = faults_.count();
  auto handler = vector(e, return_pc, now);
  if (handler && entered_ == 0 && faults_.count() == faults) {
    entered_ = e;
  }
  return handler;
}

std::optional<uint32_t> ExceptionModel::late_arrival() {
  int e = std::exchange(entered_, 0);
  if (e < kExcPendsv) {
    return std::nullopt; // only asynchronous exceptions (PendSV, SysTick, interrupts) are taken over
  }
  int late = takeable();
  if (late == 0 || board_.nvic.priority(late) >= board_.nvic.priority(e)) {
    return std::nullopt;
  }
  uint32_t slot = board_.scb.vtor() + 4 * uint32_t(late);
  uint32_t handler = memory_.host(slot, 4) ? memory_.word(slot) : 0;
  if ((handler & 1) == 0) {
    return std::nullopt; // taken as a nested exception, which raises the fault
  }
  // The frame is the same; only the vector differs.
  board_.nvic.deactivate(e);
  board_.nvic.set_pending(e);
  profiler_.replace_entry(e, late);
  board_.nvic.activate(late);
  cpu_.set_reg(UC_ARM_REG_XPSR, (cpu_.reg(UC_ARM_REG_XPSR) & ~kIpsrMask) | uint32_t(late));
  cpu_.refresh_mode();
  return handler & ~1u;
}

std::optional<uint32_t> ExceptionModel::vector(int e, uint32_t return_pc, uint64_t now) {
  uint32_t slot = board_.scb.vtor() + 4 * uint32_t(e);
  if (memory_.host(slot, 4) == nullptr) {
    board_.scb.record_fault(0, kHfsrVecttbl);
    return raise({FaultKind::kNoVector, "vector table entry of exception " + std::to_string(e) + " at " +
                                            hex32(slot) + " cannot be read"},
                 return_pc, now);
  }
  uint32_t handler = memory_.word(slot);
  if ((handler & 1) == 0) {
    return raise(no_handler(e, handler), handler, now);
  }
  return handler & ~1u;
}

PendingFault ExceptionModel::no_handler(int e, uint32_t entry) {
  return {FaultKind::kInvalidState, "exception " + std::to_string(e) +
                                        " taken with no handler in the vector table (entry " + hex32(entry) +
                                        ")"};
}

std::optional<uint32_t> ExceptionModel::raise(const PendingFault &fault, uint32_t return_pc, uint64_t now) {
  int target = faults_.raise(fault.kind, fault.what, execution_priority(), fault.addr, board_.nvic,
                             board_.scb, board_.diag);
  if (target == 0) {
    return std::nullopt; // locked up
  }
  return enter(target, return_pc, now);
}

ExceptionModel::Return ExceptionModel::exception_return(uint32_t exc_return, uint32_t xpsr, uint64_t now) {
  uint32_t kind = exc_return & 0xF; // to a handler, to thread mode on the main or the process stack
  if ((exc_return & 0xFFFFFFE0) != 0xFFFFFFE0 || (kind != 1 && kind != 9 && kind != 0xD)) {
    board_.scb.record_fault(kCfsrInvpc, kHfsrForced);
    return {exc_return & ~1u, PendingFault{FaultKind::kInvalidState,
                                           "exception return with invalid EXC_RETURN " + hex32(exc_return)}};
  }
  profiler_.returned(now);
  board_.nvic.deactivate(int(xpsr & kIpsrMask));
  if (int next = takeable()) {
    return tail_chain(next, xpsr, exc_return, now);
  }
  return unstack(exc_return);
}

ExceptionModel::Return ExceptionModel::tail_chain(int next, uint32_t xpsr, uint32_t exc_return,
                                                  uint64_t now) {
  // The pending exception is entered on the frame that is already there.
  board_.nvic.activate(next);
  cycles_ += timing::kTailChain;
  profiler_.entered(next, now);
  static constexpr int kIds[4] = {UC_ARM_REG_CONTROL, UC_ARM_REG_XPSR, UC_ARM_REG_LR, UC_ARM_REG_APSR_NZCV};
  uint32_t chained_xpsr = (xpsr & ~kIpsrMask) | uint32_t(next);
  const uint64_t values[4] = {cpu_.reg(UC_ARM_REG_CONTROL) & ~kControlFpca, chained_xpsr, exc_return,
                              chained_xpsr & kNzcv};
  cpu_.write(kIds, values);
  uint32_t slot = board_.scb.vtor() + 4 * uint32_t(next);
  uint32_t handler = memory_.host(slot, 4) ? memory_.word(slot) : 0;
  if ((handler & 1) == 0) {
    return {handler & ~1u, no_handler(next, handler)};
  }
  cpu_.set_reg(UC_ARM_REG_PC, handler | 1);
  return {handler & ~1u, std::nullopt};
}

ExceptionModel::Return ExceptionModel::unstack(uint32_t exc_return) {
  bool to_thread = exc_return & 8;
  bool use_psp = exc_return & 4;
  bool fp = !(exc_return & 0x10);
  int sp_id = use_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP;
  const int read_ids[2] = {sp_id, UC_ARM_REG_CONTROL};
  std::array<uint64_t, 2> now;
  cpu_.read(read_ids, now);
  uint32_t sp = uint32_t(now[0]);
  uint32_t size = fp ? kFpFrame : kBasicFrame;
  if (memory_.host(sp, size) == nullptr || sp < kRamBase) {
    return {exc_return & ~1u,
            PendingFault{FaultKind::kBus, "exception return: frame at " + hex32(sp) + " is outside SRAM"}};
  }
  uint32_t vals[8];
  std::memcpy(vals, memory_.host(sp, kBasicFrame), sizeof vals);
  cycles_ += timing::kReturn;
  // In one write: the floating-point state if it was saved, the frame's registers, the flags (with
  // IPSR, IT and GE), then CONTROL and the stack pointer, the handler mode refreshed, and the PC.
  std::array<int, kFpRegisters + 11> ids;
  std::array<uint64_t, kFpRegisters + 11> values;
  size_t n = 0;
  if (fp && board_.scb.fp_save_pending()) {
    board_.scb.end_fp_save(); // never saved, so the registers are still the owner's
  } else if (fp) {
    restored_fp(sp + kBasicFrame, std::span<uint64_t, kFpRegisters>(values.data(), kFpRegisters));
    std::copy(std::begin(kFpRegs), std::end(kFpRegs), ids.begin());
    n = kFpRegisters;
    cycles_ += timing::kFpState;
  }
  uint32_t control = uint32_t(now[1]) & ~(kControlSpsel | kControlFpca);
  control |= (fp ? kControlFpca : 0) | (to_thread && use_psp ? kControlSpsel : 0);
  const int frame_ids[11] = {UC_ARM_REG_R0,      UC_ARM_REG_R1, UC_ARM_REG_R2,        UC_ARM_REG_R3,
                             UC_ARM_REG_R12,     UC_ARM_REG_LR, UC_ARM_REG_XPSR_NZCVQG, UC_ARM_REG_CONTROL,
                             sp_id,              UC_ARM_REG_APSR_NZCV, UC_ARM_REG_PC};
  const uint64_t frame_values[11] = {vals[0],
                                     vals[1],
                                     vals[2],
                                     vals[3],
                                     vals[4],
                                     vals[5],
                                     vals[7] & ~kXpsrRealigned,
                                     control,
                                     sp + size + ((vals[7] & kXpsrRealigned) ? 4 : 0),
                                     vals[7] & kNzcv,
                                     vals[6] | 1};
  std::copy(std::begin(frame_ids), std::end(frame_ids), ids.begin() + n);
  std::copy(std::begin(frame_values), std::end(frame_values), values.begin() + n);
  n += std::size(frame_ids);
  cpu_.write(std::span<const int>(ids.data(), n), std::span<const uint64_t>(values.data(), n));
  return {vals[6] & ~1u, std::nullopt};
}

void ExceptionModel::lazy_save() {
  uint32_t at = board_.scb.fpcar();
  if (memory_.host(at, kFpWords * 4) != nullptr) {
    save_fp(at);
  }
  board_.scb.end_fp_save();
  cycles_ += timing::kFpState;
}

void ExceptionModel::save_fp(uint32_t at) {
  // D0-D7 in memory are S0-S15 in order (little-endian, as the host), then FPSCR.
  std::array<uint64_t, 9> v;
  cpu_.read(kFpRegs, v);
  uint8_t *p = memory_.host(at, kFpWords * 4);
  std::memcpy(p, v.data(), 64);
  uint32_t fpscr = uint32_t(v[8]);
  std::memcpy(p + 64, &fpscr, 4);
}

void ExceptionModel::restored_fp(uint32_t at, std::span<uint64_t, kFpRegisters> v) const {
  const uint8_t *p = memory_.host(at, kFpWords * 4);
  std::memcpy(v.data(), p, 64);
  uint32_t fpscr;
  std::memcpy(&fpscr, p + 64, 4);
  v[8] = fpscr;
}

bool is_exception_return(uint32_t intno, uint32_t pc, uint32_t ipsr) {
  // Normally the exit trap; the fetch abort at 0xFFFFFFF8 when the emulator had missed handler mode.
  return (intno == kExcpExceptionExit || intno == kExcpPrefetchAbort) && pc >= 0xFFFFFFE0 && ipsr != 0;
}

bool is_svc(uint32_t intno) { return intno == kExcpSwi; }

PendingFault trap_fault(uint32_t intno, uint32_t pc) {
  switch (intno) {
  case kExcpSwi:
    return {FaultKind::kEscalated, "SVC at " + hex32(pc - 2) + " while it cannot be taken"};
  case kExcpUdef:
    return {FaultKind::kUndefined, "undefined instruction at " + hex32(pc)};
  case kExcpBkpt:
    return {FaultKind::kBreakpoint, "breakpoint at " + hex32(pc) + " with no debugger attached"};
  case kExcpNocp:
    return {FaultKind::kNoCoprocessor, "coprocessor instruction at " + hex32(pc)};
  case kExcpInvstate:
    return {FaultKind::kInvalidState, "execution in ARM state at " + hex32(pc)};
  case kExcpPrefetchAbort:
    return {FaultKind::kFetch, "instruction fetch from " + hex32(pc)};
  case kExcpDataAbort:
    return {FaultKind::kBus, "data access refused near " + hex32(pc)};
  default:
    return {FaultKind::kUndefined, "processor exception " + std::to_string(intno) + " at " + hex32(pc)};
  }
}

} // namespace vboard::emulated
