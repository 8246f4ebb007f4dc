// A small program for the coverage and profile tests, with paths known in advance: a function that
// runs ten times, one that nothing calls, a branch taken both ways and one taken never, and a
// SysTick handler that runs a fixed number of times while the main loop spins. The markers in the
// comments (COVER: ...) name the lines the tests look for.
#include <stdint.h>

#include "startup.h"
#include "vectors.h"

extern "C" {
extern uint32_t _estack;
void ResetISR(void);
void SysTickHandler(void);
void IntDefaultHandler(void);
}

#define HWREG(x) (*((volatile uint32_t *)(x)))
#define NVIC_ST_CTRL 0xE000E010
#define NVIC_ST_RELOAD 0xE000E014

volatile uint32_t g_ulCount, g_ulOdd, g_ulTicks, g_ulDone;
// Written by the test before the run (1: NeverCalled is called after all); start-up leaves it alone.
volatile uint32_t g_ulNever __attribute__((section(".noinit")));

__attribute__((noinline)) void Reached(uint32_t ulStep) {
  g_ulCount = g_ulCount + ulStep; // COVER: reached
}

__attribute__((noinline)) void NeverCalled(void) {
  g_ulCount = 0xDEAD; // COVER: never
}

// Spends a fixed number of loop passes: the profile's heavy callee.
__attribute__((noinline)) void Spend(uint32_t ulPasses) {
  for (uint32_t i = 0; i < ulPasses; ++i) {
    __asm volatile("" ::: "memory");
  }
}

void SysTickHandler(void) {
  g_ulTicks = g_ulTicks + 1; // COVER: tick
  if (g_ulTicks == 5) {
    HWREG(NVIC_ST_CTRL) = 0;
  }
}

void IntDefaultHandler(void) {
  for (;;) { // COVER: default
  }
}

void ResetISR(void) {
  CopyDataClearBss();
  for (uint32_t i = 0; i < 10; ++i) {
    Reached(i);
    if (i & 1) { // COVER: both ways
      g_ulOdd = g_ulOdd + 1;
    }
  }
  if (g_ulNever != 0) { // COVER: one way
    NeverCalled();
  }
  Spend(1000);
  HWREG(NVIC_ST_RELOAD) = 1999;
  HWREG(NVIC_ST_CTRL) = 7; // processor clock, interrupt, on
  while (g_ulTicks < 5) {
  }
  g_ulDone = 1;
  for (;;) {
  }
}

__attribute__((section(".isr_vector"), used)) constinit const auto g_pfnVectors =
    Vectors<16>(ResetISR, IntDefaultHandler, {{15, SysTickHandler}});
