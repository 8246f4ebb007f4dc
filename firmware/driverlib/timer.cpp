// General-purpose timer operations, register by register.
#include "driverlib/timer.h"

#include "driverlib/hw_timer.h"

// Starts the selected halves counting: the enable bits of CTL, TAEN in bit 0 and TBEN in bit 8.
void TimerEnable(uint32_t ulBase, uint32_t ulTimer) {
  HWREG(ulBase + TIMER_O_CTL) |= ulTimer & (TIMER_CTL_TAEN | TIMER_CTL_TBEN);
}

// Stops the selected halves.
void TimerDisable(uint32_t ulBase, uint32_t ulTimer) {
  HWREG(ulBase + TIMER_O_CTL) &= ~(ulTimer & (TIMER_CTL_TAEN | TIMER_CTL_TBEN));
}

// Stops the timer, then writes the configuration and each half's mode.
void TimerConfigure(uint32_t ulBase, uint32_t ulConfig) {
  HWREG(ulBase + TIMER_O_CTL) &= ~(uint32_t)(TIMER_CTL_TAEN | TIMER_CTL_TBEN);
  HWREG(ulBase + TIMER_O_CFG) = ulConfig >> 24;
  HWREG(ulBase + TIMER_O_TAMR) = ulConfig & 0xFF;
  HWREG(ulBase + TIMER_O_TBMR) = (ulConfig >> 8) & 0xFF;
}

// Writes the interval load value of the selected halves.
void TimerLoadSet(uint32_t ulBase, uint32_t ulTimer, uint32_t ulValue) {
  if (ulTimer & TIMER_A) {
    HWREG(ulBase + TIMER_O_TAILR) = ulValue;
  }
  if (ulTimer & TIMER_B) {
    HWREG(ulBase + TIMER_O_TBILR) = ulValue;
  }
}

// Reads the interval load value of one half.
uint32_t TimerLoadGet(uint32_t ulBase, uint32_t ulTimer) {
  return HWREG(ulBase + ((ulTimer == TIMER_A) ? TIMER_O_TAILR : TIMER_O_TBILR));
}

// Writes the match value of the selected halves.
void TimerMatchSet(uint32_t ulBase, uint32_t ulTimer, uint32_t ulValue) {
  if (ulTimer & TIMER_A) {
    HWREG(ulBase + TIMER_O_TAMATCHR) = ulValue;
  }
  if (ulTimer & TIMER_B) {
    HWREG(ulBase + TIMER_O_TBMATCHR) = ulValue;
  }
}

// Reads the match value of one half.
uint32_t TimerMatchGet(uint32_t ulBase, uint32_t ulTimer) {
  return HWREG(ulBase + ((ulTimer == TIMER_A) ? TIMER_O_TAMATCHR : TIMER_O_TBMATCHR));
}

// Inverts or restores the PWM output of the selected halves (TAPWML, TBPWML).
void TimerControlLevel(uint32_t ulBase, uint32_t ulTimer, tBoolean bInvert) {
  uint32_t ulBits = ulTimer & (TIMER_CTL_TAPWML | TIMER_CTL_TBPWML);
  if (bInvert) {
    HWREG(ulBase + TIMER_O_CTL) |= ulBits;
  } else {
    HWREG(ulBase + TIMER_O_CTL) &= ~ulBits;
  }
}

// Reads the counter of one half.
uint32_t TimerValueGet(uint32_t ulBase, uint32_t ulTimer) {
  return HWREG(ulBase + ((ulTimer == TIMER_A) ? TIMER_O_TAR : TIMER_O_TBR));
}
