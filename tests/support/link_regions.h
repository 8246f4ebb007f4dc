// Regions for the reset handler's copy and clear on the host: the host build reads their boundaries
// from the pointers below (empty by default); a test points them into these arrays.
#pragma once

#include <cstdint>

extern uint32_t *g_pulLinkEtext;
extern uint32_t *g_pulLinkData;
extern uint32_t *g_pulLinkEdata;
extern uint32_t *g_pulLinkBss;
extern uint32_t *g_pulLinkEbss;

namespace link_regions {

inline constexpr unsigned kWords = 8;
// Initial image of the initialised data (what the chip keeps in flash behind _etext).
inline uint32_t image[kWords] = {0x00000032, 0x11223344, 0xCAFEF00D, 0x00FF0000,
                                 0x80000001, 0x7FFFFFFF, 0x0000FFFF, 0xA5A5A5A5};
// The initialised data and the zero-filled data, as the reset handler leaves them.
inline uint32_t data[kWords] = {};
inline uint32_t bss[kWords] = {};

} // namespace link_regions
