// The web view's HTTP server: the page and its assets, a stream of server-sent events with the
// board's state, and the requests that press buttons, type on the console and steer the run.
//
// It runs on threads of its own and never touches the board: it reads what the run published in
// the feed and hands what clients ask for to the run through the command queue. A client that is
// slow, stalls or goes away costs only its own connection; a bad request gets a 4xx answer and
// changes nothing.
//
//   GET  /, /app.js, /style.css   the page
//   GET  /events                  server-sent events: one "data:" JSON object per update
//   GET  /api/state               the latest state, as JSON
//   POST /api/button              {"button": "left"|"right", "action": "tap"|"press"|"release"|"toggle"}
//   POST /api/console             {"text": "..."}: typed on the console's receive line
//   POST /api/run                 {"mode": "pause"|"realtime"|"fast"}
//   POST /api/reset               power-on reset of the board and the processor
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "web/commands.h"
#include "web/feed.h"

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace vboard::web {

struct Address {
  std::string host; // as given, without brackets
  int port = 0;     // 0: any free port
  // Names besides 127.0.0.1, localhost, ::1 and `host` that requests may give in their Host header.
  std::vector<std::string> allowed_hosts;
};

// "[HOST:]PORT" (an IPv6 host in brackets): 127.0.0.1 unless a host is given. A refused text
// leaves in `error` what is wrong with it.
std::optional<Address> parse_address(std::string_view text, std::string &error);

class Server {
public:
  // Largest request body taken; a larger one is answered 413.
  static constexpr size_t kMaxBody = 4096;
  // Largest body of a restore, which carries a snapshot's file (about 250 bytes and 55 for each
  // input the run received: some 19000 inputs).
  static constexpr size_t kMaxSnapshotBody = size_t(1) << 20;
  // Longest text one console request may type.
  static constexpr size_t kMaxText = 256;
  // Event streams at once; one more is answered 503 (each holds one of the server's threads).
  static constexpr int kMaxStreams = 16;
  // Header fields one request may have; more are answered 431.
  static constexpr size_t kMaxHeaders = 64;

  Server(Feed &feed, CommandQueue &commands);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Listens on `address` only and serves from its own threads. Returns false with `error` set.
  bool start(const Address &address, std::string &error);
  // Where the page is: "http://127.0.0.1:8080/".
  std::string url() const { return url_; }
  // Ends every stream and stops serving (the destructor calls it).
  void stop();

private:
  void routes();
  // The checks every request passes before it is routed: the Host it names, and for a POST its
  // Origin and Content-Type. Returns false with the answer in `res`.
  bool admitted(const httplib::Request &req, httplib::Response &res) const;

  Feed &feed_;
  CommandQueue &commands_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  std::string url_;
  std::atomic<int> streams_{0};
  std::vector<std::string> hosts_;               // the names the Host header may give, lower case
  std::shared_ptr<std::atomic<bool>> listening_; // until the server's thread is done
  std::shared_ptr<std::atomic<bool>> serving_ = std::make_shared<std::atomic<bool>>(true);
};

} // namespace vboard::web
