// Nested vectored interrupt controller: enable, pending and active state of every exception, the
// priority bytes (upper three bits implemented) and the interrupt lines from the peripherals.
#pragma once

#include <array>
#include <cstdint>

#include "base/bus.h"
#include "base/diag.h"
#include "base/line.h"

namespace vboard {

class Nvic : public Peripheral {
public:
  static constexpr int kExceptions = 155; // vector table entries, the stack pointer included
  static constexpr int kFirstIrq = 16;
  static constexpr int kThreadPriority = 256; // execution priority with nothing active

  explicit Nvic(Diagnostics &diag) : diag_(diag) { reset(); }

  // Mapped at 0xE000E100: set/clear enable, set/clear pending, active, priority bytes.
  std::string name() const override { return "NVIC"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // A peripheral's interrupt line (exception number). A high line pends the exception; the pending
  // state is latched, and a line still high when its handler returns pends it again.
  void set_line(int exception, bool level);
  // Inputs for the board's wiring: a level-sensitive interrupt line, and a pulse that pends the
  // exception on its rising edge (SysTick).
  Line::Sink line_input(int exception) {
    return [this, exception](bool level) { set_line(exception, level); };
  }
  Line::Sink pend_input(int exception) {
    return [this, exception](bool level) {
      if (level) {
        set_pending(exception);
      }
    };
  }
  bool line(int exception) const { return line_[exception]; }
  void set_pending(int exception) {
    pend(exception, true);
    pended(exception);
  }
  void clear_pending(int exception) {
    pend(exception, false);
    changed();
  }
  bool pending(int exception) const { return pending_[exception]; }
  bool active(int exception) const { return active_[exception]; }
  bool enabled(int exception) const;
  // System handler enables (SHCSR) for the configurable faults 4..6; SysTick and the others are
  // always enabled at the NVIC.
  void set_fault_enabled(int exception, bool on) {
    enabled_[exception] = on;
    changed();
  }

  // Priority of an exception as the processor compares it: -3 reset, -2 NMI, -1 hard fault, else
  // the implemented bits of its priority byte (0, 32, ..., 224).
  int priority(int exception) const;
  uint8_t priority_byte(int exception) const { return prio_[exception]; }
  void set_priority_byte(int exception, uint8_t value) {
    prio_[exception] = value & 0xE0;
    exec_prio_ = stack_priority();
    changed();
  }
  // The lowest priority value among the active exceptions, or kThreadPriority.
  int execution_priority() const { return exec_prio_; }

  // The exception the processor takes now, or 0: enabled, pending, of higher priority (lower value)
  // than the execution priority and, while PRIMASK is set, only those of negative priority. Among
  // equal priorities the lowest exception number wins.
  int next_to_take(bool primask) const {
    int c = cached_[primask ? 1 : 0];
    return c >= 0 ? c : (cached_[primask ? 1 : 0] = scan(primask));
  }
  // Exception entry: pending -> active.
  void activate(int exception);
  // Exception return: not active; re-pended if its line is still high.
  void deactivate(int exception);
  // The exception being handled (the most recent one entered and still active), or 0.
  int current() const { return depth_ > 0 ? stack_[depth_ - 1] : 0; }

private:
  // next_to_take() runs at every preemption point; its answer is kept until the state changes.
  void changed() { cached_[0] = cached_[1] = -1; }
  // `e` has become pending and nothing else changed: a kept answer needs only a comparison with it.
  void pended(int e);
  // The pending bit of `e`, mirrored in pending_bits_ so that a scan visits the pending ones alone.
  void pend(int e, bool on) {
    pending_[e] = on;
    const auto n = unsigned(e);
    uint64_t bit = uint64_t(1) << (n % 64);
    pending_bits_[n / 64] = on ? (pending_bits_[n / 64] | bit) : (pending_bits_[n / 64] & ~bit);
  }
  int scan(bool primask) const;
  // The execution priority worked out from the active exceptions (kept in exec_prio_).
  int stack_priority() const;

  Diagnostics &diag_;
  mutable int cached_[2] = {-1, -1};
  std::array<bool, kExceptions> enabled_{};
  std::array<bool, kExceptions> pending_{};
  std::array<uint64_t, (kExceptions + 63) / 64> pending_bits_{};
  std::array<bool, kExceptions> active_{};
  std::array<bool, kExceptions> line_{};
  std::array<uint8_t, kExceptions> prio_{};
  std::array<int, kExceptions> stack_{};
  int depth_ = 0;
  int exec_prio_ = kThreadPriority;
};

} // namespace vboard
