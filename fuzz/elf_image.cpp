// Fuzz target: the emulated core's image loader on any bytes. A file is either refused with a
// message or taken as an image the chip could run; the lookups on a taken image stay inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "machine/emulated/elf_image.h"

namespace {

using vboard::ElfImage;

bool in_memory(uint64_t addr, uint64_t size) {
  auto inside = [&](uint64_t base, uint64_t region) { return addr >= base && addr + size <= base + region; };
  return inside(ElfImage::kFlashBase, ElfImage::kFlashSize) ||
         inside(ElfImage::kSramBase, ElfImage::kSramSize);
}

// What a taken image promises the emulated core; a broken promise ends the run as a crash.
void check(const ElfImage &img) {
  if (img.segments().empty()) {
    std::abort();
  }
  for (const auto &seg : img.segments()) {
    if (seg.bytes.size() > seg.mem_size || !in_memory(seg.run_addr, seg.mem_size) ||
        (!seg.bytes.empty() && !in_memory(seg.load_addr, seg.bytes.size()))) {
      std::abort();
    }
  }
  for (const auto &s : img.symbols()) {
    if (s.linker.empty() && !s.name.empty()) {
      std::abort();
    }
    // Every function is found at its own start, and by its names.
    if (s.function && img.function_starting_at(s.value) == nullptr) {
      std::abort();
    }
    if (!img.symbol(s.linker)) {
      std::abort();
    }
    (void)img.function_at(s.start() + s.size / 2);
  }
  (void)img.function_at(0);
  (void)img.function_at(0xFFFFFFFF);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  try {
    check(ElfImage::parse({data, size}, "fuzz.elf"));
  } catch (const std::runtime_error &) {
    // Refused, with a message: what a bad file should get.
  }
  return 0;
}
