// SysTick timer operations.
#pragma once

#include "driverlib/hw_types.h"

// One SysTick expiry every `ulPeriod` processor clocks (1 to 2^24).
void SysTickPeriodSet(uint32_t ulPeriod);
// Reads the period back in clocks.
uint32_t SysTickPeriodGet(void);
// Starts the counter on the processor clock.
void SysTickEnable(void);
// Stops the counter.
void SysTickDisable(void);
// Lets each expiry raise the SysTick exception.
void SysTickIntEnable(void);
// Stops expiries from raising the exception.
void SysTickIntDisable(void);
// Reads the counter.
uint32_t SysTickValueGet(void);
