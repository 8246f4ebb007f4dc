// A bare client of GDB's remote protocol, for what batch GDB cannot send (the interrupt byte, bad
// packets, a client that goes away mid-packet) and for timing round trips: raw bytes both ways
// over TCP, packets framed and acknowledged as GDB does it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace rsp_client {

class Client {
public:
  // Connects to "127.0.0.1:PORT"; connected() tells whether it worked.
  explicit Client(const std::string &where) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(std::stoi(where.substr(where.rfind(':') + 1))));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    int yes = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  ~Client() { hang_up(); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  bool connected() const { return fd_ >= 0; }
  void hang_up() {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = -1;
  }

  static std::string frame(const std::string &data) {
    unsigned sum = 0;
    for (char c : data) {
      sum += uint8_t(c);
    }
    char cs[4];
    std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
    return "$" + data + "#" + cs;
  }

  void send_raw(const std::string &bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // Reads until `got` holds at least `n` bytes or `limit` passes; false if the server closed or
  // nothing came in time.
  bool read_some(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) <= 0) {
      return false;
    }
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    got_.append(buf, size_t(n));
    return true;
  }
  // The next byte of an acknowledgement ('+' or '-'), skipping nothing else.
  std::optional<char> ack(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    while (got_.empty()) {
      if (!read_some(limit)) {
        return std::nullopt;
      }
    }
    char c = got_[0];
    got_.erase(0, 1);
    return c;
  }
  // The data of the next packet ("$data#cs"), acknowledged unless in no-ack mode.
  std::optional<std::string> packet(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    for (;;) {
      size_t start = got_.find('$');
      size_t end = start == std::string::npos ? std::string::npos : got_.find('#', start);
      if (end != std::string::npos && got_.size() >= end + 3) {
        std::string data = got_.substr(start + 1, end - start - 1);
        got_.erase(0, end + 3);
        if (!no_ack_) {
          send_raw("+");
        }
        return data;
      }
      if (!read_some(limit)) {
        return std::nullopt;
      }
    }
  }
  // Sends a packet and returns the reply's data (after the server's '+', unless in no-ack mode).
  std::optional<std::string> request(const std::string &data) {
    send_raw(frame(data));
    if (!no_ack_ && ack() != '+') {
      return std::nullopt;
    }
    return packet();
  }
  void set_no_ack() { no_ack_ = true; }
  // Whether the server closed the connection within `limit`.
  bool closed_by_server(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!closed_ && std::chrono::steady_clock::now() < end) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      read_some(std::max(left, std::chrono::milliseconds(0))); // (a negative wait would be endless)
    }
    return closed_;
  }
  // Bytes received and not yet taken.
  const std::string &pending() const { return got_; }

private:
  int fd_ = -1;
  std::string got_;
  bool no_ack_ = false;
  bool closed_ = false;
};

// "monitor CMD" as hex for qRcmd, and the text of an 'O' packet.
inline std::string hex(const std::string &s) {
  std::string h;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    h += b;
  }
  return h;
}
inline std::string unhex(const std::string &h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    s += char(std::stoi(h.substr(i, 2), nullptr, 16));
  }
  return s;
}

} // namespace rsp_client
