// Floating-point unit operations.
#pragma once

// Grants full access to the floating-point unit (coprocessors 10 and 11).
void FPUEnable(void);
// Revokes access to the floating-point unit.
void FPUDisable(void);
// Saves the floating-point registers automatically on every exception entry.
void FPUStackingEnable(void);
// Saves them lazily: space is reserved on entry, the registers are stored when first used.
void FPULazyStackingEnable(void);
