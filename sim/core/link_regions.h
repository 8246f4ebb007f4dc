// The memory regions the firmware's reset handler copies and clears, as the host build names them.
//
// On the chip the linker script sets the boundaries (_etext, _data, _edata, _bss, _ebss). The host's
// own linker gives those names other meanings and the host's loader sets up the firmware's statics
// itself, so on the host the reset handler works on the regions named here: by default the small
// arrays below, which a test may fill, or point the boundaries elsewhere (an empty region included).
#pragma once

#include <cstdint>

extern uint32_t *g_pulLinkEtext;
extern uint32_t *g_pulLinkData;
extern uint32_t *g_pulLinkEdata;
extern uint32_t *g_pulLinkBss;
extern uint32_t *g_pulLinkEbss;

namespace vboard::link_regions {

constexpr unsigned kWords = 8;
// Initial image of the initialised data (what the chip keeps in flash behind _etext).
extern uint32_t image[kWords];
// The initialised data and the zero-filled data, as the reset handler leaves them.
extern uint32_t data[kWords];
extern uint32_t bss[kWords];

// Boundaries back to the three arrays above.
void point_at_arrays();

} // namespace vboard::link_regions
