// Host build only: the boundaries of the regions the reset handler copies and clears.
//
// On the chip the linker script sets them. On the host the loader has set up the firmware's statics
// already and the host's own linker gives _etext and _edata other meanings, so the reset handler
// reads its boundaries from these pointers instead: empty regions by default (nothing to copy or
// clear), which a test may point at regions of its own.
#include <stdint.h>

uint32_t *g_pulLinkEtext = nullptr;
uint32_t *g_pulLinkData = nullptr;
uint32_t *g_pulLinkEdata = nullptr;
uint32_t *g_pulLinkBss = nullptr;
uint32_t *g_pulLinkEbss = nullptr;
