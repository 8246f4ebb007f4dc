// Fuzz target: the debug port's packet reader on any bytes, cut into pieces at places the input
// chooses. Whatever the pieces, the reader sees the same messages; every packet it passes on is
// within its size; and data framed for sending reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "debug/packet_reader.h"

namespace {

using vboard::debug::Inbound;
using vboard::debug::PacketReader;

constexpr size_t kMax = 512;

bool same(const std::vector<Inbound> &a, const std::vector<Inbound> &b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].data != b[i].data) {
      return false;
    }
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte says where to cut; the rest is the stream.
  const size_t step = 1 + data[0] % 17;
  std::string_view stream(reinterpret_cast<const char *>(data + 1), size - 1);

  std::vector<Inbound> whole, pieces;
  PacketReader a(kMax), b(kMax);
  a.feed(stream, whole);
  for (size_t at = 0; at < stream.size(); at += step) {
    b.feed(stream.substr(at, step), pieces);
  }
  if (!same(whole, pieces)) {
    std::abort();
  }
  for (const Inbound &m : whole) {
    if (m.kind == Inbound::Kind::kPacket && m.data.size() > kMax) {
      std::abort();
    }
  }
  // Framing the stream as one packet's binary data: it reads back as exactly that packet.
  if (stream.size() <= kMax / 2) {
    std::vector<Inbound> back;
    PacketReader c(kMax);
    c.feed(vboard::debug::frame(stream), back);
    if (back.size() != 1 || back[0].kind != Inbound::Kind::kPacket ||
        vboard::debug::unescape(back[0].data) != stream) {
      std::abort();
    }
  }
  return 0;
}
