/*
 * Defines the reset handler's five boundary pointers so that they already span the small arrays
 * before any call; point_at_arrays() brings only the pointers back and leaves whatever the arrays
 * hold untouched.
 */
#include "core/link_regions.h"

namespace vboard::link_regions {

uint32_t image[kWords] = {0x00000032, 0x11223344, 0xCAFEF00D, 0x00FF0000,
                          0x80000001, 0x7FFFFFFF, 0x0000FFFF, 0xA5A5A5A5};
uint32_t data[kWords] = {};
uint32_t bss[kWords] = {};

void point_at_arrays() {
  g_pulLinkEtext = image;
  g_pulLinkData = data;
  g_pulLinkEdata = data + kWords;
  g_pulLinkBss = bss;
  g_pulLinkEbss = bss + kWords;
}

} // namespace vboard::link_regions

using namespace vboard::link_regions;

uint32_t *g_pulLinkEtext = image;
uint32_t *g_pulLinkData = data;
uint32_t *g_pulLinkEdata = data + kWords;
uint32_t *g_pulLinkBss = bss;
uint32_t *g_pulLinkEbss = bss + kWords;
