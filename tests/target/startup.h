// Start-up of the test images, as on the product: the initialised data copied from flash, the
// zero-filled data cleared, the floating-point unit enabled (CPACR).
#pragma once

#include <stdint.h>

extern "C" {
extern uint32_t _etext, _data, _edata, _bss, _ebss, _estack;
}

// The initialised data copied from flash and the zero-filled data cleared.
inline void CopyDataClearBss(void) {
  uint32_t *pulSrc = &_etext;
  for (uint32_t *pulDest = &_data; pulDest < &_edata;) {
    *pulDest++ = *pulSrc++;
  }
  for (uint32_t *pulDest = &_bss; pulDest < &_ebss;) {
    *pulDest++ = 0;
  }
}

// And the floating-point unit enabled.
inline void StartUp(void) {
  CopyDataClearBss();
  *(volatile uint32_t *)0xE000ED88 |= 0x00F00000; // CPACR: CP10 and CP11 full access
  __asm volatile("dsb\n isb" ::: "memory");
}
