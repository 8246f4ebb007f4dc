// What the chip's registers show the firmware when nothing models them: a plain memory of registers
// that reads back what was written, set up first as a chip at rest would answer the few reads the
// firmware waits on or branches on. Every peripheral it asks for is present, the main oscillator is
// up and the PLL locked, the console's FIFOs are empty, both buttons are up, and the strip's
// transfer is done (SSI2's transmit FIFO empty, the uDMA channel's completion flag set). The
// firmware never writes these words back with other values that matter (the completion flag is
// write-one-to-clear on the chip, here it stays), so every tick and every frame takes the paths it
// takes on the board.
#pragma once

#include <cstdint>

#include "driverlib/hw_gpio.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/hw_ssi.h"
#include "driverlib/hw_sysctl.h"
#include "driverlib/hw_uart.h"
#include "driverlib/hw_udma.h"
#include "driverlib/ssi.h"
#include "drivers/buttons.h"
#include "ws2812.h"

namespace limits {

// The register windows of the chip that the firmware reaches: the peripherals, and the processor's
// system control space (SysTick, NVIC, SCB, the FPU's control).
struct Window {
  uint32_t base;
  uint32_t size;
};
inline constexpr Window kPeripherals{0x40000000, 0x100000};
inline constexpr Window kSystemControl{0xE000E000, 0x1000};

// `count` words from `addr` on hold `value`.
struct Preset {
  uint32_t addr;
  uint32_t value;
  uint32_t count = 1;
};
inline constexpr Preset kIdleChip[] = {
    {SYSCTL_PP_BASE, ~0u, 64}, // the peripheral-present words, one a module
    {SYSCTL_RIS, SYSCTL_INT_MOSC_PUP | SYSCTL_INT_PLL_LOCK},
    {UART0_BASE + UART_O_FR, UART_FR_TXFE | UART_FR_RXFE},
    {BUTTONS_GPIO_BASE + GPIO_O_DATA + (ALL_BUTTONS << 2), ALL_BUTTONS}, // pressed reads low
    {WS2812_SSI_BASE + SSI_O_RIS, SSI_TXFF},
    {UDMA_CHIS, 1u << WS2812_DMA_CH},
};

} // namespace limits
