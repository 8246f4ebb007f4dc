// What a tool that watches the emulated processor's every step is told: each block of code as it
// starts, and each exception entry and return, with the processor's cycle count at that point.
// Coverage and the cycle profile are such tools. With none attached the core's quick path is left
// as it is; with one, every block start takes the core's slow path, where observers are told.
#pragma once

#include <cstdint>

namespace vboard::emulated {

class ExecutionObserver {
public:
  virtual ~ExecutionObserver() = default;
  // The block of code at [addr, addr + size) starts to run; `cycles`: the processor's cycles so far.
  virtual void block(uint32_t addr, uint32_t size, uint64_t cycles) = 0;
  // The processor entered the handler of `exception` (its first block follows).
  virtual void exception_entered(int exception, uint64_t cycles) = 0;
  // The handler being run returned (a tail-chained entry may follow at once).
  virtual void exception_returned(uint64_t cycles) = 0;
  // The processor spends `count` cycles from `cycles` on idly: asleep (WFI, WFE), or in passes of a
  // spinning loop that the idle fast-forward skips. The next block or exception comes after them.
  virtual void idle(uint64_t cycles, uint64_t count) {
    (void)cycles;
    (void)count;
  }
  // The processor was reset: no call or handler is in progress any more.
  virtual void processor_reset() {}
};

} // namespace vboard::emulated
