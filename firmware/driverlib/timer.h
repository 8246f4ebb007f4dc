// General-purpose timer operations.
#pragma once

#include "driverlib/hw_types.h"

// Which half of a timer an operation acts on.
#define TIMER_A 0x000000FF
#define TIMER_B 0x0000FF00
#define TIMER_BOTH 0x0000FFFF

// TimerConfigure: the configuration in bits 31:24 (CFG) and the mode of half A in bits 7:0 (TAMR) and
// of half B in bits 15:8 (TBMR).
#define TIMER_CFG_ONE_SHOT 0x00000001   // 32-bit one-shot
#define TIMER_CFG_PERIODIC 0x00000002   // 32-bit periodic
#define TIMER_CFG_SPLIT_PAIR 0x04000000 // two 16-bit halves
#define TIMER_CFG_A_ONE_SHOT 0x00000001 // half A one-shot
#define TIMER_CFG_A_PERIODIC 0x00000002 // half A periodic
#define TIMER_CFG_A_PWM 0x0000000A      // half A PWM
#define TIMER_CFG_B_ONE_SHOT 0x00000100 // half B one-shot
#define TIMER_CFG_B_PERIODIC 0x00000200 // half B periodic
#define TIMER_CFG_B_PWM 0x00000A00      // half B PWM

// Starts the selected halves (TIMER_A, TIMER_B or TIMER_BOTH) counting.
void TimerEnable(uint32_t ulBase, uint32_t ulTimer);
// Stops the selected halves.
void TimerDisable(uint32_t ulBase, uint32_t ulTimer);
// Stops the timer and sets its configuration and the mode of each half (TIMER_CFG_... values).
void TimerConfigure(uint32_t ulBase, uint32_t ulConfig);
// Writes the interval load value of the selected halves.
void TimerLoadSet(uint32_t ulBase, uint32_t ulTimer, uint32_t ulValue);
// Reads the interval load value of one half.
uint32_t TimerLoadGet(uint32_t ulBase, uint32_t ulTimer);
// Writes the match value of the selected halves; in PWM mode it sets the duty of that half.
void TimerMatchSet(uint32_t ulBase, uint32_t ulTimer, uint32_t ulValue);
// Reads the match value of one half.
uint32_t TimerMatchGet(uint32_t ulBase, uint32_t ulTimer);
// Inverts (bInvert true) or restores the PWM output of the selected halves.
void TimerControlLevel(uint32_t ulBase, uint32_t ulTimer, tBoolean bInvert);
// Reads the counter of one half.
uint32_t TimerValueGet(uint32_t ulBase, uint32_t ulTimer);
