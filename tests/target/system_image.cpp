// A small program for the system-side tests of the emulated core: resets, the clock tree, the
// trace blocks, flash, EEPROM and the hibernation memory, written at register level from the chip's
// register map. The test writes a scenario word into SRAM before it runs; SRAM's .noinit words
// survive a system reset (as on the chip), so each boot can see what the one before left:
//
//   1  Reset request: the first boot stores a word in the hibernation memory, programs a flash word
//      and writes an EEPROM word, then asks for a system reset (AIRCR SYSRESETREQ). The second boot
//      reads them back. Every boot records RESC and clears it.
//   2  Watchdog: watchdog 0 with its reset enabled is never fed; its handler counts its entries.
//   3  Clock and trace: the PLL set up through RCC2 without clearing RCC's MOSCDIS; then CYCCNT
//      across one SysTick period of 80000 cycles; then "hi\n" on ITM port 0 and a word on port 5.
//   4  Not modelled: a read of the USB controller.
//   5  Hibernation: the first boot keeps a word in the hibernation memory and hibernates until the
//      RTC matches one second on; the boot after the wake reads the word and the RTC back.
//   anything else (painted SRAM: run by vboard)  Run counter: each run programs the next erased
//      word of the flash row at kCountRow, adds one to EEPROM word 0 of block 1, and says
//      "run N" on ITM port 0 (and N on port 2).
#include <stdint.h>

#include "startup.h"
#include "vectors.h"

extern "C" {
extern uint32_t _estack;
void ResetISR(void);
}

#define HWREG(x) (*((volatile uint32_t *)(x)))

#define SYSCTL_RIS 0x400FE050
#define SYSCTL_RESC 0x400FE05C
#define SYSCTL_RCC 0x400FE060
#define SYSCTL_RCC2 0x400FE070
#define SYSCTL_RCGCWD 0x400FE600
#define SYSCTL_RCGCHIB 0x400FE614
#define SYSCTL_RCGCEEPROM 0x400FE658
#define WDT0_LOAD 0x40000000
#define WDT0_CTL 0x40000008
#define HIB_RTCC 0x400FC000
#define HIB_RTCM0 0x400FC004
#define HIB_RTCLD 0x400FC00C
#define HIB_CTL 0x400FC010
#define HIB_RIS 0x400FC018
#define HIB_DATA 0x400FC030
#define FLASH_FMA 0x400FD000
#define FLASH_FMD 0x400FD004
#define FLASH_FMC 0x400FD008
#define EEPROM_EEBLOCK 0x400AF004
#define EEPROM_EEOFFSET 0x400AF008
#define EEPROM_EERDWR 0x400AF010
#define EEPROM_EEDONE 0x400AF018
#define NVIC_EN0 0xE000E100
#define NVIC_EN1 0xE000E104
#define NVIC_ST_CTRL 0xE000E010
#define NVIC_ST_RELOAD 0xE000E014
#define NVIC_ST_CURRENT 0xE000E018
#define NVIC_APINT 0xE000ED0C
#define NVIC_DEMCR 0xE000EDFC
#define DWT_CTRL 0xE0001000
#define DWT_CYCCNT 0xE0001004
#define ITM_STIM0 0xE0000000
#define ITM_STIM2 0xE0000008
#define ITM_STIM5 0xE0000014
#define ITM_TER 0xE0000E00
#define ITM_TCR 0xE0000E80
#define ITM_LAR 0xE0000FB0
#define USB0_FADDR 0x40050000

// A flash word the reset scenario programs, and the row the run counter fills.
#define kFlashWord 0x0003F000u
#define kCountRow 0x0003F800u

// Written by the test before reset; kept across system resets.
volatile uint32_t g_ulScenario __attribute__((section(".noinit")));
volatile uint32_t g_ulBoots __attribute__((section(".noinit")));
volatile uint32_t g_ulResc[4] __attribute__((section(".noinit")));
volatile uint32_t g_ulWatchdogEntries __attribute__((section(".noinit")));
volatile uint32_t g_ulAfterHibernate __attribute__((section(".noinit")));
// Results of the last boot.
volatile uint32_t g_ulDone, g_ulHibWord, g_ulFlashWord, g_ulEepromWord, g_ulCycles, g_ulRuns;
volatile uint32_t g_ulHibSeconds, g_ulHibRis;

static void WaitHib(void) {
  while (!(HWREG(HIB_CTL) & 0x80000000u)) {
  }
}

static void WaitEeprom(void) {
  while (HWREG(EEPROM_EEDONE) & 1u) {
  }
}

static void ProgramFlash(uint32_t ulAddr, uint32_t ulValue) {
  HWREG(FLASH_FMA) = ulAddr;
  HWREG(FLASH_FMD) = ulValue;
  HWREG(FLASH_FMC) = 0xA4420001u;
  while (HWREG(FLASH_FMC) & 1u) {
  }
}

static void StartEeprom(void) {
  HWREG(SYSCTL_RCGCEEPROM) = 1;
  __asm volatile("nop\nnop\nnop");
  WaitEeprom();
}

static void ResetRequest(void) {
  if (g_ulBoots == 1) {
    HWREG(SYSCTL_RCGCHIB) = 1;
    __asm volatile("nop\nnop\nnop");
    HWREG(HIB_CTL) = 0x41; // CLK32EN, RTCEN
    WaitHib();
    HWREG(HIB_DATA) = 0xCAFE0001u;
    WaitHib();
    ProgramFlash(kFlashWord, 0x12345678u);
    StartEeprom();
    HWREG(EEPROM_EEBLOCK) = 3;
    HWREG(EEPROM_EEOFFSET) = 7;
    HWREG(EEPROM_EERDWR) = 0xBEEF0007u;
    WaitEeprom();
    HWREG(NVIC_APINT) = 0x05FA0004u; // VECTKEY, SYSRESETREQ
    for (;;) {
    }
  }
  HWREG(SYSCTL_RCGCHIB) = 1;
  __asm volatile("nop\nnop\nnop");
  g_ulHibWord = HWREG(HIB_DATA);
  g_ulFlashWord = HWREG(kFlashWord);
  StartEeprom();
  HWREG(EEPROM_EEBLOCK) = 3;
  HWREG(EEPROM_EEOFFSET) = 7;
  g_ulEepromWord = HWREG(EEPROM_EERDWR);
}

static void Watchdog(void) {
  if (g_ulBoots == 1) {
    g_ulWatchdogEntries = 0;
    HWREG(SYSCTL_RCGCWD) = 1;
    __asm volatile("nop\nnop\nnop");
    HWREG(WDT0_LOAD) = 16000; // 1 ms at 16 MHz
    HWREG(WDT0_CTL) = 0x3;    // INTEN, RESEN
    HWREG(NVIC_EN0) = 1u << 18;
    for (;;) {
    }
  }
}

static void ClockAndTrace(void) {
  // The PLL through RCC2, as a common set-up does it: RCC's MOSCDIS is never cleared.
  HWREG(SYSCTL_RCC2) |= 0x80000000u;                                     // USERCC2
  HWREG(SYSCTL_RCC2) |= 0x00000800u;                                     // BYPASS2
  HWREG(SYSCTL_RCC) = (HWREG(SYSCTL_RCC) & ~0x000007C0u) | (0x15u << 6); // 16 MHz crystal
  HWREG(SYSCTL_RCC2) &= ~0x00000070u;                                    // OSCSRC2: main oscillator
  HWREG(SYSCTL_RCC2) &= ~0x00002000u;                                    // PWRDN2 clear
  HWREG(SYSCTL_RCC2) |= 0x40000000u;                                     // DIV400
  HWREG(SYSCTL_RCC2) = (HWREG(SYSCTL_RCC2) & ~0x1FC00000u) | (4u << 22); // 400 MHz / 5
  while (!(HWREG(SYSCTL_RIS) & 0x40u)) {                                 // PLLLRIS
  }
  HWREG(SYSCTL_RCC2) &= ~0x00000800u;

  HWREG(NVIC_DEMCR) |= 1u << 24; // TRCENA
  HWREG(DWT_CYCCNT) = 0;
  HWREG(DWT_CTRL) |= 1;
  HWREG(NVIC_ST_RELOAD) = 79999;
  HWREG(NVIC_ST_CURRENT) = 0;
  HWREG(NVIC_ST_CTRL) = 0x5; // enabled, processor clock, no interrupt
  (void)HWREG(NVIC_ST_CTRL); // COUNTFLAG cleared
  while (!(HWREG(NVIC_ST_CTRL) & 0x10000u)) {
  }
  uint32_t ulStart = HWREG(DWT_CYCCNT);
  while (!(HWREG(NVIC_ST_CTRL) & 0x10000u)) {
  }
  g_ulCycles = HWREG(DWT_CYCCNT) - ulStart;

  HWREG(ITM_LAR) = 0xC5ACCE55u;
  HWREG(ITM_TCR) = 1;
  HWREG(ITM_TER) = (1u << 0) | (1u << 5);
  for (const char *pc = "hi\n"; *pc; ++pc) {
    while (!(HWREG(ITM_STIM0) & 1u)) {
    }
    *(volatile uint8_t *)ITM_STIM0 = (uint8_t)*pc;
  }
  HWREG(ITM_STIM5) = 0x00C0FFEEu;
}

static void Hibernation(void) {
  HWREG(SYSCTL_RCGCHIB) = 1;
  __asm volatile("nop\nnop\nnop");
  if (g_ulBoots == 1) {
    g_ulAfterHibernate = 0;
    HWREG(HIB_CTL) = 0x41; // CLK32EN, RTCEN
    WaitHib();
    HWREG(HIB_DATA) = 0x5EEDu;
    WaitHib();
    HWREG(HIB_RTCLD) = 0;
    WaitHib();
    HWREG(HIB_RTCM0) = 1;
    WaitHib();
    HWREG(HIB_CTL) = 0x4B; // and RTCWEN, HIBREQ
    for (;;) {
      g_ulAfterHibernate = g_ulAfterHibernate + 1;
    }
  }
  g_ulHibWord = HWREG(HIB_DATA);
  g_ulHibSeconds = HWREG(HIB_RTCC);
  g_ulHibRis = HWREG(HIB_RIS);
}

extern "C" __attribute__((noinline)) void TouchUsb(void) { g_ulDone = HWREG(USB0_FADDR); }

static void CountRuns(void) {
  uint32_t ulAddr = kCountRow;
  while (HWREG(ulAddr) != 0xFFFFFFFFu) {
    ulAddr += 4;
  }
  ProgramFlash(ulAddr, 0x600D0000u | ((ulAddr - kCountRow) / 4));
  g_ulRuns = (ulAddr - kCountRow) / 4 + 1;
  StartEeprom();
  HWREG(EEPROM_EEBLOCK) = 1;
  HWREG(EEPROM_EEOFFSET) = 0;
  uint32_t ulCount = HWREG(EEPROM_EERDWR);
  HWREG(EEPROM_EERDWR) = ulCount == 0xFFFFFFFFu ? 1 : ulCount + 1;
  WaitEeprom();
  HWREG(NVIC_DEMCR) |= 1u << 24;
  HWREG(ITM_LAR) = 0xC5ACCE55u;
  HWREG(ITM_TCR) = 1;
  HWREG(ITM_TER) = (1u << 0) | (1u << 2);
  for (const char *pc = "run "; *pc; ++pc) {
    *(volatile uint8_t *)ITM_STIM0 = (uint8_t)*pc;
  }
  *(volatile uint8_t *)ITM_STIM0 = (uint8_t)('0' + g_ulRuns % 10);
  *(volatile uint8_t *)ITM_STIM0 = '\n';
  HWREG(ITM_STIM2) = g_ulRuns;
}

extern "C" void WatchdogHandler(void) { g_ulWatchdogEntries = g_ulWatchdogEntries + 1; }

extern "C" void IntDefaultHandler(void) {
  for (;;) {
  }
}

void ResetISR(void) {
  CopyDataClearBss();
  uint32_t ulBoot = g_ulScenario >= 1 && g_ulScenario <= 5 ? g_ulBoots + 1 : 1;
  g_ulBoots = ulBoot;
  if (ulBoot <= 4) {
    g_ulResc[ulBoot - 1] = HWREG(SYSCTL_RESC);
  }
  HWREG(SYSCTL_RESC) = 0;
  switch (g_ulScenario) {
  case 1:
    ResetRequest();
    break;
  case 2:
    Watchdog();
    break;
  case 3:
    ClockAndTrace();
    break;
  case 4:
    TouchUsb();
    break;
  case 5:
    Hibernation();
    break;
  default:
    CountRuns();
    break;
  }
  g_ulDone = 1;
  for (;;) {
  }
}

// Entry 34 (interrupt 18) is the watchdogs'.
__attribute__((section(".isr_vector"), used)) constinit const auto g_pfnVectors =
    Vectors<35>(ResetISR, IntDefaultHandler, {{34, WatchdogHandler}});
