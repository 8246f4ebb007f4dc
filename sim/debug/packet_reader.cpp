/*
 * Cuts the incoming byte stream into messages and frames outgoing data. feed() runs a state
 * machine whose state lives in the object, so a packet may be split across calls at any byte, even
 * between its two checksum digits. frame() escapes and sums data for sending, and unescape()
 * undoes the escaping; neither touches the reader's state.
 */
#include "debug/packet_reader.h"

#include "debug/hex.h"

namespace vboard::debug {

void PacketReader::feed(std::string_view bytes, std::vector<Inbound> &out) {
  for (char c : bytes) {
    ++noise_; // until it turns out to be part of a good packet
    switch (state_) {
    case State::kIdle:
      if (c == '$') {
        state_ = State::kData;
        data_.clear();
        oversized_ = false;
        sum_ = 0;
      } else if (c == '+') {
        out.push_back({Inbound::Kind::kAck, {}});
      } else if (c == '-') {
        out.push_back({Inbound::Kind::kNak, {}});
      } else if (c == '\x03') {
        out.push_back({Inbound::Kind::kInterrupt, {}});
      }
      break;
    case State::kData:
      if (c == '#') {
        state_ = State::kSum1;
      } else if (c == '$') {
        data_.clear(); // the packet before was cut off: this one starts anew
        oversized_ = false;
        sum_ = 0;
      } else {
        sum_ = uint8_t(sum_ + uint8_t(c));
        if (data_.size() < max_) {
          data_ += c;
        } else {
          oversized_ = true;
        }
      }
      break;
    case State::kSum1:
      got_ = hex_value(c);
      state_ = State::kSum2;
      break;
    case State::kSum2: {
      int lo = hex_value(c);
      state_ = State::kIdle;
      // The size is judged before the checksum, so an oversized packet is reported as such even
      // when its digits are bad.
      if (oversized_) {
        out.push_back({Inbound::Kind::kOversized, {}});
      } else if (got_ < 0 || lo < 0 || uint8_t(got_ * 16 + lo) != sum_) {
        out.push_back({Inbound::Kind::kBadChecksum, {}});
      } else {
        out.push_back({Inbound::Kind::kPacket, std::move(data_)});
        noise_ = 0;
      }
      // A move leaves the string's content unspecified, so it is emptied here whatever the outcome
      // was.
      data_.clear();
      break;
    }
    }
  }
}

void PacketReader::reset() {
  state_ = State::kIdle;
  data_.clear();
  oversized_ = false;
  noise_ = 0;
}

std::string frame(std::string_view data) {
  std::string p = "$";
  uint8_t sum = 0;
  auto put = [&](char c) {
    p += c;
    sum = uint8_t(sum + uint8_t(c));
  };
  for (char c : data) {
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      // The checksum covers the escaped form: a lone '#' goes out as '}' and 0x03, so its packet
      // sums to 0x7d + 0x03 = 0x80.
      put('}');
      put(char(c ^ 0x20));
    } else {
      put(c);
    }
  }
  p += '#';
  p += to_hex(&sum, 1);
  return p;
}

std::optional<std::string> unescape(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '}') {
      out += data[i];
    } else if (i + 1 < data.size()) {
      out += char(data[++i] ^ 0x20);
    } else {
      return std::nullopt; // an escape with nothing after it
    }
  }
  return out;
}

} // namespace vboard::debug
