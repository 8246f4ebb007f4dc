// The identification registers every peripheral of the chip carries in the last 48 bytes of its
// 4 KiB block: PeriphID4..7, PeriphID0..3 and PCellID0..3, one byte in each word, read-only.
#pragma once

#include <array>
#include <cstdint>

namespace vboard {

class IdRegisters {
public:
  static constexpr uint32_t kFirst = 0xFD0, kLast = 0xFFC;

  // The four peripheral-specific bytes (PeriphID0..3); PeriphID4..7 are 0 on this chip and the
  // PrimeCell bytes are the same everywhere.
  constexpr IdRegisters(uint8_t id0, uint8_t id1, uint8_t id2, uint8_t id3, uint8_t id4 = 0)
      : bytes_{id4, 0, 0, 0, id0, id1, id2, id3, 0x0D, 0xF0, 0x05, 0xB1} {}

  // Whether `offset` is one of them (any byte of the range).
  static constexpr bool covers(uint32_t offset) { return offset >= kFirst && offset <= kLast + 3; }
  // A word read at `offset` (an offset that is not a word's start reads 0).
  constexpr uint32_t read(uint32_t offset) const { return (offset & 3) == 0 ? bytes_[(offset - kFirst) / 4] : 0; }

private:
  std::array<uint8_t, 12> bytes_;
};

} // namespace vboard
