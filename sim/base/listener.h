// A listening TCP socket for vboard's servers (the console port, the debug port): an address as the
// user writes it ("PORT", "HOST:PORT", "[V6]:PORT"; 127.0.0.1 unless a host is given, port 0 picks
// a free one), bound non-blocking.
#pragma once

#include <string>
#include <string_view>

namespace vboard {

struct Listener {
  int fd = -1;       // the listening socket, non-blocking; -1 on failure
  std::string where; // the address it is bound to: "127.0.0.1:4000", "[::1]:4000"
};

// Listens on `address`, with a backlog that lets a burst of clients be accepted and told they are
// refused. On failure, fd -1 and `error` says why, starting with `option` (the option the address
// came from, "--gdb"). A listener on an address other than loopback gets a warning on stderr.
Listener listen_on(const std::string &address, const std::string &option, std::string &error);

// Whether every address that `host` names is a loopback one (127.0.0.0/8, ::1).
bool loopback_host(const std::string &host);
// The one-line warning for a server that listens beyond this machine, unless `host` is loopback.
void warn_if_exposed(const std::string &option, const std::string &host, const std::string &where);

// Whether the first bytes of a connection start an HTTP request line ("GET /", "POST /", ...): a
// browser's request to a port that speaks another protocol, which a web page can send to any local
// port; the servers close such a connection rather than take its body as typed text or packets.
enum class HttpGuess { kNo, kMaybe, kYes };
class FirstBytes {
public:
  // Takes the connection's bytes until the guess is made; kMaybe while they could still be one.
  HttpGuess feed(std::string_view bytes);
  bool watching() const { return guess_ == HttpGuess::kMaybe; }

private:
  std::string seen_;
  HttpGuess guess_ = HttpGuess::kMaybe;
};

} // namespace vboard
