// Processor primitives for the Cortex-M4F. The host build takes these from the virtual board.
#include "driverlib/cpu.h"

#if !defined(VBOARD_HOST)

// Masks interrupts and returns the previous PRIMASK.
uint32_t CPUcpsid(void) {
  uint32_t ulRet;
  __asm volatile("mrs %0, PRIMASK\n"
                 "cpsid i\n"
                 : "=r"(ulRet)
                 :
                 : "memory");
  return ulRet & 1;
}

// Unmasks interrupts and returns the previous PRIMASK.
uint32_t CPUcpsie(void) {
  uint32_t ulRet;
  __asm volatile("mrs %0, PRIMASK\n"
                 "cpsie i\n"
                 : "=r"(ulRet)
                 :
                 : "memory");
  return ulRet & 1;
}

// Returns the current PRIMASK.
uint32_t CPUprimask(void) {
  uint32_t ulRet;
  __asm volatile("mrs %0, PRIMASK" : "=r"(ulRet));
  return ulRet & 1;
}

// Waits for an interrupt.
void CPUwfi(void) { __asm volatile("wfi" ::: "memory"); }

#endif
