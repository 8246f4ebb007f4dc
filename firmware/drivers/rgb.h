// The board's RGB LED: three 16-bit timer halves in PWM mode, one per colour.
#pragma once

#include <stdint.h>

#include "driverlib/gpio.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/sysctl.h"
#include "driverlib/timer.h"

// Index of each channel in a colour triple; a channel's full scale is 0xFFFF.
#define RED 0
#define GREEN 1
#define BLUE 2

#define RED_GPIO_PERIPH SYSCTL_PERIPH_GPIOF
#define RED_TIMER_PERIPH SYSCTL_PERIPH_TIMER0
#define RED_GPIO_BASE GPIO_PORTF_BASE
#define RED_TIMER_BASE TIMER0_BASE
#define RED_GPIO_PIN GPIO_PIN_1
#define RED_GPIO_PIN_CFG GPIO_PF1_T0CCP1
#define RED_TIMER TIMER_B

#define GREEN_GPIO_PERIPH SYSCTL_PERIPH_GPIOF
#define GREEN_TIMER_PERIPH SYSCTL_PERIPH_TIMER1
#define GREEN_GPIO_BASE GPIO_PORTF_BASE
#define GREEN_TIMER_BASE TIMER1_BASE
#define GREEN_GPIO_PIN GPIO_PIN_3
#define GREEN_GPIO_PIN_CFG GPIO_PF3_T1CCP1
#define GREEN_TIMER TIMER_B

#define BLUE_GPIO_PERIPH SYSCTL_PERIPH_GPIOF
#define BLUE_TIMER_PERIPH SYSCTL_PERIPH_TIMER1
#define BLUE_GPIO_BASE GPIO_PORTF_BASE
#define BLUE_TIMER_BASE TIMER1_BASE
#define BLUE_GPIO_PIN GPIO_PIN_2
#define BLUE_GPIO_PIN_CFG GPIO_PF2_T1CCP0
#define BLUE_TIMER TIMER_A

// Powers the GPIO port and the timers and sets the three halves up for inverted PWM; with
// ulEnable non-zero also starts them (RGBEnable).
void RGBInit(uint32_t ulEnable);
// Starts the timers and hands the three pins to them.
void RGBEnable(void);
// Gives the pins back to GPIO (inputs) and stops the timers.
void RGBDisable(void);
// Shows a colour (red, green, blue; 0 to 0xFFFF each) at the current intensity and keeps it.
void RGBColorSet(volatile uint32_t *pulRGBColor);
// Sets the intensity and shows the kept colour at it.
void RGBIntensitySet(float fIntensity);
// Sets the colour, then the intensity.
void RGBSet(volatile uint32_t *pulRGBColor, float fIntensity);
// Copies the kept colour, as given, without the intensity.
void RGBColorGet(uint32_t *pulRGBColor);
