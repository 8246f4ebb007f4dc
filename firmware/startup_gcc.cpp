// Vector table, reset handler and fallback handlers of the LM4F120H5QR.
//
// All handlers are bound here at build time. One list names the vectors that have a handler of
// their own; the chip's reserved vectors hold 0 and every other vector leads to IntDefaultHandler.
#include "startup_gcc.h"

#include <stddef.h>
#include <stdint.h>

#include "driverlib/cpu.h"
#include "driverlib/hw_ints.h"
#include "driverlib/hw_nvic.h"
#include "driverlib/hw_types.h"

//*****************************************************************************
// Definitions
//*****************************************************************************

// Handlers of other modules that the table names.
extern void SysTickIntHandler(void);
extern void UARTStdioIntHandler(void);
extern void SSI2IRQandler(void);

// The application's entry point, called by the reset handler.
extern int main(void);

#if defined(VBOARD_HOST)
// The host's own linker defines _etext and _edata with other meanings, and the host's loader has set
// up the firmware's statics already. The reset handler works on the regions the virtual board names
// here instead, so that its copy and clear run on the host too.
extern uint32_t *g_pulLinkEtext;
extern uint32_t *g_pulLinkData;
extern uint32_t *g_pulLinkEdata;
extern uint32_t *g_pulLinkBss;
extern uint32_t *g_pulLinkEbss;
#define LINK_ETEXT (g_pulLinkEtext)
#define LINK_DATA (g_pulLinkData)
#define LINK_EDATA (g_pulLinkEdata)
#define LINK_BSS (g_pulLinkBss)
#define LINK_EBSS (g_pulLinkEbss)
#else
// Boundaries set by the linker script (link/firmware.ld), each on a multiple of 4 bytes.
extern uint32_t _etext; // end of code and constants; the initial data image follows
extern uint32_t _data;  // initialised data in SRAM
extern uint32_t _edata;
extern uint32_t _bss; // zero-filled data in SRAM
extern uint32_t _ebss;
extern uint32_t _estack; // top of SRAM, the initial stack pointer
#define LINK_ETEXT (&_etext)
#define LINK_DATA (&_data)
#define LINK_EDATA (&_edata)
#define LINK_BSS (&_bss)
#define LINK_EBSS (&_ebss)
#endif

static void NmiSR(void);
static void FaultISR(void);
static void IntDefaultHandler(void);

// A vector with a handler of its own.
typedef struct {
  uint32_t ulVector;
  tVectorHandler pfnHandler;
} tBoundVector;

// A run of vectors that the chip reserves; their entries hold 0.
typedef struct {
  uint32_t ulFirst;
  uint32_t ulLast;
} tVectorRange;

//*****************************************************************************
// The interrupt list
//*****************************************************************************

static constexpr tBoundVector g_psInterruptList[] = {
    {1, ResetISR},
    {FAULT_NMI, NmiSR},
    {FAULT_HARD, FaultISR},
    {FAULT_SYSTICK, SysTickIntHandler},
    {INT_UART0, UARTStdioIntHandler},
    {INT_SSI2, SSI2IRQandler},
};

static constexpr tVectorRange g_psReservedVectors[] = {
    {7, 10}, {13, 13}, {80, 83}, {88, 107}, {131, 131},
};

static constexpr bool IsReserved(uint32_t ulVector) {
  for (const tVectorRange &sRange : g_psReservedVectors) {
    if (ulVector >= sRange.ulFirst && ulVector <= sRange.ulLast) {
      return true;
    }
  }
  return false;
}

// Every bound vector is a real vector, named once, and not one the chip reserves.
static constexpr bool InterruptListIsSound(void) {
  for (size_t i = 0; i < sizeof(g_psInterruptList) / sizeof(g_psInterruptList[0]); i++) {
    uint32_t ulVector = g_psInterruptList[i].ulVector;
    if (ulVector == 0 || ulVector >= NUM_INTERRUPTS || IsReserved(ulVector)) {
      return false;
    }
    for (size_t j = 0; j < i; j++) {
      if (g_psInterruptList[j].ulVector == ulVector) {
        return false;
      }
    }
  }
  return true;
}
static_assert(InterruptListIsSound(), "the interrupt list names a vector twice, or a reserved one");

static constexpr tVectorEntry HandlerEntry(tVectorHandler pfnHandler) {
#if defined(VBOARD_HOST)
  return pfnHandler;
#else
  // A designated initializer, not an assignment to the parameter:
  // cppcheck-suppress [uselessAssignmentPtrArg, selfAssignment, unreadVariable]
  return tVectorEntry{.pfnHandler = pfnHandler};
#endif
}

// The table entry of vector ulVector.
static constexpr tVectorEntry VectorFor(uint32_t ulVector) {
  if (ulVector == 0) {
#if defined(VBOARD_HOST)
    return nullptr;
#else
    return tVectorEntry{.pvStack = &_estack};
#endif
  }
  for (const tBoundVector &sBound : g_psInterruptList) {
    if (sBound.ulVector == ulVector) {
      return HandlerEntry(sBound.pfnHandler);
    }
  }
  return HandlerEntry(IsReserved(ulVector) ? nullptr : IntDefaultHandler);
}

// NUM_INTERRUPTS entries, 0 to 154, spelled out by the compiler.
#define VECTORS_5(n)                                                                                         \
  VectorFor(n), VectorFor((n) + 1), VectorFor((n) + 2), VectorFor((n) + 3), VectorFor((n) + 4)
#define VECTORS_25(n)                                                                                        \
  VECTORS_5(n), VECTORS_5((n) + 5), VECTORS_5((n) + 10), VECTORS_5((n) + 15), VECTORS_5((n) + 20)
#define VECTORS_125(n)                                                                                       \
  VECTORS_25(n), VECTORS_25((n) + 25), VECTORS_25((n) + 50), VECTORS_25((n) + 75), VECTORS_25((n) + 100)
static_assert(NUM_INTERRUPTS == 125 + 25 + 5, "the table below spells out every vector");

#if defined(VBOARD_HOST)
constinit const tVectorEntry g_pfnVectors[NUM_INTERRUPTS] = {
#else
__attribute__((section(".isr_vector"), used)) constinit const tVectorEntry g_pfnVectors[NUM_INTERRUPTS] = {
#endif
    VECTORS_125(0),
    VECTORS_25(125),
    VECTORS_5(150),
};

//*****************************************************************************
// Interrupt handlers
//*****************************************************************************

// A non-maskable interrupt stops the system here until the next reset.
static void NmiSR(void) {
  for (;;) {
    CPUSpin();
  }
}

// A hard fault (and every configurable fault, which escalates to it) stops the system here.
static void FaultISR(void) {
  for (;;) {
    CPUSpin();
  }
}

// An exception or interrupt without a handler of its own stops the system here.
static void IntDefaultHandler(void) {
  for (;;) {
    CPUSpin();
  }
}

//*****************************************************************************
// Exported functions
//*****************************************************************************

// Prepares memory and the floating-point unit, then runs the application.
void ResetISR(void) {
  uint32_t *pulSrc = LINK_ETEXT;
  uint32_t *pulDest;

  // Initial values of the initialised data, from their image in flash. (The linker's symbols
  // bound one region between them, which is why they are compared.)
  // cppcheck-suppress comparePointers
  for (pulDest = LINK_DATA; pulDest < LINK_EDATA;) {
    *pulDest++ = *pulSrc++;
  }

  // Zero-filled data.
  // cppcheck-suppress comparePointers ; the linker's symbols bound one region
  for (pulDest = LINK_BSS; pulDest < LINK_EBSS;) {
    *pulDest++ = 0;
  }

  // Full access to the floating-point unit (CP10 and CP11), before any floating-point code runs.
  HWREG(NVIC_CPAC) = ((HWREG(NVIC_CPAC) & ~(uint32_t)(NVIC_CPAC_CP10_M | NVIC_CPAC_CP11_M)) |
                      NVIC_CPAC_CP10_FULL | NVIC_CPAC_CP11_FULL);

  main();
}
