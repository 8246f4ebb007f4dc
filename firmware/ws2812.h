// The LED strip: 15 WS2812 LEDs on the transmit line of SSI2 (PB7), fed by uDMA channel 13.
//
// The frame `ws2812ledRGB` holds every LED's colour at full brightness. WS2812update scales it by
// `masterBrightness` (or shows the overlay colour of a flagged LED while the overlay counter
// runs), encodes it into the serial image and starts the transmission; `ledBusy` is 1 until the
// completion interrupt finds nothing left to send.
#pragma once

#include <stdint.h>

#include "driverlib/hw_ints.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/udma.h"

// Strip and serial image.
#define LEDS_PHYS 15                                             // LEDs on the strip
#define WS2812_RESET_LEN (50 / 2)                                // zero bytes after the LED data
#define WS2812_DMABUF_LEN (LEDS_PHYS * 3 * 4 + WS2812_RESET_LEN) // serial image length in bytes

// One SSI byte per pair of colour bits; each nibble is one WS2812 bit (1000 = 0, 1100 = 1).
#define WS_BITS_00 0x88
#define WS_BITS_01 0x8c
#define WS_BITS_10 0xc8
#define WS_BITS_11 0xcc

// Transmission.
#define WS2812_DMA_CH (UDMA_CH13_SSI2TX & 0x1F) // the uDMA channel, 13
#define WS2812_DMA_ASSIGN UDMA_CH13_SSI2TX      // channel 13 serves SSI2 transmit
#define WS2812_SSI_BASE SSI2_BASE
#define WS2812_SSI_PERIPH SYSCTL_PERIPH_SSI2
#define WS2812_SSI_PORTPERIPH SYSCTL_PERIPH_GPIOB
#define WS2812_SSI_PORTPIN GPIO_PIN_7
#define WS2812_GPIO_SSI GPIO_PB7_SSI2TX
#define WS2812_INT_SSI INT_SSI2
#define WS2812_DMA_TRANSSIZE 1024 // largest piece handed to the uDMA controller at once

// The colour of one strip LED.
typedef struct {
  uint8_t R;
  uint8_t G;
  uint8_t B;
} rgbValue_t;

// The frame: colour of each LED at full brightness; index 0 is the first LED on the data line.
extern rgbValue_t ws2812ledRGB[LEDS_PHYS];
// Overlay colour of each LED (full green).
extern rgbValue_t ws2812ledOVR[LEDS_PHYS];
// Non-zero: while the overlay counter runs, this LED shows its overlay colour.
extern volatile uint8_t ws2812ledHasOVR[LEDS_PHYS];
// Overlay time left in ticks; 0 = no overlay.
extern volatile uint32_t ws2812ovrlayCounter;
// Strip brightness in percent, 1 to 100.
extern volatile uint16_t masterBrightness;
// 1 while a frame is being transmitted.
extern volatile uint8_t ledBusy;
// Frames whose transmission has started since reset, the first all-off one included.
extern uint32_t ws2812frameCount;

// Encodes the frame and starts its transmission: 0 started, 1 refused because one is in progress
// (the image is then left as it is).
int WS2812update(void);
// Sets up the pins, SSI2, the uDMA channel and the interrupt, and sends an all-off frame.
void WS2812init(void);
// Starts the transmission of the image: 0 started, 1 refused because one is in progress.
int WS2812startDMA(void);
// SSI2 interrupt: completion of the uDMA channel.
void SSI2IRQandler(void);
