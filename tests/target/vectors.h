// The vector table of a test image, worked out when the image is compiled: the stack's top, the
// reset handler, one handler for every other processor exception and interrupt, the reserved
// entries (7-10 and 13) empty, and the image's own handlers in their places.
#pragma once

#include <stdint.h>

extern "C" {
extern uint32_t _estack;
}

typedef void (*tVector)(void);

struct Vector {
  unsigned index; // 15 is SysTick, 16 + n interrupt n
  tVector handler;
};

template <unsigned N> struct VectorTable {
  uint32_t *stack;
  tVector entries[N - 1]; // from entry 1, the reset handler
};

template <unsigned N, unsigned K>
constexpr VectorTable<N> Vectors(tVector reset, tVector fallback, const Vector (&handlers)[K]) {
  VectorTable<N> t{&_estack, {}};
  for (unsigned i = 1; i < N; ++i) {
    bool reserved = (i >= 7 && i <= 10) || i == 13;
    t.entries[i - 1] = i == 1 ? reset : reserved ? nullptr : fallback;
  }
  for (const Vector &v : handlers) {
    t.entries[v.index - 1] = v.handler;
  }
  return t;
}
