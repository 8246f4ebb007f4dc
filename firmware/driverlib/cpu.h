// Processor primitives: interrupt masking, wait-for-interrupt and the busy-wait hook.
#pragma once

#include <stdint.h>

// Masks interrupts (PRIMASK = 1); returns the previous PRIMASK (1: they were already masked).
uint32_t CPUcpsid(void);
// Unmasks interrupts (PRIMASK = 0); returns the previous PRIMASK.
uint32_t CPUcpsie(void);
// Returns the current PRIMASK.
uint32_t CPUprimask(void);
// Waits for an interrupt.
void CPUwfi(void);

#if defined(VBOARD_HOST)
// Every busy-wait loop of the firmware calls CPUSpin on each pass. On the host it is a preemption
// point that lets virtual time run on to the next event while nothing is pending.
void CPUSpin(void);
// Accounts `ulCycles` processor cycles of busy work (a calibrated delay loop).
void CPUCycles(uint32_t ulCycles);
#else
static inline void CPUSpin(void) {}
#endif
