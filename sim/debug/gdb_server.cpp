#include "debug/gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vboard::debug {

namespace {

std::string errno_text() { return std::strerror(errno); }

// "127.0.0.1:3333" or "[::1]:3333" for a bound socket.
std::string bound_name(int fd) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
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
  return std::string(name) + ":" + std::to_string(ntohs(a->sin_port));
}

} // namespace

std::unique_ptr<GdbServer> GdbServer::open(const std::string &address, std::string &error) {
  std::string host = "127.0.0.1", port = address;
  if (auto colon = address.rfind(':'); colon != std::string::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
  }
  char *end = nullptr;
  long number = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || number < 0 || number > 65535 || host.empty()) {
    error = "--gdb: expected PORT or HOST:PORT (a port from 0 to 65535), got '" + address + "'";
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo *found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    error = "--gdb: cannot use the address '" + host + "': " + gai_strerror(rc);
    return nullptr;
  }
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int yes = 1;
  if (fd >= 0) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  }
  if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 4) != 0) {
    error = "--gdb: cannot listen on " + host + ":" + port + ": " + errno_text();
    if (fd >= 0) {
      close(fd);
    }
    freeaddrinfo(found);
    return nullptr;
  }
  freeaddrinfo(found);
  return std::unique_ptr<GdbServer>(new GdbServer(fd, bound_name(fd)));
}

GdbServer::~GdbServer() {
  hang_up();
  close(listener_);
}

std::vector<GdbServer::Event> GdbServer::poll(std::chrono::milliseconds wait) {
  std::vector<Event> events;
  if (lost_) {
    lost_ = false;
    events.push_back({Event::Kind::kGone, {}});
  }
  pollfd fds[2] = {{listener_, POLLIN, 0}, {client_, short(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0}};
  int n = ::poll(fds, client_ >= 0 ? 2 : 1, int(wait.count()));
  if (n <= 0) {
    return events;
  }
  // The client first: one that has just gone makes room for one that knocks now.
  if (client_ >= 0 && fds[1].revents != 0) {
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      read_client(events);
    }
    if (client_ >= 0) {
      flush();
    }
  }
  if (fds[0].revents & POLLIN) {
    accept_clients(events);
  }
  return events;
}

void GdbServer::accept_clients(std::vector<Event> &events) {
  for (;;) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      return;
    }
    if (client_ >= 0) {
      // One debugger at a time: the second one is refused (closed at once).
      std::fprintf(stderr, "vboard: gdb: a debugger is attached already; another one was refused\n");
      close(fd);
      continue;
    }
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes); // replies go out at once
    client_ = fd;
    events.push_back({Event::Kind::kConnected, {}});
  }
}

void GdbServer::read_client(std::vector<Event> &events) {
  std::vector<Inbound> in;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(client_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      gone(events);
      return;
    }
    if (n < 0) {
      break;
    }
    reader_.feed(std::string_view(buf, size_t(n)), in);
  }
  for (Inbound &i : in) {
    switch (i.kind) {
    case Inbound::Kind::kPacket:
      if (!no_ack_) {
        write_out("+");
      }
      events.push_back({Event::Kind::kPacket, std::move(i.data)});
      break;
    case Inbound::Kind::kOversized:
      if (!no_ack_) {
        write_out("+");
      }
      events.push_back({Event::Kind::kOversized, {}});
      break;
    case Inbound::Kind::kBadChecksum:
      if (!no_ack_) {
        write_out("-"); // send it again
      }
      break;
    case Inbound::Kind::kNak:
      if (!no_ack_ && !last_sent_.empty()) {
        write_out(last_sent_);
      }
      break;
    case Inbound::Kind::kAck:
      break;
    case Inbound::Kind::kInterrupt:
      events.push_back({Event::Kind::kInterrupt, {}});
      break;
    }
    if (client_ < 0) {
      return; // the client was let go while answering
    }
  }
}

void GdbServer::send(std::string_view data) {
  if (client_ < 0) {
    return;
  }
  last_sent_ = frame(data);
  write_out(last_sent_);
}

void GdbServer::write_out(std::string_view bytes) {
  out_.append(bytes);
  flush();
  if (client_ >= 0 && out_.size() > kMaxOutput) {
    std::fprintf(stderr, "vboard: gdb: the debugger takes no more replies; let go\n");
    hang_up();
    lost_ = true;
  }
}

void GdbServer::flush() {
  while (!out_.empty() && client_ >= 0) {
    ssize_t w = ::send(client_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (w <= 0) {
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        hang_up();
        lost_ = true;
      }
      return;
    }
    out_.erase(0, size_t(w));
  }
}

void GdbServer::gone(std::vector<Event> &events) {
  hang_up();
  events.push_back({Event::Kind::kGone, {}});
}

void GdbServer::hang_up() {
  if (client_ >= 0) {
    close(client_);
  }
  client_ = -1;
  reader_.reset();
  no_ack_ = false;
  last_sent_.clear();
  out_.clear();
}

} // namespace vboard::debug
