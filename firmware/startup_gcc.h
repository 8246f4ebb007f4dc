// Start-up of the firmware: the interrupt vector table and the reset handler.
#pragma once

#include <stdint.h>

#include "driverlib/hw_ints.h"

// A handler as the vector table holds it: no arguments, no result.
typedef void (*tVectorHandler)(void);

#if defined(VBOARD_HOST)
// On the host every entry is a host function pointer (entry 0, the stack pointer, is 0): the native
// core dispatches interrupts through this very table.
typedef tVectorHandler tVectorEntry;
#else
// On the chip entry 0 holds the initial stack pointer and every other entry a handler address.
typedef union {
  void *pvStack;
  tVectorHandler pfnHandler;
} tVectorEntry;
#endif

// The vector table: NUM_INTERRUPTS words, read by the processor from address 0.
extern const tVectorEntry g_pfnVectors[NUM_INTERRUPTS];

// Entered at reset: copies the initialised data, clears the zero-filled data, grants full access to
// the floating-point unit and calls main. C linkage: the linker script names it as the entry point.
extern "C" void ResetISR(void);
