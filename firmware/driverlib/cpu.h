// Processor primitives: interrupt masking, wait-for-interrupt and the busy-wait hook.
#pragma once

#include <stdint.h>

#if defined(VBOARD_HOST)

// The host build takes these from the virtual board's native core.

// Masks interrupts (PRIMASK = 1); returns the previous PRIMASK (1: they were already masked).
uint32_t CPUcpsid(void);
// Unmasks interrupts (PRIMASK = 0); returns the previous PRIMASK.
uint32_t CPUcpsie(void);
// Returns the current PRIMASK.
uint32_t CPUprimask(void);
// Waits for an interrupt.
void CPUwfi(void);
// Every busy-wait loop of the firmware calls CPUSpin on each pass. On the host it is a preemption
// point that lets virtual time run on to the next event while nothing is pending.
void CPUSpin(void);
// Accounts `ulCycles` processor cycles of busy work (a calibrated delay loop).
void CPUCycles(uint32_t ulCycles);

#else

// Inline on the target: masking around a few instructions should cost a few instructions.

// Masks interrupts (PRIMASK = 1); returns the previous PRIMASK (1: they were already masked).
static inline uint32_t CPUcpsid(void) {
  uint32_t ulRet;
  __asm volatile("mrs %0, PRIMASK\n"
                 "cpsid i\n"
                 : "=r"(ulRet)
                 :
                 : "memory");
  return ulRet & 1;
}

// Unmasks interrupts (PRIMASK = 0); returns the previous PRIMASK.
static inline uint32_t CPUcpsie(void) {
  uint32_t ulRet;
  __asm volatile("mrs %0, PRIMASK\n"
                 "cpsie i\n"
                 : "=r"(ulRet)
                 :
                 : "memory");
  return ulRet & 1;
}

// Returns the current PRIMASK.
static inline uint32_t CPUprimask(void) {
  uint32_t ulRet;
  __asm volatile("mrs %0, PRIMASK" : "=r"(ulRet));
  return ulRet & 1;
}

// Waits for an interrupt.
static inline void CPUwfi(void) { __asm volatile("wfi" ::: "memory"); }

// Busy-wait hook of the host build; nothing to do on the chip.
static inline void CPUSpin(void) {}

#endif
