// Interrupt controller operations, register by register.
#include "driverlib/interrupt.h"

#include "driverlib/cpu.h"
#include "driverlib/hw_ints.h"
#include "driverlib/hw_nvic.h"

// Address of the priority byte of an exception (4..15) or interrupt (16 and up).
static uint32_t IntPriorityAddr(uint32_t ulInterrupt) {
  if (ulInterrupt >= 16) {
    return NVIC_PRI0 + (ulInterrupt - 16);
  }
  return NVIC_SYS_PRI1 + (ulInterrupt - 4);
}

// Unmasks interrupts at the processor; returns true if they were masked before.
tBoolean IntMasterEnable(void) { return (tBoolean)CPUcpsie(); }

// Masks interrupts at the processor; returns true if they were already masked.
tBoolean IntMasterDisable(void) { return (tBoolean)CPUcpsid(); }

// Enables exception or interrupt `ulInterrupt`.
void IntEnable(uint32_t ulInterrupt) {
  if (ulInterrupt == FAULT_MPU) {
    HWREG(NVIC_SYS_HND_CTRL) |= 0x00010000;
  } else if (ulInterrupt == FAULT_BUS) {
    HWREG(NVIC_SYS_HND_CTRL) |= 0x00020000;
  } else if (ulInterrupt == FAULT_USAGE) {
    HWREG(NVIC_SYS_HND_CTRL) |= 0x00040000;
  } else if (ulInterrupt == FAULT_SYSTICK) {
    HWREG(NVIC_ST_CTRL) |= NVIC_ST_CTRL_INTEN;
  } else if (ulInterrupt >= 16 && ulInterrupt < NUM_INTERRUPTS) {
    // The set-enable registers take a 1 for each interrupt to enable; 0 bits change nothing.
    HWREG(NVIC_EN0 + ((ulInterrupt - 16) / 32) * 4) = 1u << ((ulInterrupt - 16) % 32);
  }
}

// Disables exception or interrupt `ulInterrupt`.
void IntDisable(uint32_t ulInterrupt) {
  if (ulInterrupt == FAULT_MPU) {
    HWREG(NVIC_SYS_HND_CTRL) &= ~0x00010000u;
  } else if (ulInterrupt == FAULT_BUS) {
    HWREG(NVIC_SYS_HND_CTRL) &= ~0x00020000u;
  } else if (ulInterrupt == FAULT_USAGE) {
    HWREG(NVIC_SYS_HND_CTRL) &= ~0x00040000u;
  } else if (ulInterrupt == FAULT_SYSTICK) {
    HWREG(NVIC_ST_CTRL) &= ~(uint32_t)NVIC_ST_CTRL_INTEN;
  } else if (ulInterrupt >= 16 && ulInterrupt < NUM_INTERRUPTS) {
    HWREG(NVIC_DIS0 + ((ulInterrupt - 16) / 32) * 4) = 1u << ((ulInterrupt - 16) % 32);
  }
}

// Writes the priority byte of `ulInterrupt`.
void IntPrioritySet(uint32_t ulInterrupt, unsigned char ucPriority) {
  if (ulInterrupt < 4 || ulInterrupt >= NUM_INTERRUPTS) {
    return; // reset, NMI and hard fault have fixed priorities
  }
  HWREGB(IntPriorityAddr(ulInterrupt)) = ucPriority;
}

// Reads the priority byte of `ulInterrupt`.
int32_t IntPriorityGet(uint32_t ulInterrupt) {
  if (ulInterrupt < 4 || ulInterrupt >= NUM_INTERRUPTS) {
    return -1;
  }
  return HWREGB(IntPriorityAddr(ulInterrupt));
}
