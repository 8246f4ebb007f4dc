// The application: its state record and constants, the tick handler with the button actions, the
// colour wheel of the board LED and the bouncing-ball animation of the strip.
#pragma once

#include <stdint.h>

#define APP_SYSTICKS_PER_SEC 100
#define APP_BUTTON_POLL_DIVIDER 40
#define APP_NUM_MANUAL_COLORS 7
#define APP_PI 3.1415926535897932384626433832795f
#define APP_AUTO_COLOR_STEP (APP_PI / 48.0f)
#define APP_INTENSITY_DEFAULT 0.3f
#define APP_AUTO_MODE_TIMEOUT (APP_SYSTICKS_PER_SEC * 3)

#define APP_MODE_NORMAL 0
#define APP_MODE_HIB 1
#define APP_MODE_HIB_FLASH 2
#define APP_MODE_AUTO 3
#define APP_MODE_REMOTE 4

#define APP_HIB_BUTTON_DEBOUNCE (APP_SYSTICKS_PER_SEC * 3)
#define APP_HIB_FLASH_DURATION 2
#define APP_INPUT_BUF_SIZE 128

// The application's state.
typedef struct {
  uint32_t ulColors[3];   // board LED colour last computed: red, green, blue, 0 to 0xFFFF
  uint32_t ulMode;        // APP_MODE_NORMAL or APP_MODE_AUTO
  uint32_t ulButtons;     // ButtonsPoll's result of the latest tick
  uint32_t ulManualIndex; // manual colour chosen last, 0 to APP_NUM_MANUAL_COLORS - 1
  uint32_t ulModeTimer;   // consecutive ticks without a button, up to APP_AUTO_MODE_TIMEOUT
  float fColorWheelPos;   // colour wheel position in radians, 0 to 3 pi / 2
  float fIntensity;       // board LED intensity, 0 to 1
} sAppState_t;

extern volatile sAppState_t g_sAppState;

// SysTick interrupts since start.
extern volatile uint32_t ticker;

// A strip brightness (1 to 100) for the tick handler to take at its next tick, or 0 for none.
// Set by the foreground, taken and cleared by the tick handler.
extern volatile int32_t g_lBrightnessRequest;

// Turns the colour wheel position into the board LED's colour; unless ulForceUpdate is non-zero,
// only when the position changed since the last call.
void AppRainbow(uint32_t ulForceUpdate);
// Acts on the buttons polled in this tick: brightness, marker, manual colour and mode.
void AppButtonHandler(void);
// The 100 Hz tick.
void SysTickIntHandler(void);
// The strip animation: the foreground loop, which never returns.
void BouncingBall(void);

// Start-up, step by step in the order main takes them; the strip and the animation follow.
// The FPU, the 80 MHz clock and the hibernation module's clock.
void AppClockInit(void);
// The console with the greeting, and the reset cause reported and cleared.
void AppConsoleInit(void);
// The application state's first values.
void AppStateInit(void);
// The board LED in the wheel's first colour, and the buttons.
void AppBoardInit(void);
// The 100 Hz tick, and interrupts let in.
void AppTickStart(void);
