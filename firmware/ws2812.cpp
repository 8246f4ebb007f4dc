// The LED strip driver: frame composition, bit encoding and transmission over SSI2 and uDMA.
#include "ws2812.h"

#include "driverlib/cpu.h"
#include "driverlib/gpio.h"
#include "driverlib/hw_gpio.h"
#include "driverlib/hw_ssi.h"
#include "driverlib/hw_types.h"
#include "driverlib/interrupt.h"
#include "driverlib/ssi.h"
#include "driverlib/sysctl.h"
#include "driverlib/udma.h"

// Requested line rate: four SSI bits per WS2812 bit of 1.25 us.
#define WS2812_SSI_BITRATE 3200000
// The trace pin, PB4, written through the data register address that masks it alone.
#define WS2812_TRACE_PIN GPIO_PIN_4
#define WS2812_TRACE_REG (GPIO_PORTB_BASE + GPIO_O_DATA + (GPIO_PIN_4 << 2))

rgbValue_t ws2812ledRGB[LEDS_PHYS];
rgbValue_t ws2812ledOVR[LEDS_PHYS];
volatile uint8_t ws2812ledHasOVR[LEDS_PHYS];
volatile uint32_t ws2812ovrlayCounter;
volatile uint16_t masterBrightness = 50;
volatile uint8_t ledBusy;
uint32_t ws2812frameCount;

// The serial image that the uDMA controller feeds to SSI2.
static uint8_t ws2812dmaBuffer[WS2812_DMABUF_LEN];

// The uDMA channel control table: 32 primary and 32 alternate structures. On the target it has a
// section of its own, which the linker places after the rest of the zero-filled data: there its
// 1024-byte boundary costs only the padding that the data in front of it leaves.
#if defined(VBOARD_HOST)
#define WS2812_CONTROL_TABLE_SECTION
#else
#define WS2812_CONTROL_TABLE_SECTION __attribute__((section(".udma_table")))
#endif
static unsigned char ucControlTable[1024] __attribute__((aligned(1024))) WS2812_CONTROL_TABLE_SECTION;

// Writes the four-byte encoding of `color` at `dest`, most significant bit pair first; returns
// the position after it.
static uint8_t *rgb2pwm(uint8_t *dest, const uint8_t color) {
  static const uint8_t ucPattern[4] = {WS_BITS_00, WS_BITS_01, WS_BITS_10, WS_BITS_11};
  // Written out: one table look-up per bit pair, no loop (this runs 45 times per frame).
  dest[0] = ucPattern[(color >> 6) & 3];
  dest[1] = ucPattern[(color >> 4) & 3];
  dest[2] = ucPattern[(color >> 2) & 3];
  dest[3] = ucPattern[color & 3];
  return dest + 4;
}

// One channel scaled by the brightness (read afresh for every channel).
static uint8_t WS2812scale(uint8_t ucChannel) {
  return (uint8_t)(((uint32_t)ucChannel * (uint32_t)masterBrightness) / 100);
}

// Completion of the uDMA channel: sends the rest of the image, or frees the strip.
void SSI2IRQandler(void) {
  uint32_t irqStat = SSIIntStatus(WS2812_SSI_BASE, false);
  SSIIntClear(WS2812_SSI_BASE, SSI_TXFF | SSI_RXFF | SSI_RXTO | SSI_RXOR);
  if (irqStat == 0) {
    // Not this port's event: the channel's completion stays pending for a later entry.
    return;
  }
  if (uDMAIntStatus() & (1u << WS2812_DMA_CH)) {
    HWREG(WS2812_TRACE_REG) = WS2812_TRACE_PIN;
    tDMAControlTable *controlTable = (tDMAControlTable *)uDMAControlBaseGet() + WS2812_DMA_CH;
    uDMAIntClear(1u << WS2812_DMA_CH);
    uint32_t ulSrcEnd = controlTable->pvSrcEndAddr;
    uint32_t transferSize = PTR_TO_ADDR(&ws2812dmaBuffer[WS2812_DMABUF_LEN - 1]) - ulSrcEnd;
    if (transferSize != 0) {
      if (transferSize > WS2812_DMA_TRANSSIZE) {
        transferSize = WS2812_DMA_TRANSSIZE;
      }
      // NOLINTBEGIN(performance-no-int-to-ptr): the DMA takes bus addresses as pointers
      uDMAChannelTransferSet(WS2812_DMA_CH | UDMA_PRI_SELECT, UDMA_MODE_BASIC,
                             (void *)(uintptr_t)(ulSrcEnd + 1),
                             (void *)(uintptr_t)(WS2812_SSI_BASE + SSI_O_DR), transferSize);
      // NOLINTEND(performance-no-int-to-ptr)
      uDMAChannelEnable(WS2812_DMA_CH);
    } else {
      ledBusy = 0;
    }
  }
  HWREG(WS2812_TRACE_REG) = 0;
}

// Encodes the frame into the image and starts its transmission.
int WS2812update(void) {
  // The image belongs to the uDMA controller while a transmission runs: leave it alone.
  if (ledBusy) {
    return 1;
  }
  uint8_t *pucOut = ws2812dmaBuffer;
  for (int i = 0; i < LEDS_PHYS; i++) {
    // The test of the overlay and the clear of the flag go together with interrupts masked: a
    // button action in the tick between them would set a flag that the clear then loses.
    uint32_t ulWasMasked = CPUcpsid();
    int bOverlay = ws2812ovrlayCounter != 0 && ws2812ledHasOVR[i] != 0;
    if (!bOverlay) {
      ws2812ledHasOVR[i] = 0;
    }
    if (!ulWasMasked) {
      CPUcpsie();
    }
    if (bOverlay) {
      pucOut = rgb2pwm(pucOut, ws2812ledOVR[i].G);
      pucOut = rgb2pwm(pucOut, ws2812ledOVR[i].R);
      pucOut = rgb2pwm(pucOut, ws2812ledOVR[i].B);
    } else {
      pucOut = rgb2pwm(pucOut, WS2812scale(ws2812ledRGB[i].G));
      pucOut = rgb2pwm(pucOut, WS2812scale(ws2812ledRGB[i].R));
      pucOut = rgb2pwm(pucOut, WS2812scale(ws2812ledRGB[i].B));
    }
  }
  return WS2812startDMA();
}

// Sets up pins, SSI2, uDMA channel 13 and the interrupt, then sends an all-off frame.
void WS2812init(void) {
  for (int i = 0; i < LEDS_PHYS * 3 * 4; i++) {
    ws2812dmaBuffer[i] = WS_BITS_00;
  }
  for (int i = LEDS_PHYS * 3 * 4; i < WS2812_DMABUF_LEN; i++) {
    ws2812dmaBuffer[i] = 0x00;
  }
  for (int i = 0; i < LEDS_PHYS; i++) {
    ws2812ledRGB[i].R = 0;
    ws2812ledRGB[i].G = 0;
    ws2812ledRGB[i].B = 0;
    ws2812ledOVR[i].R = 0;
    ws2812ledOVR[i].G = 255;
    ws2812ledOVR[i].B = 0;
    ws2812ledHasOVR[i] = 0;
  }

  SysCtlPeripheralEnable(WS2812_SSI_PORTPERIPH);
  SysCtlPeripheralEnable(WS2812_SSI_PERIPH);
  SysCtlPeripheralEnable(SYSCTL_PERIPH_UDMA);

  // Trace pin: an output, pulsed once.
  GPIODirModeSet(GPIO_PORTB_BASE, WS2812_TRACE_PIN, GPIO_DIR_MODE_OUT);
  GPIOPadConfigSet(GPIO_PORTB_BASE, WS2812_TRACE_PIN, GPIO_STRENGTH_8MA_SC, GPIO_PIN_TYPE_STD);
  GPIOPinWrite(GPIO_PORTB_BASE, WS2812_TRACE_PIN, 0);
  GPIOPinWrite(GPIO_PORTB_BASE, WS2812_TRACE_PIN, WS2812_TRACE_PIN);
  SysCtlDelay(25);
  GPIOPinWrite(GPIO_PORTB_BASE, WS2812_TRACE_PIN, 0);

  // Data pin: SSI2 transmit, open drain (the line's pull-up gives the high level).
  GPIOPinTypeSSI(GPIO_PORTB_BASE, WS2812_SSI_PORTPIN);
  GPIOPadConfigSet(GPIO_PORTB_BASE, WS2812_SSI_PORTPIN, GPIO_STRENGTH_8MA_SC, GPIO_PIN_TYPE_OD);
  GPIOPinConfigure(WS2812_GPIO_SSI);

  // SPI master, clock polarity 0 and phase 1, 8-bit frames.
  SSIDisable(WS2812_SSI_BASE);
  SSIClockSourceSet(WS2812_SSI_BASE, SSI_CLOCK_SYSTEM);
  SSIConfigSetExpClk(WS2812_SSI_BASE, SysCtlClockGet(), SSI_FRF_MOTO_MODE_1, SSI_MODE_MASTER,
                     WS2812_SSI_BITRATE, 8);

  // The interrupt comes from the uDMA completion alone.
  SSIIntDisable(WS2812_SSI_BASE, 0xFF);
  IntEnable(WS2812_INT_SSI);
  IntPrioritySet(WS2812_INT_SSI, 1);

  uDMAEnable();
  uDMAControlBaseSet(ucControlTable);
  uDMAChannelAssign(WS2812_DMA_ASSIGN);
  uDMAChannelAttributeDisable(WS2812_DMA_CH, UDMA_ATTR_USEBURST | UDMA_ATTR_ALTSELECT | UDMA_ATTR_REQMASK);
  uDMAChannelAttributeEnable(WS2812_DMA_CH, UDMA_ATTR_HIGH_PRIORITY);
  uDMAChannelControlSet(WS2812_DMA_CH | UDMA_PRI_SELECT,
                        // cppcheck-suppress badBitmaskCheck ; UDMA_SIZE_8 is the field's value 0, named
                        UDMA_SIZE_8 | UDMA_SRC_INC_8 | UDMA_DST_INC_NONE | UDMA_ARB_4);

  SSIDMAEnable(WS2812_SSI_BASE, SSI_DMA_TX);
  SSIEnable(WS2812_SSI_BASE);

  ledBusy = 0;
  (void)WS2812startDMA();
}

// Starts the transmission of the whole image in one transfer.
int WS2812startDMA(void) {
  if (ledBusy) {
    return 1;
  }
  ledBusy = 1;
  // NOLINTBEGIN(performance-no-int-to-ptr): the DMA takes the SSI's data register as a pointer
  uDMAChannelTransferSet(WS2812_DMA_CH | UDMA_PRI_SELECT, UDMA_MODE_BASIC, ws2812dmaBuffer,
                         (void *)(uintptr_t)(WS2812_SSI_BASE + SSI_O_DR), WS2812_DMABUF_LEN);
  // NOLINTEND(performance-no-int-to-ptr)
  uDMAChannelEnable(WS2812_DMA_CH);
  ws2812frameCount++;
  return 0;
}
