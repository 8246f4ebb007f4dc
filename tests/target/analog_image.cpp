// A small program for the emulated core's tests: register-level use of the ADC, the analog
// comparator, the I2C master and the timers, as firmware written for the board does it. The test
// puts voltages on the analog pins before it runs; the program leaves what it read in the
// variables below and sets g_ulResult to 1 when it is done.
//
//   ADC0 sequencer 3, processor trigger: AIN0 (PE3), then the temperature sensor.
//   ADC0 sequencer 1 triggered twice without reading: its 4-entry FIFO overflows.
//   ADC0 sequencer 0 triggered by timer 0 A's time-out every millisecond (TAOTE), its interrupt
//     counted by the handler.
//   Comparator 0 against the internal reference in its low range, at two reference settings.
//   I2C0 master: one byte to address 0x50, nobody on the bus.
//   Wide timer 0 A counting up with a match interrupt.
#include <stdint.h>

#include "startup.h"
#include "vectors.h"

extern "C" {
extern uint32_t _estack;
void ResetISR(void);
}

#define HWREG(x) (*((volatile uint32_t *)(x)))

// System control: run-mode clock gates and their ready flags.
#define SYSCTL_RCGCTIMER 0x400FE604
#define SYSCTL_RCGCI2C 0x400FE620
#define SYSCTL_RCGCADC 0x400FE638
#define SYSCTL_RCGCACMP 0x400FE63C
#define SYSCTL_RCGCWTIMER 0x400FE65C
#define SYSCTL_PR(rcgc) ((rcgc) + 0x400)
// NVIC.
#define NVIC_EN0 0xE000E100
#define NVIC_EN2 0xE000E108
// ADC0.
#define ADC0 0x40038000
#define ADC_ACTSS 0x000
#define ADC_RIS 0x004
#define ADC_IM 0x008
#define ADC_ISC 0x00C
#define ADC_OSTAT 0x010
#define ADC_EMUX 0x014
#define ADC_PSSI 0x028
#define ADC_SSMUX(n) (0x040 + 0x20 * (n))
#define ADC_SSCTL(n) (0x044 + 0x20 * (n))
#define ADC_SSFIFO(n) (0x048 + 0x20 * (n))
#define ADC_SSFSTAT(n) (0x04C + 0x20 * (n))
#define ADC_STEP_END 0x2
#define ADC_STEP_IE 0x4
#define ADC_STEP_TS 0x8
// Timers.
#define TIMER0 0x40030000
#define WTIMER0 0x40036000
#define TIMER_CFG 0x00
#define TIMER_TAMR 0x04
#define TIMER_CTL 0x0C
#define TIMER_IMR 0x18
#define TIMER_ICR 0x24
#define TIMER_TAILR 0x28
#define TIMER_TAMATCHR 0x30
// Comparators.
#define COMP 0x4003C000
#define COMP_ACREFCTL 0x010
#define COMP_ACSTAT0 0x020
#define COMP_ACCTL0 0x024
// I2C0 master.
#define I2C0 0x40020000
#define I2C_MSA 0x000
#define I2C_MCS 0x004
#define I2C_MDR 0x008
#define I2C_MTPR 0x00C
#define I2C_MCR 0x020

volatile uint32_t g_ulResult;
volatile uint32_t g_ulAin0, g_ulTemp, g_ulOverflow, g_ulFullStatus;
volatile uint32_t g_ulAdcIrqs, g_ulAdcLast;
volatile uint32_t g_ulCompHigh, g_ulCompLow;
volatile uint32_t g_ulI2cStatus;
volatile uint32_t g_ulMatches, g_ulMatchValue;

static void Enable(uint32_t ulRcgc, uint32_t ulBit) {
  HWREG(ulRcgc) |= ulBit;
  while (!(HWREG(SYSCTL_PR(ulRcgc)) & ulBit)) {
  }
}

static uint32_t Sample(uint32_t ulCtl) {
  HWREG(ADC0 + ADC_SSCTL(3)) = ulCtl;
  HWREG(ADC0 + ADC_PSSI) = 1u << 3;
  while (!(HWREG(ADC0 + ADC_RIS) & (1u << 3))) {
  }
  HWREG(ADC0 + ADC_ISC) = 1u << 3;
  return HWREG(ADC0 + ADC_SSFIFO(3));
}

extern "C" void Adc0Seq0ISR(void) {
  g_ulAdcLast = HWREG(ADC0 + ADC_SSFIFO(0));
  HWREG(ADC0 + ADC_ISC) = 1u << 0;
  g_ulAdcIrqs = g_ulAdcIrqs + 1;
}

extern "C" void WideTimer0AISR(void) {
  HWREG(WTIMER0 + TIMER_ICR) = 0x10; // TAMIM
  g_ulMatchValue = HWREG(WTIMER0 + 0x50);
  g_ulMatches = g_ulMatches + 1;
}

static void Main(void) {
  Enable(SYSCTL_RCGCADC, 1);
  Enable(SYSCTL_RCGCTIMER, 1);
  Enable(SYSCTL_RCGCACMP, 1);
  Enable(SYSCTL_RCGCI2C, 1);
  Enable(SYSCTL_RCGCWTIMER, 1);

  // Sequencer 3: one step on AIN0, then the temperature sensor.
  HWREG(ADC0 + ADC_SSMUX(3)) = 0;
  HWREG(ADC0 + ADC_ACTSS) |= 1u << 3;
  g_ulAin0 = Sample(ADC_STEP_IE | ADC_STEP_END);
  g_ulTemp = Sample(ADC_STEP_TS | ADC_STEP_IE | ADC_STEP_END);

  // Sequencer 1: four steps on AIN0, twice, without reading the FIFO.
  HWREG(ADC0 + ADC_SSMUX(1)) = 0;
  HWREG(ADC0 + ADC_SSCTL(1)) = (ADC_STEP_IE | ADC_STEP_END) << 12;
  HWREG(ADC0 + ADC_ACTSS) |= 1u << 1;
  for (int i = 0; i < 2; ++i) {
    HWREG(ADC0 + ADC_PSSI) = 1u << 1;
    while (!(HWREG(ADC0 + ADC_RIS) & (1u << 1))) {
    }
    HWREG(ADC0 + ADC_ISC) = 1u << 1;
  }
  g_ulOverflow = HWREG(ADC0 + ADC_OSTAT);
  g_ulFullStatus = HWREG(ADC0 + ADC_SSFSTAT(1));

  // Sequencer 0 on timer 0 A's trigger, 1 ms apart at 16 MHz.
  HWREG(ADC0 + ADC_SSMUX(0)) = 0;
  HWREG(ADC0 + ADC_SSCTL(0)) = ADC_STEP_IE | ADC_STEP_END;
  HWREG(ADC0 + ADC_EMUX) = (HWREG(ADC0 + ADC_EMUX) & ~0xFu) | 0x5;
  HWREG(ADC0 + ADC_IM) |= 1u << 0;
  HWREG(ADC0 + ADC_ACTSS) |= 1u << 0;
  HWREG(NVIC_EN0) = 1u << (30 - 16);
  HWREG(TIMER0 + TIMER_CFG) = 0;
  HWREG(TIMER0 + TIMER_TAMR) = 0x2; // periodic
  HWREG(TIMER0 + TIMER_TAILR) = 16000 - 1;
  HWREG(TIMER0 + TIMER_CTL) = 0x20 | 0x1; // TAOTE, TAEN
  while (g_ulAdcIrqs < 5) {
    __asm volatile("wfi");
  }
  HWREG(TIMER0 + TIMER_CTL) = 0;

  // Comparator 0: VIN+ the internal reference, low range; VIN- the C0- pin.
  HWREG(COMP + COMP_ACCTL0) = 2u << 9;
  HWREG(COMP + COMP_ACREFCTL) = 0x200 | 0x100 | 10; // EN, RNG, VREF 10: 1.5 V
  g_ulCompHigh = HWREG(COMP + COMP_ACSTAT0);
  HWREG(COMP + COMP_ACREFCTL) = 0x200 | 0x100 | 5; // 0.75 V
  g_ulCompLow = HWREG(COMP + COMP_ACSTAT0);

  // I2C0: 100 kbit/s at 16 MHz, one byte to 0x50 with START and STOP.
  HWREG(I2C0 + I2C_MCR) = 0x10; // master function
  HWREG(I2C0 + I2C_MTPR) = 7;
  HWREG(I2C0 + I2C_MSA) = 0x50 << 1;
  HWREG(I2C0 + I2C_MDR) = 0x55;
  HWREG(I2C0 + I2C_MCS) = 0x7; // STOP, START, RUN
  while (HWREG(I2C0 + I2C_MCS) & 0x1) {
  }
  g_ulI2cStatus = HWREG(I2C0 + I2C_MCS);

  // Wide timer 0 A: 32-bit half counting up to 1000, a match at 250.
  HWREG(WTIMER0 + TIMER_CFG) = 4;
  HWREG(WTIMER0 + TIMER_TAMR) = 0x2 | 0x10 | 0x20; // periodic, up, match interrupt
  HWREG(WTIMER0 + TIMER_TAILR) = 1000;
  HWREG(WTIMER0 + TIMER_TAMATCHR) = 250;
  HWREG(WTIMER0 + TIMER_IMR) = 0x10;
  HWREG(NVIC_EN2) = 1u << (110 - 16 - 64);
  HWREG(WTIMER0 + TIMER_CTL) = 1;
  while (g_ulMatches < 3) {
  }
  HWREG(WTIMER0 + TIMER_CTL) = 0;

  g_ulResult = 1;
  for (;;) {
  }
}

void ResetISR(void) {
  CopyDataClearBss();
  Main();
}

extern "C" void IntDefaultHandler(void) {
  for (;;) {
  }
}

// Entry 30 is ADC0 sequencer 0, entry 110 wide timer 0 A.
__attribute__((section(".isr_vector"), used)) constinit const auto g_pfnVectors =
    Vectors<122>(ResetISR, IntDefaultHandler, {{30, Adc0Seq0ISR}, {110, WideTimer0AISR}});
