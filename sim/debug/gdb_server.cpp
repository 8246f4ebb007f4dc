/*
 * Carries framed packets between one TCP client and the caller without blocking on its reads and
 * writes. The caller loops on poll(), which takes in bytes, has reader_ cut them into packets,
 * acknowledges those and returns events; send() frames an answer and puts it in out_, which
 * flush() empties as far as the socket takes it. A client lost while writing is only marked in
 * lost_, since no event list is at hand there, and the next poll() reports it.
 */
#include "debug/gdb_server.h"

#include "base/listener.h"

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

std::unique_ptr<GdbServer> GdbServer::open(const std::string &address, std::string &error) {
  Listener l = listen_on(address, "--gdb", error);
  if (l.fd < 0) {
    return nullptr;
  }
  return std::unique_ptr<GdbServer>(new GdbServer(l.fd, l.where));
}

// hang_up() touches only the client, so the listener has to be closed here as well.
GdbServer::~GdbServer() {
  hang_up();
  close(listener_);
}

std::vector<GdbServer::Event> GdbServer::poll(std::chrono::milliseconds wait) {
  std::vector<Event> events;
  // Reported ahead of the socket events, so that the caller sees the old client's kGone before the
  // kConnected of a new one.
  if (lost_) {
    lost_ = false;
    events.push_back({Event::Kind::kGone, {}});
  }
  // POLLOUT is asked for only while output waits: a socket with room is writable nearly always,
  // and poll would then return at once instead of waiting.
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
    // read_client() may have let the client go, so this is asked again.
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
    first_ = FirstBytes{};
    events.push_back({Event::Kind::kConnected, {}});
  }
}

void GdbServer::read_client(std::vector<Event> &events) {
  // At most kReadPerPoll bytes a look: what a client sends beyond it waits in the socket (and
  // then in the client), so that nothing here grows with what it sends.
  std::vector<Inbound> in;
  char buf[kReadPerPoll];
  ssize_t n = recv(client_, buf, sizeof buf, 0);
  // Zero means the peer closed its end; the errno values excepted here only mean there is nothing
  // to read now, and the client stays.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    gone(events);
    return;
  }
  if (n > 0) {
    reader_.feed(std::string_view(buf, size_t(n)), in);
  }
  if (reader_.noise() > kMaxNoise) {
    std::fprintf(stderr,
                 "vboard: gdb: the client sent %zu bytes without a good packet (no debugger talks like "
                 "that); let go\n",
                 reader_.noise());
    gone(events);
    return;
  }
  // Checked before the packets become events, so that a packet hidden in the body of a request,
  // read in the same look, never reaches the caller.
  if (n > 0 && first_.watching()) {
    if (first_.feed(std::string_view(buf, size_t(n))) == HttpGuess::kYes) {
      std::fprintf(stderr, "vboard: gdb: a client sent an HTTP request (a web page?) to the debug port; "
                           "closed\n");
      gone(events);
      return;
    }
  }
  for (Inbound &i : in) {
    switch (i.kind) {
    case Inbound::Kind::kPacket:
      // The acknowledgement is queued before the caller sees the packet, so it precedes the reply.
      // A set_no_ack() made on handling the event comes too late to suppress it.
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
    // A write_out() above can hang up. The packets left in `in` are then dropped, while events
    // already collected still go to the caller.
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
  // Measured after flush(), so only what the socket would not take counts towards the limit.
  if (client_ >= 0 && out_.size() > kMaxOutput) {
    std::fprintf(stderr, "vboard: gdb: the debugger takes no more replies; let go\n");
    hang_up();
    lost_ = true;
  }
}

void GdbServer::flush() {
  while (!out_.empty() && client_ >= 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would by default end the process.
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

// Also clears what belonged to the connection, so the next client starts with acknowledgements on
// and no leftover bytes. Harmless without a client; lost_ stays as it is.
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
