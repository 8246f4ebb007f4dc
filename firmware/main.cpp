// The application: start-up, the 100 Hz tick with the button actions, the colour wheel on the
// board LED and the bouncing-ball animation on the strip.

// lrand48 and srand48 belong to the POSIX part of the C library.
#if !defined(_DEFAULT_SOURCE)
#define _DEFAULT_SOURCE // NOLINT(bugprone-reserved-identifier): the C library's feature switch
#endif

#include "main.h"

#include <math.h>
#include <stdlib.h>

#include "commands.h"
#include "driverlib/cpu.h"
#include "driverlib/fpu.h"
#include "driverlib/gpio.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/interrupt.h"
#include "driverlib/sysctl.h"
#include "driverlib/systick.h"
#include "drivers/buttons.h"
#include "drivers/rgb.h"
#include "utils/uartstdio.h"
#include "ws2812.h"

// Animation: LEDs drawn per move (the head and five tail LEDs), and one random colour step.
#define TAIL_LEN 6
#define COL_CHG ((lrand48() - RAND_MAX / 2) < 0 ? -32 : 32)

// The strip LED that shows brightness ulBrightness: 1 to 100 map onto 0 to LEDS_PHYS - 1.
#define APP_MARKER_LED(ulBrightness) (((int32_t)(ulBrightness) * (LEDS_PHYS - 1)) / 100)

// The wheel's upper end, 3 pi / 2.
#define APP_WHEEL_END (APP_PI * 1.5f)

volatile sAppState_t g_sAppState;
volatile uint32_t ticker;
volatile int32_t g_lBrightnessRequest;

// Manual colours: wheel positions in units of pi.
static float fManualColors[APP_NUM_MANUAL_COLORS] = {0.0f, 0.214f, 0.428f, 0.642f, 0.856f, 1.07f, 1.284f};

// Brightness of the head and the tail LEDs, in percent; the last one erases what the tail leaves.
static const uint16_t g_pusTailInit[TAIL_LEN] = {100, 60, 30, 15, 5, 0};

// One channel of the ball's colour after a random step of -32 or +32, held within 0 to 255.
static uint8_t ColorDrift(uint8_t ucChannel) {
  int i = ucChannel + COL_CHG;
  if (i < 0) {
    i = 0;
  }
  if (i > 255) {
    i = 255;
  }
  return (uint8_t)i;
}

// One brightness button action: marker of the new level for two seconds, and the new manual
// colour's wheel position.
static void AppAction(int bBrighter) {
  ws2812ledHasOVR[APP_MARKER_LED(masterBrightness)] = 0;
  if (bBrighter) {
    masterBrightness = (masterBrightness > 89) ? 100 : (uint16_t)(masterBrightness + 10);
  } else {
    masterBrightness = (masterBrightness > 10) ? (uint16_t)(masterBrightness - 10) : 1;
  }
  ws2812ovrlayCounter = 200;
  ws2812ledHasOVR[APP_MARKER_LED(masterBrightness)] = 1;

  if (bBrighter) {
    if (g_sAppState.ulManualIndex == 0) {
      g_sAppState.ulManualIndex = APP_NUM_MANUAL_COLORS;
    }
    g_sAppState.ulManualIndex = g_sAppState.ulManualIndex - 1;
  } else {
    g_sAppState.ulManualIndex = g_sAppState.ulManualIndex + 1;
    if (g_sAppState.ulManualIndex >= APP_NUM_MANUAL_COLORS) {
      g_sAppState.ulManualIndex = 0;
    }
  }
  g_sAppState.fColorWheelPos = fManualColors[g_sAppState.ulManualIndex] * APP_PI;
}

// A brightness level typed on the console, taken as a button action takes it: the marker of the
// new level for two seconds. The board LED's colour and the mode stay as they are.
__attribute__((noinline)) static void AppBrightnessRequestTake(void) {
  ws2812ledHasOVR[APP_MARKER_LED(masterBrightness)] = 0;
  masterBrightness = (uint16_t)g_lBrightnessRequest;
  ws2812ovrlayCounter = 200;
  ws2812ledHasOVR[APP_MARKER_LED(masterBrightness)] = 1;
  g_lBrightnessRequest = 0;
}

// 65535 times a sine, negative values as 0.
static uint32_t WheelChannel(float fSine) {
  float fTemp = 65535.0f * fSine;
  return (fTemp < 0.0f) ? 0 : (uint32_t)fTemp;
}

// The 100 Hz tick: time base, marker time, buttons, automatic wheel, board LED.
void SysTickIntHandler(void) {
  float fPos;

  ticker = ticker + 1;
  if (ws2812ovrlayCounter != 0) {
    ws2812ovrlayCounter = ws2812ovrlayCounter - 1;
  }

  g_sAppState.ulButtons = ButtonsPoll(0, 0);
  AppButtonHandler();
  if (g_lBrightnessRequest > 0) {
    AppBrightnessRequestTake();
  }

  // The wheel position is read once and written once: this handler is its only writer.
  fPos = g_sAppState.fColorWheelPos;
  if (g_sAppState.ulMode == APP_MODE_AUTO) {
    fPos = fPos + APP_AUTO_COLOR_STEP;
  }
  // Past the end the wheel restarts at 0; it is not reduced by the end value.
  if (fPos < 0.0f) {
    fPos = APP_WHEEL_END;
  } else if (fPos > APP_WHEEL_END) {
    fPos = 0.0f;
  }
  g_sAppState.fColorWheelPos = fPos;

  AppRainbow(0);
}

// Acts on the buttons held in this tick: at once and then every APP_BUTTON_POLL_DIVIDER ticks
// while one stays down; counts idle ticks towards the automatic mode.
void AppButtonHandler(void) {
  static uint32_t ulTickCounter = 0;

  ulTickCounter++;

  switch (g_sAppState.ulButtons & ALL_BUTTONS) {
  case LEFT_BUTTON:
  case RIGHT_BUTTON:
    if ((ulTickCounter % APP_BUTTON_POLL_DIVIDER) == 0) {
      AppAction((g_sAppState.ulButtons & ALL_BUTTONS) == RIGHT_BUTTON);
    }
    g_sAppState.ulModeTimer = 0;
    g_sAppState.ulMode = APP_MODE_NORMAL;
    break;

  case ALL_BUTTONS:
    break;

  default:
    if (g_sAppState.ulModeTimer < APP_AUTO_MODE_TIMEOUT) {
      g_sAppState.ulModeTimer = g_sAppState.ulModeTimer + 1;
    } else {
      g_sAppState.ulMode = APP_MODE_AUTO;
    }
    // The next tick with one button acts at once.
    ulTickCounter = APP_BUTTON_POLL_DIVIDER - 1;
    break;
  }
}

// Turns the wheel position into the board LED's colour: green sin(p), blue sin(p - pi/2), red
// cos(p) below pi and -sin(p) from pi on, each clipped at 0.
__attribute__((noinline)) void AppRainbow(uint32_t ulForceUpdate) {
  static float fPrevPos = 0.0f;
  float fCurPos = g_sAppState.fColorWheelPos;

  if ((fCurPos == fPrevPos) && !ulForceUpdate) {
    return;
  }
  fPrevPos = fCurPos;

  g_sAppState.ulColors[GREEN] = WheelChannel(sinf(fCurPos));
  g_sAppState.ulColors[BLUE] = WheelChannel(sinf(fCurPos - (APP_PI / 2.0f)));
  if (fCurPos < APP_PI) {
    g_sAppState.ulColors[RED] = WheelChannel(sinf(fCurPos + (APP_PI / 2.0f)));
  } else {
    g_sAppState.ulColors[RED] = WheelChannel(sinf(fCurPos + APP_PI));
  }

  RGBColorSet(g_sAppState.ulColors);
}

// The strip animation: a ball with a fading tail runs up and down the strip, one move every five
// ticks, its colour drifting at random. Never returns.
__attribute__((noinline)) void BouncingBall(void) {
  uint32_t t;
  int ballPos = 0;
  int ballDir = 1;
  rgbValue_t ballColor;
  uint16_t tailMult[TAIL_LEN];
  int i;
  int j;

  for (i = 0; i < TAIL_LEN; i++) {
    tailMult[i] = g_pusTailInit[i];
  }
  srand48(3591);
  for (j = 0; j < LEDS_PHYS; j++) {
    ws2812ledRGB[j].R = 0;
    ws2812ledRGB[j].G = 0;
    ws2812ledRGB[j].B = 0;
  }
  ballColor.R = 128;
  ballColor.G = 128;
  ballColor.B = 128;

  // The first move runs as soon as ticker is at least 1. Ticks are compared by their signed
  // difference so that the pacing carries on across the wrap of ticker; holding t one tick
  // behind a running count keeps "at once" true from any count the animation starts at.
  t = ticker;
  t = (t != 0) ? t - 1 : 0;

  for (;;) {
    while ((int32_t)(ticker - t) <= 0) {
      CPUSpin();
    }
    t = ticker + 4;

    ballColor.R = ColorDrift(ballColor.R);
    ballColor.G = ColorDrift(ballColor.G);
    ballColor.B = ColorDrift(ballColor.B);

    if (ballDir > 0) {
      ballPos++;
      if (ballPos > LEDS_PHYS - 1) {
        ballPos = LEDS_PHYS - 1;
        ballDir = 0;
      } else {
        for (i = 0; i < TAIL_LEN; i++) {
          j = ballPos - i;
          if (j >= 0) {
            ws2812ledRGB[j].R = (uint8_t)((ballColor.R * tailMult[i]) / 100);
            ws2812ledRGB[j].G = (uint8_t)((ballColor.G * tailMult[i]) / 100);
            ws2812ledRGB[j].B = (uint8_t)((ballColor.B * tailMult[i]) / 100);
          }
        }
      }
    } else {
      ballPos--;
      if (ballPos <= 0) {
        ballPos = 0;
        ballDir = 1;
      } else {
        for (i = 0; i < TAIL_LEN; i++) {
          j = ballPos + i;
          if (j <= LEDS_PHYS - 1) {
            ws2812ledRGB[j].R = (uint8_t)((ballColor.R * tailMult[i]) / 100);
            ws2812ledRGB[j].G = (uint8_t)((ballColor.G * tailMult[i]) / 100);
            ws2812ledRGB[j].B = (uint8_t)((ballColor.B * tailMult[i]) / 100);
          }
        }
      }
    }

    while (ledBusy) {
      CPUSpin();
    }
    WS2812update();

    // The frame is on its way and the next move is five ticks off: time to answer what has been
    // typed on the console, if anything.
    CmdPoll();
  }
}

// Start-up: the FPU open with its registers stacked on exception entry, the 80 MHz
// system clock from the PLL on the 16 MHz crystal, and the hibernation module's clock.
void AppClockInit(void) {
  FPUEnable();
  FPUStackingEnable();

  SysCtlClockSet(SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_XTAL_16MHZ | SYSCTL_OSC_MAIN);
  SysCtlPeripheralEnable(SYSCTL_PERIPH_HIBERNATE);
}

// Start-up: the console on UART0 (PA0 receive, PA1 transmit) with the greeting and the prompt;
// then the reset cause, read, cleared and reported.
void AppConsoleInit(void) {
  uint32_t ulResetCause;

  SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);
  GPIOPinConfigure(GPIO_PA0_U0RX);
  GPIOPinConfigure(GPIO_PA1_U0TX);
  GPIOPinTypeUART(GPIO_PORTA_BASE, GPIO_PIN_0 | GPIO_PIN_1);
  UARTStdioInit(0);
  UARTprintf("Welcome to the LM4F120 decorative LED lamp!\n");
  UARTprintf("Type 'help' for a list of commands\n");
  UARTprintf("> ");

  ulResetCause = SysCtlResetCauseGet();
  SysCtlResetCauseClear(ulResetCause);
  UARTprintf("Power on reset. Hibernate not active.\n");
  UARTprintf("> ");
}

// Start-up: the application state's first values.
void AppStateInit(void) {
  g_sAppState.ulMode = APP_MODE_NORMAL;
  g_sAppState.fColorWheelPos = 0;
  g_sAppState.fIntensity = APP_INTENSITY_DEFAULT;
  g_sAppState.ulButtons = 0;
}

// Start-up: the board LED lit in the wheel's first colour once its outputs are switched on, and
// the buttons.
void AppBoardInit(void) {
  RGBInit(0);
  RGBIntensitySet(g_sAppState.fIntensity);
  AppRainbow(1);
  RGBEnable();

  ButtonsInit();
}

// Start-up: the 100 Hz tick, and the processor's interrupts let in.
void AppTickStart(void) {
  SysTickPeriodSet(SysCtlClockGet() / APP_SYSTICKS_PER_SEC);
  SysTickEnable();
  SysTickIntEnable();
  IntMasterEnable();
}

// Start-up: clock, console and greeting, application state, board LED and buttons, tick, strip,
// and then the animation, which never returns. The steps are taken in inline (flatten): start-up
// spends no cycles on calls and no stack on frames of its own, and the linker drops the steps'
// own copies, which only the host build's tests call. AppRainbow and BouncingBall stay functions
// of their own (noinline): the tick calls the one, and the other is the foreground loop.
__attribute__((flatten)) int main(void) {
  AppClockInit();
  AppConsoleInit();
  AppStateInit();
  AppBoardInit();
  AppTickStart();

  WS2812init();
  BouncingBall();

  return 0;
}
