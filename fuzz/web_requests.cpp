// Fuzz target: the web view's HTTP server on any request bytes, sent over a real connection to a
// server listening on the loopback address. Whatever comes, the server answers with a status (or
// closes), and a request it refuses (4xx, 5xx) hands nothing to the run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "web/commands.h"
#include "web/feed.h"
#include "web/server.h"

namespace {

using namespace vboard::web;

struct Served {
  Feed feed;
  CommandQueue commands;
  Server server{feed, commands};
  int port = 0;
  Served() {
    std::string error;
    if (!server.start(Address{"127.0.0.1", 0, {}}, error)) {
      std::abort();
    }
    port = std::stoi(server.url().substr(server.url().rfind(':') + 1));
  }
};

Served &served() {
  static Served s;
  return s;
}

// Reads the answer until the server closes, an event stream begins, or a second passes.
std::string answer(int fd) {
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) {
      return got;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      return got;
    }
    got.append(buf, size_t(n));
    if (got.find("text/event-stream") != std::string::npos) {
      return got;
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Served &s = served();
  s.commands.take();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(s.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Closed with a reset, so that thousands of connections a second leave no ports waiting.
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd); // the machine's ports, not the server: no finding
    return 0;
  }
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = write(fd, data + sent, size - sent);
    if (n <= 0) {
      break;
    }
    sent += size_t(n);
  }
  shutdown(fd, SHUT_WR); // the request is all there is
  std::string reply = answer(fd);
  close(fd);
  // One answer: one request (several in a row on the connection may each have their own fate).
  size_t answers = 0;
  for (size_t at = reply.find("HTTP/1.1 "); at != std::string::npos; at = reply.find("HTTP/1.1 ", at + 1)) {
    ++answers;
  }
  if (answers == 1 && reply.starts_with("HTTP/1.1 ")) {
    int status = std::atoi(reply.c_str() + 9);
    if (status < 100 || status > 599) {
      std::abort();
    }
    if (status >= 400 && !s.commands.take().empty()) {
      std::abort(); // refused, yet something reached the run
    }
  }
  return 0;
}
