// The console's far end on a real terminal: a pseudo-terminal or a TCP port, the way a USB serial
// port is on the board, so that picocom, screen, minicom or telnet can attach to it.
//
// Input: what the client types is read only while the console's line has room in vboard's queue
// (kInputQueue characters ahead of the line at 115200 baud); beyond that vboard stops reading and
// the operating system's flow control holds the rest (the pseudo-terminal's buffer, the TCP window),
// so nothing is lost or repeated, and a client that writes faster than the line simply waits.
// Output: what the console decodes from the transmit line goes to the client byte for byte through a
// buffer of kOutputBuffer bytes, which also keeps what comes while no client is attached (so a
// client that attaches after the start still sees the greeting); a client that is slow or gone
// never stalls the run: beyond the buffer bytes are dropped and counted, and the count is said at
// the end of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "board/console.h"
#include "machine/rig.h"

namespace vboard::cli {

class ConsolePort {
public:
  static constexpr size_t kInputQueue = 256;
  static constexpr size_t kOutputBuffer = size_t(64) * 1024;

  // `choice`: "pty", "pty:LINK" (a symbolic link to the device at LINK), "tcp:PORT" or
  // "tcp:HOST:PORT" (127.0.0.1 unless a host is given; port 0 picks a free one). Returns null with
  // `error` set when it cannot be opened.
  static std::unique_ptr<ConsolePort> open(const std::string &choice, std::string &error);
  virtual ~ConsolePort();

  // Where a client attaches, for the user ("/dev/pts/5 (link build/console)", "127.0.0.1:4000").
  virtual std::string where() const = 0;
  // Moves what the client typed onto the console's line and sends what is buffered; accepts and
  // refuses clients. Called often from the run; never blocks.
  void poll(Rig &rig);
  // A byte the console decoded from the chip's transmit line.
  void output(uint8_t byte);
  // Bytes dropped because the client could not take them, so far.
  uint64_t dropped() const { return dropped_; }

protected:
  // The client's side, once there is one: -1 if none.
  virtual int client() = 0;
  // The client has gone (end of file or an error on its descriptor).
  virtual void client_gone() = 0;
  // Bytes read from the client, before they are typed (a TCP port takes telnet's commands out);
  // nullopt to let the client go.
  virtual std::optional<std::string> filter_input(const std::string &bytes) { return bytes; }
  // Writes to the client as write(2) does (a socket: without SIGPIPE when the client has gone).
  virtual ssize_t write_client(int fd, const char *bytes, size_t n);
  // Whether the client is there to read and write now (a pseudo-terminal has one only while
  // somebody holds its device open).
  virtual bool attached() { return true; }

private:
  void flush_output(int fd);

  std::deque<uint8_t> out_;
  uint64_t dropped_ = 0;
};

// Telnet's in-band commands (IAC sequences: option negotiation, subnegotiation, IAC IAC for a data
// byte 0xFF) taken out of a byte stream that may split them anywhere, and telnet's end of line
// CR NUL made a CR (a terminal's Enter on the board's serial line).
class TelnetFilter {
public:
  // What the server says when a client connects: it will echo and suppress go-ahead, which puts a
  // telnet client in character mode without its own echo (the firmware echoes what it is typed).
  static constexpr char kGreeting[] = "\xff\xfb\x01\xff\xfb\x03";

  std::string feed(const std::string &bytes);

private:
  enum class State { kData, kCr, kIac, kOption, kSub, kSubIac } state_ = State::kData;
};

} // namespace vboard::cli
