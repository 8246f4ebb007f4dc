/*
 * Turns an address typed by the user into a listening TCP socket, and sorts HTTP clients from
 * others by the first bytes they send. listen_on splits and checks the text, resolves the host,
 * binds, then reads the bound address back for the warning, which resolves the host a second time
 * to decide whether it is loopback. FirstBytes shares no state with the sockets: it gathers a
 * connection's opening bytes across calls until they settle the guess.
 */
#include "base/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vboard {

namespace {

// "127.0.0.1:3333" or "[::1]:3333" for a bound socket.
std::string bound_name(int fd) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // Asking the socket, not the user's text, gives the real port when port 0 let the system pick
  // one.
  getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len);
  char name[INET6_ADDRSTRLEN] = "?";
  if (bound.ss_family == AF_INET6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&bound);
    inet_ntop(AF_INET6, &a->sin6_addr, name, sizeof name);
    std::string where = "["; // (appended: GCC 12 at -O3 warns falsely about a prepended literal)
    where.append(name).append("]:").append(std::to_string(ntohs(a->sin6_port)));
    return where;
  }
  auto *a = reinterpret_cast<sockaddr_in *>(&bound);
  inet_ntop(AF_INET, &a->sin_addr, name, sizeof name);
  std::string where(name);
  where.append(":").append(std::to_string(ntohs(a->sin_port)));
  return where;
}

} // namespace

Listener listen_on(const std::string &address, const std::string &option, std::string &error) {
  std::string host = "127.0.0.1", port = address;
  // The last colon splits, so "[::1]:3333" gives host "[::1]" and port "3333"; the brackets then
  // come off because getaddrinfo takes the bare address.
  if (auto colon = address.rfind(':'); colon != std::string::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
  }
  char *end = nullptr;
  long number = std::strtol(port.c_str(), &end, 10);
  // An empty port needs its own test: strtol stops at once on the terminator, so *end alone would
  // pass it as 0.
  if (port.empty() || *end != '\0' || number < 0 || number > 65535 || host.empty()) {
    error = option + ": expected PORT or HOST:PORT (a port from 0 to 65535), got '" + address + "'";
    return {};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo *found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    error = option + ": cannot use the address '" + host + "': " + gai_strerror(rc);
    return {};
  }
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int yes = 1;
  if (fd >= 0) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  }
  // The message is built before close(), which could overwrite errno.
  if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
    error = option + ": cannot listen on " + host + ":" + port + ": " + std::strerror(errno);
    if (fd >= 0) {
      close(fd);
    }
    freeaddrinfo(found);
    return {};
  }
  freeaddrinfo(found);
  Listener l{fd, bound_name(fd)};
  warn_if_exposed(option, host, l.where);
  return l;
}

bool loopback_host(const std::string &host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
    return false;
  }
  // One address outside loopback is enough to make the answer false, and so is a failed lookup, so
  // in doubt the warning is printed.
  bool loopback = found != nullptr;
  for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto *in = reinterpret_cast<sockaddr_in *>(a->ai_addr);
      loopback = loopback && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (a->ai_family == AF_INET6) {
      auto *in6 = reinterpret_cast<sockaddr_in6 *>(a->ai_addr);
      loopback = loopback && IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    } else {
      loopback = false;
    }
  }
  freeaddrinfo(found);
  return loopback;
}

void warn_if_exposed(const std::string &option, const std::string &host, const std::string &where) {
  if (!loopback_host(host)) {
    std::fprintf(stderr,
                 "vboard: warning: %s listens on %s, beyond this machine: anyone who can reach it may "
                 "drive the board\n",
                 option.c_str(), where.c_str());
  }
}

HttpGuess FirstBytes::feed(std::string_view bytes) {
  // A request line starts with a method and a space; the methods a browser or a script sends.
  static constexpr std::string_view kMethods[] = {"GET ",     "POST ",  "PUT ",     "HEAD ", "DELETE ",
                                                  "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
  constexpr size_t kLongest = 8;
  if (guess_ != HttpGuess::kMaybe) {
    return guess_;
  }
  // Keeps at most 8 bytes, the length of "OPTIONS "; after "GE", up to 6 more are taken.
  seen_.append(bytes.substr(0, kLongest - std::min(kLongest, seen_.size())));
  bool prefix = false;
  for (std::string_view m : kMethods) {
    if (seen_.starts_with(m)) {
      return guess_ = HttpGuess::kYes;
    }
    // "GE" could still become "GET ", so the guess stays open. With 8 bytes held it cannot: a
    // method that starts with them equals them and has matched above.
    prefix = prefix || m.starts_with(seen_);
  }
  if (!prefix) {
    guess_ = HttpGuess::kNo;
    seen_.clear();
  }
  return guess_;
}

} // namespace vboard
