// GDB's remote protocol on the wire, both ways: the byte stream from the client cut into what it
// carries (packets "$data#cs" with their checksums checked, acknowledgements '+' and '-', the
// interrupt byte 0x03, outside packets), and packets framed for sending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vboard::debug {

struct Inbound {
  enum class Kind {
    kPacket,      // a packet whose checksum matched: its data as sent (binary still escaped)
    kBadChecksum, // a packet whose checksum did not match, or was no number
    kOversized,   // a packet longer than the reader takes: its data is dropped
    kAck,
    kNak,
    kInterrupt,
  };
  Kind kind;
  std::string data;
};

class PacketReader {
public:
  explicit PacketReader(size_t max_data) : max_(max_data) {}

  // Takes bytes from the wire and appends to `out` what they complete. Bytes outside packets other
  // than the three single-byte messages are ignored; a '$' inside a packet starts a new one.
  void feed(std::string_view bytes, std::vector<Inbound> &out);
  // Drops a packet begun but not finished (the client went away).
  void reset();
  // Bytes since the last good packet that carried nothing (noise outside packets, acknowledgements
  // and interrupt bytes, packets with a bad checksum, what an oversized packet had beyond the
  // limit): what a client that floods the port is told by.
  size_t noise() const { return noise_; }

private:
  enum class State { kIdle, kData, kSum1, kSum2 };
  size_t max_;
  State state_ = State::kIdle;
  std::string data_;
  bool oversized_ = false;
  uint8_t sum_ = 0;
  int got_ = 0; // the first checksum digit, or -1 when it was no digit
  size_t noise_ = 0;
};

// `data` as a packet: "$data#cs". Characters the protocol reserves ('$', '#', '}' and '*', which
// would read as a run-length mark) are escaped as '}' and the character XOR 0x20.
std::string frame(std::string_view data);
// Data with its escapes taken out (the binary data of X and vFlashWrite); nullopt when it ends in
// the middle of an escape.
std::optional<std::string> unescape(std::string_view data);

} // namespace vboard::debug
