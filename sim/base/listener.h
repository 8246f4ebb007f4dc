// A listening TCP socket for vboard's servers (the console port, the debug port): an address as the
// user writes it ("PORT", "HOST:PORT", "[V6]:PORT"; 127.0.0.1 unless a host is given, port 0 picks
// a free one), bound non-blocking.
#pragma once

#include <string>

namespace vboard {

struct Listener {
  int fd = -1;       // the listening socket, non-blocking; -1 on failure
  std::string where; // the address it is bound to: "127.0.0.1:4000", "[::1]:4000"
};

// Listens on `address`. On failure, fd -1 and `error` says why, starting with `option` (the option
// the address came from, "--gdb").
Listener listen_on(const std::string &address, const std::string &option, std::string &error);

} // namespace vboard
