// SHA-256 (FIPS 180-4), for the checks of a snapshot: the image it belongs to, the state it reached
// and the file's own integrity.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vboard {

class Sha256 {
public:
  using Digest = std::array<uint8_t, 32>;

  void add(const void *data, size_t size);
  void add(std::string_view s) { add(s.data(), s.size()); }
  // A value in 8 little-endian bytes.
  void add_u64(uint64_t v);
  // The digest of everything added; the object is spent afterwards.
  Digest finish();
  // The digest as 64 lower-case hex digits.
  std::string hex();

  static std::string hex_of(std::string_view data) {
    Sha256 h;
    h.add(data);
    return h.hex();
  }

private:
  void block(const uint8_t *p);

  std::array<uint32_t, 8> h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<uint8_t, 64> buf_{};
  size_t used_ = 0;
  uint64_t length_ = 0; // bytes added
};

} // namespace vboard
