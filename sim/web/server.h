// The web view's HTTP server: the page and its assets, a stream of server-sent events with the
// board's state, and the requests that press buttons, type on the console and steer the run.
//
// It runs on threads of its own and never touches the board: it reads what the run published in
// the feed and hands what clients ask for to the run through the command queue. It reads requests
// itself (web/http.h), so that every bound holds from the first byte: the connections it serves at
// once, the size of a request's head and body, the time a request may take to come and an answer
// to be taken. A client that is slow, stalls or goes away costs only its own connection, for a
// bounded time; a bad request gets a 4xx answer and changes nothing; stop() ends every connection
// without waiting for its client.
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
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "web/commands.h"
#include "web/feed.h"
#include "web/http.h"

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

// What the server sends back for one request.
struct Reply {
  int status = 200;
  std::string type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> fields; // more header fields
};

class Server {
public:
  // Largest request body taken; a larger one is answered 413.
  static constexpr size_t kMaxBody = 4096;
  // Largest body of a restore, which carries a snapshot's file (about 250 bytes and 55 for each
  // input the run received: some 19000 inputs).
  static constexpr size_t kMaxSnapshotBody = size_t(1) << 20;
  // Longest text one console request may type.
  static constexpr size_t kMaxText = 256;
  // Event streams at once; one more is answered 503.
  static constexpr int kMaxStreams = 16;
  // Connections served at once, event streams among them. One more takes the place of the
  // connection that has waited longest for its request (which is answered 503, or closed if it has
  // sent nothing); when every one is busy, the new one is answered 503.
  static constexpr int kMaxConnections = 32;
  // Threads at once, those of connections that made room and are ending among them; a connection
  // beyond waits a moment for one to end, then is answered 503 at once.
  static constexpr int kMaxThreads = 4 * kMaxConnections;
  // A request's head and body must come within this of its first byte (408 beyond).
  static constexpr auto kRequestTime = std::chrono::seconds(10);
  // A connection that starts no request within this after the last answer is closed.
  static constexpr auto kIdleTime = std::chrono::seconds(5);
  // A client must take each answer, and each update of its event stream, within this.
  static constexpr auto kWriteTime = std::chrono::seconds(5);
  // What a 503 for a busy server or for one stream too many asks the client to wait.
  static constexpr int kRetryAfterSeconds = 2;
  static constexpr int kStreamRetryAfterSeconds = 10;

  Server(Feed &feed, CommandQueue &commands);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Listens on `address` only and serves from its own threads. Returns false with `error` set.
  bool start(const Address &address, std::string &error);
  // Where the page is: "http://127.0.0.1:8080/".
  std::string url() const { return url_; }
  // Ends every connection and stops serving, without waiting for any client (the destructor
  // calls it).
  void stop();

  // The answer to one request that is not an event stream (for the connections' threads, and for
  // tests of the routes without a socket).
  Reply answer(const http::Request &req);

private:
  struct Connection;

  void accept_loop();
  void serve(Connection &c);
  // Sends the answer to a request the server reads no more of, then reads and drops what the
  // client still sends for a moment (until a new connection needs the place), so that the client
  // gets the answer rather than a reset of the connection.
  void send_last(Connection &c, const std::string &bytes);
  // Whether a newer connection took the place of `c`.
  bool evicted(const Connection &c);
  // Marks `c` as busy with a request it has read, unless a newer connection took its place.
  bool busy_with_request(Connection &c);
  // The event stream of one client, until it goes or the server stops.
  void stream(Connection &c, bool head_only);
  // The checks every request passes before it is routed: the Host it names, and for a POST its
  // Origin and Content-Type. Returns false with the answer in `reply`.
  bool admitted(const http::Request &req, Reply &reply) const;
  Reply route(const http::Request &req);
  std::optional<SnapshotSlot::Result> ask_run(SnapshotSlot &slot, Command c, Reply &reply);

  Feed &feed_;
  CommandQueue &commands_;
  std::string url_;
  std::vector<std::string> hosts_; // the names the Host header may give, lower case
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1}; // a pipe that ends the accepting thread's wait
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> streams_{0};
  std::mutex mutex_; // guards connections_ and each connection's place in the bound
  std::list<std::unique_ptr<Connection>> connections_;
  std::condition_variable done_cv_; // a connection's thread has ended
};

} // namespace vboard::web
