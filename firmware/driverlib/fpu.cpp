// Floating-point unit operations, register by register.
#include "driverlib/fpu.h"

#include "driverlib/hw_nvic.h"
#include "driverlib/hw_types.h"

// Grants full access to the floating-point unit.
void FPUEnable(void) {
  HWREG(NVIC_CPAC) = ((HWREG(NVIC_CPAC) & ~(uint32_t)(NVIC_CPAC_CP10_M | NVIC_CPAC_CP11_M)) |
                      NVIC_CPAC_CP10_FULL | NVIC_CPAC_CP11_FULL);
}

// Revokes access to the floating-point unit.
void FPUDisable(void) {
  HWREG(NVIC_CPAC) = HWREG(NVIC_CPAC) & ~(uint32_t)(NVIC_CPAC_CP10_M | NVIC_CPAC_CP11_M);
}

// Automatic stacking of the floating-point registers on every exception entry (not lazy).
void FPUStackingEnable(void) {
  HWREG(NVIC_FPCC) = (HWREG(NVIC_FPCC) & ~(uint32_t)NVIC_FPCC_LSPEN) | NVIC_FPCC_ASPEN;
}

// Lazy stacking: space is reserved on entry, the registers are stored only when used.
void FPULazyStackingEnable(void) { HWREG(NVIC_FPCC) |= NVIC_FPCC_ASPEN | NVIC_FPCC_LSPEN; }
