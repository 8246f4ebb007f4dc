// A small program for the scenario runner's tests: a firmware image that faults. After about a
// millisecond it reads a register of the uDMA controller without having switched on its clock,
// which the bus refuses: the processor takes the hard fault and stays in its handler.
#include <stdint.h>

#include "vectors.h"

extern "C" {
extern uint32_t _estack;
void ResetISR(void);
}

#define HWREG(x) (*((volatile uint32_t *)(x)))
// The uDMA controller's first register; its clock is off after reset.
#define UDMA_STAT 0x400FF000

volatile uint32_t g_ulSink;

extern "C" void FaultISR(void) {
  for (;;) {
  }
}

extern "C" void IntDefaultHandler(void) {
  for (;;) {
  }
}

void ResetISR(void) {
  // 16 MHz after reset: about 16000 instructions.
  for (uint32_t i = 0; i < 4000; ++i) {
    __asm volatile("" ::: "memory");
  }
  g_ulSink = HWREG(UDMA_STAT);
  for (;;) {
  }
}

__attribute__((section(".isr_vector"), used)) constinit const auto g_pfnVectors =
    Vectors<16>(ResetISR, IntDefaultHandler, {{3, FaultISR}});
