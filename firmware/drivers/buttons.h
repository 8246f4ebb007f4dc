// The board's two push buttons, debounced together.
#pragma once

#include <stdint.h>

#include "driverlib/gpio.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/sysctl.h"

#define BUTTONS_GPIO_PERIPH SYSCTL_PERIPH_GPIOF
#define BUTTONS_GPIO_BASE GPIO_PORTF_BASE

#define NUM_BUTTONS 2
#define LEFT_BUTTON GPIO_PIN_4
#define RIGHT_BUTTON GPIO_PIN_0
#define ALL_BUTTONS (LEFT_BUTTON | RIGHT_BUTTON)

// With `buttons` the result of ButtonsPoll and `changed` what it stored through pucDelta: true when
// `button` went down, or up, in that poll.
#define BUTTON_PRESSED(button, buttons, changed) (((button) & (changed)) && ((button) & (buttons)))
#define BUTTON_RELEASED(button, buttons, changed) (((button) & (changed)) && !((button) & (buttons)))

// Prepares the two pins (inputs with weak pull-ups) and takes their present levels as the
// debounced state.
void ButtonsInit(void);
// Samples the pins once and advances the debounce; returns a 1 for each button held down (the six
// bits outside ALL_BUTTONS read 1). Either pointer may be null.
unsigned char ButtonsPoll(unsigned char *pucDelta, unsigned char *pucRawState);
