#include "machine/host_image.h"

#include <cstdint>
#include <vector>

#include "startup_gcc.h"
#include "ws2812.h"

// Bounds of the firmware's statics, from the host link (firmware/link/host_statics.ld).
// NOLINTNEXTLINE(bugprone-reserved-identifier): the names the link script gives them
extern "C" unsigned char __firmware_data_start[], __firmware_data_end[];
// NOLINTNEXTLINE(bugprone-reserved-identifier): likewise
extern "C" unsigned char __firmware_bss_start[], __firmware_bss_end[];

namespace vboard {

namespace {

// Byte by byte, past the address sanitizer: the regions hold the sanitizer's red zones between the
// firmware's objects, which no instrumented access (nor its memcpy) may touch.
__attribute__((no_sanitize("address"))) void copy_bytes(unsigned char *to, const unsigned char *from,
                                                        size_t n) {
  for (size_t i = 0; i < n; ++i) {
    static_cast<volatile unsigned char *>(to)[i] = static_cast<const volatile unsigned char *>(from)[i];
  }
}

__attribute__((no_sanitize("address"))) void clear_bytes(unsigned char *to, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    static_cast<volatile unsigned char *>(to)[i] = 0;
  }
}

size_t data_size() { return size_t(__firmware_data_end - __firmware_data_start); }

// The initialised data as the loader left it: taken before main, before any firmware code has run
// (the firmware has no static constructors).
const std::vector<unsigned char> &loaded_data() {
  static const std::vector<unsigned char> image = [] {
    std::vector<unsigned char> v(data_size());
    copy_bytes(v.data(), __firmware_data_start, v.size());
    return v;
  }();
  return image;
}
[[maybe_unused]] const auto &g_loaded = loaded_data();

void reload_statics() {
  copy_bytes(__firmware_data_start, loaded_data().data(), data_size());
  clear_bytes(__firmware_bss_start, size_t(__firmware_bss_end - __firmware_bss_start));
}

// A reader of the firmware static named `symbol` (as the image's symbol table names it), or an
// empty function if the host build has no such static to watch.
std::function<uint32_t()> host_watch(std::string_view symbol) {
  if (symbol == "masterBrightness") {
    return [] { return uint32_t(masterBrightness); };
  }
  return {};
}

} // namespace

HostBuild firmware_host_build() {
  return {{g_pfnVectors, NUM_INTERRUPTS, ResetISR, reload_statics}, host_watch};
}

} // namespace vboard
