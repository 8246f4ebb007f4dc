// The debug port: a TCP listener for GDB's remote protocol with one client at a time. It frames
// and acknowledges packets (NAK for a bad checksum, nothing at all once no-ack mode is on), sends
// a packet again when the client asks for it, refuses a second client while one is attached, and
// notices a client that went away. It never blocks the run: reads and writes do not wait, and a
// client that takes no more output is let go once kMaxOutput bytes wait for it. What it holds of
// the client's input stays within bounds whatever the client sends: a look reads at most
// kReadPerPoll bytes, a packet is kept up to kPacketSize, and a client that sends kMaxNoise bytes
// without a good packet (acknowledgements, noise, a packet that never ends) is let go, as is one
// whose first bytes are an HTTP request (a web page that a browser sends here).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/listener.h"
#include "debug/packet_reader.h"

namespace vboard::debug {

class GdbServer {
public:
  // Packets GDB may send (PacketSize, told in qSupported); longer ones are refused.
  static constexpr size_t kPacketSize = 0x4000;
  static constexpr size_t kMaxOutput = 1 << 20;
  // What the port reads from the client at one look, and how many bytes without a good packet in
  // them make a flood (the client is let go).
  static constexpr size_t kReadPerPoll = 0x4000;
  static constexpr size_t kMaxNoise = 4 * kPacketSize;

  // Listens on "PORT" or "HOST:PORT" (127.0.0.1 unless a host is given; port 0 picks a free one).
  // Returns null with a one-line `error` when it cannot.
  static std::unique_ptr<GdbServer> open(const std::string &address, std::string &error);
  ~GdbServer();
  GdbServer(const GdbServer &) = delete;
  GdbServer &operator=(const GdbServer &) = delete;

  // Where the listener is, as "127.0.0.1:3333".
  const std::string &where() const { return where_; }

  struct Event {
    enum class Kind {
      kConnected, // a client attached
      kPacket,    // a packet from it: `data` (acknowledged already)
      kOversized, // a packet too long to take (acknowledged; it wants an error reply)
      kInterrupt, // the interrupt byte
      kGone,      // it went away (also in the middle of a packet)
    };
    Kind kind;
    std::string data;
  };
  // What happened on the port, waiting up to `wait` for the first thing (0: not at all).
  std::vector<Event> poll(std::chrono::milliseconds wait);
  // Sends one packet with `data` to the client, if there is one.
  void send(std::string_view data);
  // Acknowledgements off from here on (QStartNoAckMode; the reply to it is still acknowledged).
  void set_no_ack() { no_ack_ = true; }
  bool attached() const { return client_ >= 0; }
  // Lets the client go (after a kill), without a kGone.
  void hang_up();

private:
  GdbServer(int listener, std::string where) : listener_(listener), where_(std::move(where)) {}
  void accept_clients(std::vector<Event> &events);
  void read_client(std::vector<Event> &events);
  void write_out(std::string_view bytes);
  void flush();
  void gone(std::vector<Event> &events);

  int listener_;
  std::string where_;
  int client_ = -1;
  PacketReader reader_{kPacketSize};
  FirstBytes first_; // an HTTP request is turned away
  bool no_ack_ = false;
  std::string last_sent_; // for a NAK
  std::string out_;       // what the client has not taken yet
  bool lost_ = false;     // the client was let go on a write: kGone at the next poll
};

} // namespace vboard::debug
