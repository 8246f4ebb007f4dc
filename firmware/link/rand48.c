/* The 48-bit linear congruential generator behind srand48 and lrand48, for the firmware image.
 *
 * The C library of the bare-metal toolchain keeps this generator's state in a block that it
 * allocates from the heap on first use; the firmware has no heap. These two functions take the
 * library's place in the link with the same arithmetic, the same seeding and the same state before
 * the first seeding, and keep the state in static data instead:
 *   X(n+1) = (0x5DEECE66D * X(n) + 0xB) mod 2^48,  lrand48() = X(n+1) >> 17,
 *   srand48(seed): X = (seed mod 2^32) << 16 | 0x330E. */
#include <stdint.h>
#include <stdlib.h>

#define RAND48_MULT 0x5DEECE66DULL
#define RAND48_ADD 0xBULL
#define RAND48_MASK 0xFFFFFFFFFFFFULL
#define RAND48_LOW 0x330EULL

/* Before the first srand48 the state is the library's default, 0x1234ABCD330E. */
static uint64_t g_ullRand48State = 0x1234ABCD330EULL;

/* Seeds the generator: the seed's low 32 bits become the upper 32 bits of the state. */
void srand48(long lSeed) { g_ullRand48State = ((uint64_t)(uint32_t)lSeed << 16) | RAND48_LOW; }

/* Returns the next value, 0 to 2^31 - 1. */
long lrand48(void) {
  g_ullRand48State = (g_ullRand48State * RAND48_MULT + RAND48_ADD) & RAND48_MASK;
  return (long)(g_ullRand48State >> 17);
}
