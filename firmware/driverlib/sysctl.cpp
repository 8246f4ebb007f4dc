// System control operations, register by register.
#include "driverlib/sysctl.h"

#include "driverlib/cpu.h"
#include "driverlib/hw_sysctl.h"

// The gate register code of a peripheral identifier: 0..2 legacy RCGC0..2, 0xF per module.
#define SYSCTL_PERIPH_REG(p) ((p) >> 28)
#define SYSCTL_PERIPH_PER_MODULE 0xF

// The oscillator fields SysCtlClockSet takes from its configuration into RCC.
#define SYSCTL_CFG_RCC_OSC (SYSCTL_RCC_XTAL_M | SYSCTL_RCC_OSCSRC_M | SYSCTL_RCC_PWRDN | SYSCTL_RCC_MOSCDIS)

// A legacy gate bit and the per-module register bit it stands for.
typedef struct {
  unsigned char ucReg;
  unsigned char ucBit;
  unsigned char ucModule;
  unsigned char ucInstance;
} tLegacyPeriph;

// Legacy gate bits of RCGC0 (watchdog 0, hibernation, ADC, CAN), RCGC1 (UART, SSI, I2C, timers,
// comparator) and RCGC2 (GPIO ports, uDMA, USB).
static const tLegacyPeriph g_psLegacyPeriph[] = {
    {0, 3, SYSCTL_MOD_WD, 0},     {0, 6, SYSCTL_MOD_HIB, 0},    {0, 16, SYSCTL_MOD_ADC, 0},
    {0, 17, SYSCTL_MOD_ADC, 1},   {0, 24, SYSCTL_MOD_CAN, 0},   {1, 0, SYSCTL_MOD_UART, 0},
    {1, 1, SYSCTL_MOD_UART, 1},   {1, 2, SYSCTL_MOD_UART, 2},   {1, 4, SYSCTL_MOD_SSI, 0},
    {1, 5, SYSCTL_MOD_SSI, 1},    {1, 12, SYSCTL_MOD_I2C, 0},   {1, 14, SYSCTL_MOD_I2C, 1},
    {1, 16, SYSCTL_MOD_TIMER, 0}, {1, 17, SYSCTL_MOD_TIMER, 1}, {1, 18, SYSCTL_MOD_TIMER, 2},
    {1, 19, SYSCTL_MOD_TIMER, 3}, {1, 24, SYSCTL_MOD_ACMP, 0},  {2, 0, SYSCTL_MOD_GPIO, 0},
    {2, 1, SYSCTL_MOD_GPIO, 1},   {2, 2, SYSCTL_MOD_GPIO, 2},   {2, 3, SYSCTL_MOD_GPIO, 3},
    {2, 4, SYSCTL_MOD_GPIO, 4},   {2, 5, SYSCTL_MOD_GPIO, 5},   {2, 13, SYSCTL_MOD_DMA, 0},
    {2, 16, SYSCTL_MOD_USB, 0},
};

// Crystal frequencies in Hz by XTAL field value, from 0x06 (4 MHz) to 0x1A (25 MHz).
static const uint32_t g_pulXtals[] = {4000000,  4096000,  4915200,  5000000,  5120000,  6000000,  6144000,
                                      7372800,  8000000,  8192000,  10000000, 12000000, 12288000, 13560000,
                                      14318180, 16000000, 16384000, 18000000, 20000000, 24000000, 25000000};
#define SYSCTL_XTAL_FIRST 0x06
#define SYSCTL_XTAL_COUNT (sizeof(g_pulXtals) / sizeof(g_pulXtals[0]))

// Finds the per-module register word and bit of a peripheral; false for an unknown identifier.
static tBoolean SysCtlPeriphModule(uint32_t ulPeripheral, uint32_t *pulModule, uint32_t *pulInstance) {
  uint32_t ulReg = SYSCTL_PERIPH_REG(ulPeripheral);
  if (ulReg == SYSCTL_PERIPH_PER_MODULE) {
    *pulModule = (ulPeripheral >> 8) & 0xFF;
    *pulInstance = ulPeripheral & 0x1F;
    return 1;
  }
  uint32_t ulMask = ulPeripheral & 0x0FFFFFFF;
  for (uint32_t ulIdx = 0; ulIdx < sizeof(g_psLegacyPeriph) / sizeof(g_psLegacyPeriph[0]); ulIdx++) {
    if (g_psLegacyPeriph[ulIdx].ucReg == ulReg && ulMask == (1UL << g_psLegacyPeriph[ulIdx].ucBit)) {
      *pulModule = g_psLegacyPeriph[ulIdx].ucModule;
      *pulInstance = g_psLegacyPeriph[ulIdx].ucInstance;
      return 1;
    }
  }
  return 0;
}

// Sets the system clock: source, oscillator, crystal and divider; waits for the PLL to lock.
//
// The order is the one the clock tree needs: run from the raw oscillator while anything changes,
// start the main oscillator, set crystal, source and PLL power, set the divider, let the PLL lock,
// and only then take the PLL as the clock.
void SysCtlClockSet(uint32_t ulConfig) {
  uint32_t ulRCC = HWREG(SYSCTL_RCC);
  uint32_t ulRCC2 = HWREG(SYSCTL_RCC2);

  // Bypass the PLL and the divider.
  ulRCC |= SYSCTL_RCC_BYPASS;
  ulRCC &= ~(uint32_t)SYSCTL_RCC_USESYSDIV;
  ulRCC2 |= SYSCTL_RCC2_BYPASS2;
  HWREG(SYSCTL_RCC) = ulRCC;
  HWREG(SYSCTL_RCC2) = ulRCC2;

  // Start the main oscillator if it is off and wanted, and wait for it to come up.
  if ((ulRCC & SYSCTL_RCC_MOSCDIS) && !(ulConfig & SYSCTL_MAIN_OSC_DIS)) {
    HWREG(SYSCTL_MISC) = SYSCTL_INT_MOSC_PUP;
    ulRCC &= ~(uint32_t)SYSCTL_RCC_MOSCDIS;
    HWREG(SYSCTL_RCC) = ulRCC;
    while (!(HWREG(SYSCTL_RIS) & SYSCTL_INT_MOSC_PUP)) {
      CPUSpin();
    }
  }

  // Crystal, oscillator source and PLL power. The PLL locks anew when one of them changes; only
  // then is the old lock status cleared, so that the wait below sees this configuration's lock.
  uint32_t ulNewRCC = (ulRCC & ~(uint32_t)SYSCTL_CFG_RCC_OSC) | (ulConfig & SYSCTL_CFG_RCC_OSC);
  uint32_t ulNewRCC2 = ulRCC2 & ~(uint32_t)(SYSCTL_RCC2_USERCC2 | SYSCTL_RCC2_OSCSRC2_M | SYSCTL_RCC2_PWRDN2);
  ulNewRCC2 |= ulConfig & (SYSCTL_RCC2_USERCC2 | SYSCTL_RCC_OSCSRC_M);
  if (ulConfig & SYSCTL_RCC_PWRDN) {
    ulNewRCC2 |= SYSCTL_RCC2_PWRDN2;
  }
  if ((ulNewRCC ^ ulRCC) & (SYSCTL_RCC_XTAL_M | SYSCTL_RCC_OSCSRC_M | SYSCTL_RCC_PWRDN) ||
      (ulNewRCC2 ^ ulRCC2) & (SYSCTL_RCC2_USERCC2 | SYSCTL_RCC2_OSCSRC2_M | SYSCTL_RCC2_PWRDN2)) {
    HWREG(SYSCTL_MISC) = SYSCTL_INT_PLL_LOCK;
  }
  ulRCC = ulNewRCC;
  ulRCC2 = ulNewRCC2;
  HWREG(SYSCTL_RCC) = ulRCC;
  HWREG(SYSCTL_RCC2) = ulRCC2;

  // The divider: RCC's 4-bit one, or RCC2's (always in use then, with the PLL at 400 MHz if DIV400).
  ulRCC &= ~(uint32_t)(SYSCTL_RCC_SYSDIV_M | SYSCTL_RCC_USESYSDIV);
  ulRCC2 &= ~(uint32_t)(SYSCTL_RCC2_SYSDIV2_M | SYSCTL_RCC2_SYSDIV2LSB | SYSCTL_RCC2_DIV400);
  if (ulConfig & SYSCTL_RCC2_USERCC2) {
    ulRCC |= SYSCTL_RCC_USESYSDIV;
    ulRCC2 |= ulConfig & (SYSCTL_RCC2_SYSDIV2_M | SYSCTL_RCC2_SYSDIV2LSB | SYSCTL_RCC2_DIV400);
  } else {
    ulRCC |= ulConfig & (SYSCTL_RCC_SYSDIV_M | SYSCTL_RCC_USESYSDIV);
  }
  HWREG(SYSCTL_RCC) = ulRCC;
  HWREG(SYSCTL_RCC2) = ulRCC2;

  // With the PLL: wait for it to lock, then switch to it.
  if (!(ulConfig & SYSCTL_RCC_BYPASS)) {
    while (!(HWREG(SYSCTL_RIS) & SYSCTL_INT_PLL_LOCK)) {
      CPUSpin();
    }
    ulRCC &= ~(uint32_t)SYSCTL_RCC_BYPASS;
    ulRCC2 &= ~(uint32_t)SYSCTL_RCC2_BYPASS2;
    HWREG(SYSCTL_RCC) = ulRCC;
    HWREG(SYSCTL_RCC2) = ulRCC2;
  }
}

// Returns the system clock in Hz as the clock registers configure it.
uint32_t SysCtlClockGet(void) {
  uint32_t ulRCC = HWREG(SYSCTL_RCC);
  uint32_t ulRCC2 = HWREG(SYSCTL_RCC2);
  tBoolean bRCC2 = (ulRCC2 & SYSCTL_RCC2_USERCC2) != 0;
  uint32_t ulSrc = bRCC2 ? (ulRCC2 & SYSCTL_RCC2_OSCSRC2_M) >> SYSCTL_RCC2_OSCSRC2_S
                         : (ulRCC & SYSCTL_RCC_OSCSRC_M) >> SYSCTL_RCC_OSCSRC_S;
  tBoolean bBypass = bRCC2 ? (ulRCC2 & SYSCTL_RCC2_BYPASS2) != 0 : (ulRCC & SYSCTL_RCC_BYPASS) != 0;
  uint32_t ulDiv = bRCC2 ? (ulRCC2 & SYSCTL_RCC2_SYSDIV2_M) >> SYSCTL_RCC2_SYSDIV2_S
                         : (ulRCC & SYSCTL_RCC_SYSDIV_M) >> SYSCTL_RCC_SYSDIV_S;
  uint32_t ulClk;

  if (!bBypass) {
    // The PLL's 400 MHz: divided by SYSDIV2:SYSDIV2LSB + 1 with DIV400, else halved and divided.
    if (bRCC2 && (ulRCC2 & SYSCTL_RCC2_DIV400)) {
      return 400000000 / (((ulDiv << 1) | ((ulRCC2 & SYSCTL_RCC2_SYSDIV2LSB) ? 1 : 0)) + 1);
    }
    return 200000000 / (ulDiv + 1);
  }

  switch (ulSrc) {
  case SYSCTL_RCC_OSCSRC_MAIN: {
    uint32_t ulXtal = (ulRCC & SYSCTL_RCC_XTAL_M) >> SYSCTL_RCC_XTAL_S;
    if (ulXtal < SYSCTL_XTAL_FIRST || ulXtal - SYSCTL_XTAL_FIRST >= SYSCTL_XTAL_COUNT) {
      return 0;
    }
    ulClk = g_pulXtals[ulXtal - SYSCTL_XTAL_FIRST];
    break;
  }
  case SYSCTL_RCC_OSCSRC_INT:
    ulClk = 16000000;
    break;
  case SYSCTL_RCC_OSCSRC_INT4:
    ulClk = 4000000;
    break;
  case SYSCTL_RCC_OSCSRC_30:
    ulClk = 30000;
    break;
  case SYSCTL_RCC2_OSCSRC2_32:
    ulClk = 32768;
    break;
  default:
    return 0;
  }
  if (ulRCC & SYSCTL_RCC_USESYSDIV) {
    ulClk /= ulDiv + 1;
  }
  return ulClk;
}

// Turns on the run-mode clock of a peripheral.
void SysCtlPeripheralEnable(uint32_t ulPeripheral) {
  if (SYSCTL_PERIPH_REG(ulPeripheral) == SYSCTL_PERIPH_PER_MODULE) {
    HWREG(SYSCTL_RCGC_BASE + 4 * ((ulPeripheral >> 8) & 0xFF)) |= 1UL << (ulPeripheral & 0x1F);
  } else {
    HWREG(SYSCTL_RCGC0 + 4 * SYSCTL_PERIPH_REG(ulPeripheral)) |= ulPeripheral & 0x0FFFFFFF;
  }
}

// Turns off the run-mode clock of a peripheral.
void SysCtlPeripheralDisable(uint32_t ulPeripheral) {
  if (SYSCTL_PERIPH_REG(ulPeripheral) == SYSCTL_PERIPH_PER_MODULE) {
    HWREG(SYSCTL_RCGC_BASE + 4 * ((ulPeripheral >> 8) & 0xFF)) &= ~(1UL << (ulPeripheral & 0x1F));
  } else {
    HWREG(SYSCTL_RCGC0 + 4 * SYSCTL_PERIPH_REG(ulPeripheral)) &= ~(ulPeripheral & 0x0FFFFFFF);
  }
}

// Returns true if the chip has the peripheral (its PPxxx bit).
tBoolean SysCtlPeripheralPresent(uint32_t ulPeripheral) {
  uint32_t ulModule, ulInstance;
  if (!SysCtlPeriphModule(ulPeripheral, &ulModule, &ulInstance)) {
    return 0;
  }
  return (HWREG(SYSCTL_PP_BASE + 4 * ulModule) >> ulInstance) & 1;
}

// Returns true once the peripheral is clocked and ready for register accesses (its PRxxx bit).
tBoolean SysCtlPeripheralReady(uint32_t ulPeripheral) {
  uint32_t ulModule, ulInstance;
  if (!SysCtlPeriphModule(ulPeripheral, &ulModule, &ulInstance)) {
    return 0;
  }
  return (HWREG(SYSCTL_PR_BASE + 4 * ulModule) >> ulInstance) & 1;
}

// Returns the causes of the resets since they were last cleared (SYSCTL_CAUSE_*).
uint32_t SysCtlResetCauseGet(void) { return HWREG(SYSCTL_RESC); }

// Clears the given reset causes.
void SysCtlResetCauseClear(uint32_t ulCauses) { HWREG(SYSCTL_RESC) &= ~ulCauses; }

#if defined(VBOARD_HOST)

// Busy-waits `ulCount` passes of a three-cycle loop.
void SysCtlDelay(uint32_t ulCount) { CPUCycles(3 * ulCount); }

#else

// Busy-waits `ulCount` passes of a three-cycle loop: a subtract and a taken branch per pass.
__attribute__((naked)) void SysCtlDelay(uint32_t) {
  __asm volatile("1:  subs r0, #1\n"
                 "    bne 1b\n"
                 "    bx lr\n");
}

#endif
