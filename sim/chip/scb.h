// System control block of the Cortex-M4F (0xE000ED00-0xE000EFFF): interrupt control and state,
// vector table offset, the system reset request, system handler priorities and enables, fault
// status, the processor's feature registers, the MPU's registers (kept, not enforced), the debug
// registers firmware reads (DEMCR's trace enable among them), coprocessor access (the FPU gate)
// and the floating-point context control.
#pragma once

#include <array>
#include <optional>

#include "chip/nvic.h"

namespace vboard {

class Scb : public Peripheral {
public:
  Scb(Nvic &nvic, Diagnostics &diag) : nvic_(nvic), diag_(diag) { reset(); }

  std::string name() const override { return "SCB"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // Coprocessor access: whether floating-point instructions may run (CP10 and CP11 full access).
  uint32_t cpacr() const { return cpacr_; }
  bool fpu_enabled() const { return (cpacr_ & 0x00F00000) == 0x00F00000; }
  uint32_t fpccr() const { return fpccr_; }
  uint32_t fpcar() const { return fpcar_; }
  // Floating-point context control, as exception entry and return use it. ASPEN: the processor
  // marks a floating-point context active (CONTROL.FPCA) at its first floating-point instruction.
  bool fp_context_marked() const { return (fpccr_ & kFpccrAspen) != 0; }
  // LSPEN: exception entry reserves room for the floating-point registers and defers their save.
  bool fp_lazy_stacking() const { return (fpccr_ & kFpccrLspen) != 0; }
  // LSPACT: a save was deferred; its room is at fpcar().
  bool fp_save_pending() const { return (fpccr_ & kFpccrLspact) != 0; }
  // Exception entry deferred the save into the room at `area`, for a context of thread mode or not
  // (THREAD) and unprivileged or not (USER).
  void defer_fp_save(uint32_t area, bool thread, bool user) {
    fpccr_ = (fpccr_ & ~(kFpccrUser | kFpccrThread)) | kFpccrLspact | (thread ? kFpccrThread : 0) |
             (user ? kFpccrUser : 0);
    fpcar_ = area;
  }
  // The deferred save was done, or is no longer wanted (the exception returned first).
  void end_fp_save() { fpccr_ &= ~kFpccrLspact; }
  // CCR.STKALIGN: exception entry aligns the frame to 8 bytes.
  bool stack_aligned() const { return (ccr_ & kCcrStkalign) != 0; }
  uint32_t vtor() const { return vtor_; }
  // Fault status, set by a core when it raises a fault.
  void record_fault(uint32_t cfsr_bits, uint32_t hfsr_bits, std::optional<uint32_t> bfar = {});
  uint32_t cfsr() const { return cfsr_; }
  uint32_t hfsr() const { return hfsr_; }

  // Pulsed by a write of AIRCR with the key and SYSRESETREQ: the board resets the chip.
  Line reset_request{"SCB.sysresetreq"};
  // DEMCR.TRCENA: the trace blocks (DWT, ITM) are on.
  Line trace_enable{"SCB.trcena"};

private:
  static constexpr uint32_t kCcrStkalign = 1u << 9;
  static constexpr uint32_t kFpccrLspact = 1u << 0, kFpccrUser = 1u << 1, kFpccrThread = 1u << 3,
                            kFpccrLspen = 1u << 30, kFpccrAspen = 1u << 31;

  Nvic &nvic_;
  Diagnostics &diag_;
  uint32_t vtor_ = 0, aircr_prigroup_ = 0, scr_ = 0, ccr_ = 0, shcsr_ = 0;
  uint32_t cfsr_ = 0, hfsr_ = 0, mmfar_ = 0, bfar_ = 0, cpacr_ = 0;
  uint32_t fpccr_ = 0, fpcar_ = 0, fpdscr_ = 0;
  uint32_t demcr_ = 0;
  uint32_t mpu_ctrl_ = 0, mpu_rnr_ = 0;
  std::array<uint32_t, 8> mpu_rbar_{}, mpu_rasr_{};
};

} // namespace vboard
