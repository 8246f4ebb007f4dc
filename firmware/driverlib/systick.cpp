// SysTick timer operations, register by register.
#include "driverlib/systick.h"

#include "driverlib/hw_nvic.h"

// One SysTick expiry every `ulPeriod` clocks: the counter reloads with period - 1.
void SysTickPeriodSet(uint32_t ulPeriod) { HWREG(NVIC_ST_RELOAD) = ulPeriod - 1; }

// Reads the period back in clocks.
uint32_t SysTickPeriodGet(void) { return HWREG(NVIC_ST_RELOAD) + 1; }

// Starts the counter on the processor clock.
void SysTickEnable(void) { HWREG(NVIC_ST_CTRL) |= NVIC_ST_CTRL_CLK_SRC | NVIC_ST_CTRL_ENABLE; }

// Stops the counter.
void SysTickDisable(void) { HWREG(NVIC_ST_CTRL) &= ~(uint32_t)NVIC_ST_CTRL_ENABLE; }

// Lets each expiry raise the SysTick exception.
void SysTickIntEnable(void) { HWREG(NVIC_ST_CTRL) |= NVIC_ST_CTRL_INTEN; }

// Stops expiries from raising the exception.
void SysTickIntDisable(void) { HWREG(NVIC_ST_CTRL) &= ~(uint32_t)NVIC_ST_CTRL_INTEN; }

// Reads the counter.
uint32_t SysTickValueGet(void) { return HWREG(NVIC_ST_CURRENT); }
