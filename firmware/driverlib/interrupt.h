// Interrupt controller operations.
#pragma once

#include "driverlib/hw_types.h"

// Unmasks interrupts at the processor; returns true if they were masked before.
tBoolean IntMasterEnable(void);
// Masks interrupts at the processor; returns true if they were already masked.
tBoolean IntMasterDisable(void);
// Enables exception or interrupt `ulInterrupt` (a vector number).
void IntEnable(uint32_t ulInterrupt);
// Disables exception or interrupt `ulInterrupt`.
void IntDisable(uint32_t ulInterrupt);
// Writes the priority byte of `ulInterrupt`; only the upper NUM_PRIORITY_BITS bits take effect.
void IntPrioritySet(uint32_t ulInterrupt, unsigned char ucPriority);
// Reads the priority byte of `ulInterrupt`.
int32_t IntPriorityGet(uint32_t ulInterrupt);
