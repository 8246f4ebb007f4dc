// A small register-level program for the emulated core's tests of the chip's I/O: plain stores and
// loads at the register map's addresses, as firmware written without our chip layer makes them.
// One scenario, chosen by a word the test writes into SRAM before it runs:
//
//   1  Port F on the high-performance bus aperture (GPIOHBCTL): PF1 and PF2 as outputs, PF4 as an
//      input with its pull-up and a both-edges interrupt cleared by a read-modify-write of GPIOICR
//      in its handler; PF1 follows PF4 in the loop.
//   2  UART3 on PC6/PC7 at 2,000,000 baud from the 16 MHz clock with the high-speed divider (HSE):
//      a greeting out, then every character received is sent back.
//   3  SSI0 in loopback, 16-bit frames: the frames written come back in order.
//
// g_ulResult is 1 once the scenario is set up (1, 2) or passed (3), 2 when it failed.
#include <stdint.h>

#include "startup.h"
#include "vectors.h"

extern "C" {
extern uint32_t _estack;
void ResetISR(void);
}

#define HWREG(x) (*((volatile uint32_t *)(x)))

#define SYSCTL_GPIOHBCTL 0x400FE06C
#define SYSCTL_RCGCGPIO 0x400FE608
#define SYSCTL_RCGCUART 0x400FE618
#define SYSCTL_RCGCSSI 0x400FE61C
#define NVIC_EN0 0xE000E100

#define GPIO_F_AHB 0x4005D000
#define GPIO_C 0x40006000
#define GPIO_DATA 0x3FC
#define GPIO_DIR 0x400
#define GPIO_IBE 0x408
#define GPIO_IM 0x410
#define GPIO_MIS 0x418
#define GPIO_ICR 0x41C
#define GPIO_AFSEL 0x420
#define GPIO_PUR 0x510
#define GPIO_DEN 0x51C
#define GPIO_PCTL 0x52C

#define UART3 0x4000F000
#define UART_DR 0x000
#define UART_FR 0x018
#define UART_IBRD 0x024
#define UART_FBRD 0x028
#define UART_LCRH 0x02C
#define UART_CTL 0x030

#define SSI0 0x40008000
#define SSI_CR0 0x000
#define SSI_CR1 0x004
#define SSI_DR 0x008
#define SSI_SR 0x00C
#define SSI_CPSR 0x010

volatile uint32_t g_ulScenario __attribute__((section(".noinit")));
volatile uint32_t g_ulResult;
volatile uint32_t g_ulEdges;

extern "C" void GpioFHandler(void) {
  // The usual idiom: ICR read, the pending bits ORed in, written back.
  HWREG(GPIO_F_AHB + GPIO_ICR) |= HWREG(GPIO_F_AHB + GPIO_MIS);
  g_ulEdges = g_ulEdges + 1;
}

static void PortF(void) {
  HWREG(SYSCTL_GPIOHBCTL) |= 1u << 5;
  HWREG(SYSCTL_RCGCGPIO) |= 1u << 5;
  (void)HWREG(SYSCTL_RCGCGPIO);
  HWREG(GPIO_F_AHB + GPIO_DIR) = 0x06;
  HWREG(GPIO_F_AHB + GPIO_PUR) = 0x10;
  HWREG(GPIO_F_AHB + GPIO_DEN) = 0x16;
  HWREG(GPIO_F_AHB + GPIO_IBE) = 0x10;
  HWREG(GPIO_F_AHB + GPIO_ICR) = 0x10;
  HWREG(GPIO_F_AHB + GPIO_IM) = 0x10;
  HWREG(NVIC_EN0) = 1u << 30;             // GPIO port F: interrupt 30
  HWREG(GPIO_F_AHB + (0x04 << 2)) = 0x04; // PF2 high: set up
  g_ulResult = 1;
  for (;;) {
    uint32_t pf4 = HWREG(GPIO_F_AHB + (0x10 << 2));
    HWREG(GPIO_F_AHB + (0x02 << 2)) = pf4 ? 0x02 : 0;
  }
}

static void Uart3(void) {
  HWREG(SYSCTL_RCGCGPIO) |= 1u << 2;
  HWREG(SYSCTL_RCGCUART) |= 1u << 3;
  (void)HWREG(SYSCTL_RCGCUART);
  HWREG(GPIO_C + GPIO_AFSEL) |= 0xC0;
  HWREG(GPIO_C + GPIO_PCTL) = (HWREG(GPIO_C + GPIO_PCTL) & 0x00FFFFFF) | 0x11000000;
  HWREG(GPIO_C + GPIO_DEN) |= 0xC0;
  HWREG(UART3 + UART_CTL) = 0;
  // 16 MHz / (8 * 2,000,000) = 1.0
  HWREG(UART3 + UART_IBRD) = 1;
  HWREG(UART3 + UART_FBRD) = 0;
  HWREG(UART3 + UART_LCRH) = 0x70;
  HWREG(UART3 + UART_CTL) = 0x301 | 0x20; // RXE, TXE, HSE, UARTEN
  const char *greeting = "hi 2M\r\n";
  for (const char *p = greeting; *p; ++p) {
    while (HWREG(UART3 + UART_FR) & 0x20) {
    }
    HWREG(UART3 + UART_DR) = (uint8_t)*p;
  }
  g_ulResult = 1;
  for (;;) {
    if (!(HWREG(UART3 + UART_FR) & 0x10)) {
      uint32_t c = HWREG(UART3 + UART_DR) & 0xFF;
      while (HWREG(UART3 + UART_FR) & 0x20) {
      }
      HWREG(UART3 + UART_DR) = c == 'a' ? 'A' : c;
    }
  }
}

static void Ssi0(void) {
  HWREG(SYSCTL_RCGCSSI) |= 1u << 0;
  (void)HWREG(SYSCTL_RCGCSSI);
  HWREG(SSI0 + SSI_CR1) = 0;
  HWREG(SSI0 + SSI_CPSR) = 4;
  HWREG(SSI0 + SSI_CR0) = 0xF; // 16-bit frames, SPI mode 0
  HWREG(SSI0 + SSI_CR1) = 0x3; // loopback, enabled
  static const uint16_t frames[] = {0xBEEF, 0x0001, 0x8000, 0x5AA5};
  for (unsigned i = 0; i < 4; ++i) {
    HWREG(SSI0 + SSI_DR) = frames[i];
  }
  uint32_t ok = 1;
  for (unsigned i = 0; i < 4; ++i) {
    while (!(HWREG(SSI0 + SSI_SR) & 0x4)) {
    }
    ok &= HWREG(SSI0 + SSI_DR) == frames[i];
  }
  g_ulResult = ok ? 1 : 2;
  for (;;) {
  }
}

extern "C" void IntDefaultHandler(void) {
  g_ulResult = 2;
  for (;;) {
  }
}

void ResetISR(void) {
  CopyDataClearBss();
  switch (g_ulScenario) {
  case 1:
    PortF();
    break;
  case 2:
    Uart3();
    break;
  case 3:
    Ssi0();
    break;
  }
  g_ulResult = 2;
  for (;;) {
  }
}

// Interrupt 30 is GPIO port F.
__attribute__((section(".isr_vector"), used)) constinit const auto g_pfnVectors =
    Vectors<47>(ResetISR, IntDefaultHandler, {{16 + 30, GpioFHandler}});
