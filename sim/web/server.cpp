#include "web/server.h"

#include "machine/analog_setting.h"

#include "web/assets.h"

#include "base/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <system_error>

namespace vboard::web {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using http::Request;

// How long an event stream waits for an update before it sends a comment, which also finds out
// that a client has gone.
constexpr auto kStreamIdle = 1000ms;
// How long a snapshot request waits for the run to take it (and make it again to check it).
constexpr auto kSnapshotWait = 20000ms;
// After refusing a request, how long the server still reads (and drops) what the client sends, so
// that the client gets the answer rather than a reset of the connection.
constexpr auto kLinger = 1000ms;
// How long a new connection waits for a thread when there are kMaxThreads.
constexpr auto kThreadWait = 500ms;

const char *const kGetPaths[] = {"/events", "/api/state"};
const char *const kPostPaths[] = {"/api/button", "/api/console", "/api/run",
                                  "/api/reset",  "/api/analog",  "/api/snapshot", "/api/restore"};

template <size_t N> bool listed(const std::string &path, const char *const (&paths)[N]) {
  for (const char *p : paths) {
    if (path == p) {
      return true;
    }
  }
  return false;
}
bool is_get_path(const std::string &path) { return listed(path, kGetPaths) || find_asset(path) != nullptr; }
bool is_post_path(const std::string &path) { return listed(path, kPostPaths); }

std::string_view media_type(std::string_view path) {
  if (path.ends_with(".js")) {
    return "text/javascript; charset=utf-8";
  }
  if (path.ends_with(".css")) {
    return "text/css; charset=utf-8";
  }
  if (path.ends_with(".svg")) {
    return "image/svg+xml";
  }
  if (path.ends_with(".png")) {
    return "image/png";
  }
  return "text/html; charset=utf-8";
}

Reply answer_json(int status, const json &body) {
  // (Text from a request, such as a path, may be no UTF-8: it is replaced, not thrown about.)
  return Reply{status, "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace), {}};
}
Reply refusal(int status, const std::string &why) { return answer_json(status, {{"error", why}}); }
// A path that is there, asked with the wrong method.
Reply wrong_method(const char *allow) {
  Reply r = refusal(405, std::string("use ") + allow);
  r.fields.emplace_back("Allow", allow);
  return r;
}

// The request's body as a JSON object with only the keys in `allowed`; else the 400 in `reply`.
std::optional<json> body_object(const Request &req, Reply &reply, std::initializer_list<std::string_view> allowed) {
  json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    reply = refusal(400, "the body is not a JSON object");
    return std::nullopt;
  }
  for (const auto &[key, value] : body.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      reply = refusal(400, "no key '" + key + "' here");
      return std::nullopt;
    }
  }
  return body;
}

// The string at `key`, one of `names` (its index), else the 400 in `reply`. A missing key gives
// `fallback` when there is one.
std::optional<int> one_of(const json &body, const char *key, std::initializer_list<std::string_view> names,
                          Reply &reply, std::optional<int> fallback = {}) {
  auto it = body.find(key);
  if (it == body.end() && fallback) {
    return fallback;
  }
  if (it != body.end() && it->is_string()) {
    int i = 0;
    for (std::string_view n : names) {
      if (*it == n) {
        return i;
      }
      ++i;
    }
  }
  std::string list;
  for (std::string_view n : names) {
    list += (list.empty() ? "" : ", ") + std::string(n);
  }
  reply = refusal(400, std::string("'") + key + "' must be one of " + list);
  return std::nullopt;
}

// UTF-8 text as the console's 8-bit characters (code points up to 255); nullopt for other text.
std::optional<std::string> console_bytes(const std::string &utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += char(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
      out += char(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// One server-sent event: the state, and the console bytes and samples new to this client.
std::string event(const Feed::Update &u) {
  std::string e = "data: {\"state\":";
  e += *u.state;
  e += ",\"console\":";
  e += json_bytes(u.console);
  e += ",\"samples\":[";
  for (size_t i = 0; i < u.samples.size(); ++i) {
    e += i == 0 ? "" : ",";
    e += u.samples[i];
  }
  e += "]}\n\n";
  return e;
}

std::string lower(std::string s) {
  for (char &c : s) {
    c = char(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// The host of a Host header ("localhost:8080", "[::1]:8080"), without its port.
std::string host_name(const std::string &host) {
  size_t colon = host.rfind(':');
  if (colon == std::string::npos || (host.front() == '[' && host.back() == ']')) {
    return host;
  }
  return host.substr(0, colon);
}

// The status line and header fields of an answer, up to the blank line that ends them.
std::string head_of(const Reply &r, bool keep_alive, bool with_length = true) {
  std::string h = "HTTP/1.1 " + std::to_string(r.status) + " ";
  h += http::reason_phrase(r.status);
  h += "\r\nContent-Type: " + r.type;
  if (with_length) {
    h += "\r\nContent-Length: " + std::to_string(r.body.size());
  }
  for (const auto &[name, value] : r.fields) {
    h.append("\r\n").append(name).append(": ").append(value);
  }
  h += keep_alive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
  return h;
}

// The answer to a request that is not served now, the server being busy.
Reply busy() {
  Reply r = refusal(503, "the server is busy with " + std::to_string(Server::kMaxConnections) +
                             " connections; try again later");
  r.fields.emplace_back("Retry-After", std::to_string(Server::kRetryAfterSeconds));
  return r;
}

// Answers 503 on a connection that gets no thread, without reading its request (a client that has
// sent one may see a reset instead), and closes it.
void refuse_at_once(int fd) {
  std::string bytes = head_of(busy(), false) + busy().body;
  (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
  close(fd);
}

// Sends all of `bytes` before `deadline`; false if the client did not take them in time or has gone.
bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLOUT, 0};
    if (left <= 0 || poll(&p, 1, int(left)) <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0) {
      return false;
    }
  }
  return true;
}

} // namespace

// One client's connection, served by a thread of its own.
struct Server::Connection {
  int fd = -1;
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); // ends the thread's wait for its client
  ~Connection() {
    if (fd >= 0) {
      close(fd);
    }
    if (wake >= 0) {
      close(wake);
    }
  }
  void wake_up() const {
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  }
  std::thread thread;
  // Under the server's mutex: whether the connection waits for a request (and since when), whether
  // a newer one took its place, whether its thread is done.
  bool waiting = true;
  Clock::time_point since = Clock::now();
  bool evicted = false;
  bool done = false;
};

std::optional<Address> parse_address(std::string_view text, std::string &error) {
  Address a{"127.0.0.1", 0, {}};
  std::string_view port = text;
  if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) {
      error = "expected [HOST:]PORT, got '" + std::string(text) + "'";
      return std::nullopt;
    }
    a.host = host;
  }
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || a.port < 0 || a.port > 65535) {
    error = "'" + std::string(port) + "' is not a port number (0 to 65535)";
    return std::nullopt;
  }
  return a;
}

Server::Server(Feed &feed, CommandQueue &commands) : feed_(feed), commands_(commands) {}

Server::~Server() { stop(); }

bool Server::start(const Address &address, std::string &error) {
  bool v6 = address.host.find(':') != std::string::npos;
  const std::string option = "--web";
  Listener l = listen_on((v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port),
                         option, error);
  if (l.fd < 0) {
    error.erase(0, option.size() + 2); // the caller names the option
    return false;
  }
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(l.fd);
    error = "cannot make a pipe for the server's thread";
    return false;
  }
  listen_fd_ = l.fd;
  hosts_ = {"127.0.0.1", "localhost", "[::1]", lower(address.host)};
  if (v6) {
    hosts_.push_back("[" + lower(address.host) + "]");
  }
  for (const std::string &h : address.allowed_hosts) {
    hosts_.push_back(lower(h));
  }
  url_ = "http://" + (v6 ? "[" + address.host + "]" : address.host) + l.where.substr(l.where.rfind(':')) + "/";
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void Server::stop() {
  if (listen_fd_ < 0) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  done_cv_.notify_all();
  feed_.close();
  commands_.snapshot.close();
  commands_.restore.close();
  (void)!write(wake_[1], "x", 1);
  acceptor_.join();
  // Every connection is ended from here: a read or write it waits in returns at once, whatever
  // its client does, so that no client holds the end of the run.
  {
    std::lock_guard lock(mutex_);
    for (auto &c : connections_) {
      if (c->fd >= 0) {
        shutdown(c->fd, SHUT_RDWR);
      }
      c->wake_up();
    }
  }
  for (auto &c : connections_) {
    c->thread.join();
  }
  connections_.clear();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
  listen_fd_ = -1;
}

void Server::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) {
      return;
    }
    if (stopping_ || (p[1].revents & POLLIN) != 0) {
      return;
    }
    if ((p[0].revents & POLLIN) == 0) {
      continue;
    }
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(100ms); // out of descriptors: the clients that have one go first
      }
      continue;
    }
    std::unique_lock lock(mutex_);
    // With as many threads as there may be, the new connection waits a moment (in the listen
    // backlog, the others with it) for those of connections that made room to end.
    auto running = [&] {
      return std::count_if(connections_.begin(), connections_.end(), [](const auto &c) { return !c->done; });
    };
    done_cv_.wait_for(lock, kThreadWait, [&] { return stopping_ || running() < kMaxThreads; });
    // The threads that are done go, with their sockets.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    int live = 0;
    Connection *oldest = nullptr;
    for (auto &c : connections_) {
      if (c->evicted) {
        continue;
      }
      ++live;
      if (c->waiting && (oldest == nullptr || c->since < oldest->since)) {
        oldest = c.get();
      }
    }
    // Every connection is busy answering or streaming, or the threads of those that made room
    // have not ended yet: this one is told to come back.
    if (live >= kMaxConnections && (oldest == nullptr || connections_.size() >= size_t(kMaxThreads))) {
      refuse_at_once(fd);
      continue;
    }
    if (live >= kMaxConnections) {
      // The connection that waited longest for its request makes room; its thread wakes and
      // answers it.
      oldest->evicted = true;
      oldest->wake_up();
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    Connection &ref = *c;
    try {
      c->thread = std::thread([this, &ref] {
        serve(ref);
        std::lock_guard done_lock(mutex_);
        close(ref.fd);
        ref.fd = -1;
        ref.done = true;
        done_cv_.notify_all();
      });
    } catch (const std::system_error &) {
      c->fd = -1; // (no thread: the system has none to give)
      refuse_at_once(fd);
      continue;
    }
    connections_.push_back(std::move(c));
  }
}

void Server::serve(Connection &c) {
  http::RequestReader reader(kMaxBody, {{"/api/restore", kMaxSnapshotBody}});
  char buf[16384];
  for (;;) {
    // Wait for the next request: one that has not started within kIdleTime, or not come whole
    // within kRequestTime of its first byte, ends the connection.
    auto idle_until = Clock::now() + kIdleTime;
    std::optional<Clock::time_point> until;
    http::RequestReader::State state = reader.feed();
    if (reader.started()) {
      until = Clock::now() + kRequestTime;
    }
    while (state == http::RequestReader::State::kMore) {
      if (reader.wants_continue()) {
        reader.continue_sent();
        if (!send_all(c.fd, "HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + kWriteTime)) {
          return;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until.value_or(idle_until) - Clock::now());
      pollfd p[2] = {{c.fd, POLLIN, 0}, {c.wake, POLLIN, 0}};
      int ready = left.count() > 0 ? poll(p, 2, int(left.count())) : 0;
      if (stopping_) {
        return;
      }
      if (evicted(c)) {
        // A client whose request has begun (its bytes here, even if not read yet) is told why.
        char peek;
        if (reader.started() || recv(c.fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 1) {
          send_last(c, head_of(busy(), false) + busy().body);
        }
        return;
      }
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      if (ready == 0) {
        if (until) {
          Reply r = refusal(408, "the request did not come whole within " +
                                     std::to_string(kRequestTime.count()) + " s");
          send_last(c, head_of(r, false) + r.body);
        }
        return; // (an idle connection just closes)
      }
      ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        return; // the client has gone
      }
      if (n < 0) {
        continue;
      }
      if (!until) {
        until = Clock::now() + kRequestTime;
      }
      state = reader.feed(std::string_view(buf, size_t(n)));
    }
    if (!busy_with_request(c)) {
      send_last(c, head_of(busy(), false) + busy().body);
      return;
    }
    if (state == http::RequestReader::State::kRefused) {
      Reply r = refusal(reader.status(), reader.why());
      send_last(c, head_of(r, false) + r.body);
      return;
    }
    Request req = reader.take();
    bool head_only = req.method == "HEAD";
    if (head_only || req.method == "GET") {
      Reply refused;
      if (req.path == "/events" && admitted(req, refused)) {
        stream(c, head_only);
        return;
      }
    }
    Reply r = answer(req);
    bool keep = req.keep_alive && !stopping_;
    if (!send_all(c.fd, head_of(r, keep) + (head_only ? std::string() : r.body), Clock::now() + kWriteTime) ||
        !keep) {
      return;
    }
    std::lock_guard lock(mutex_);
    c.waiting = true;
    c.since = Clock::now();
  }
}

void Server::send_last(Connection &c, const std::string &bytes) {
  if (!send_all(c.fd, bytes, Clock::now() + kWriteTime)) {
    return;
  }
  shutdown(c.fd, SHUT_WR);
  {
    // Answered: the first to make room for a new connection.
    std::lock_guard lock(mutex_);
    c.waiting = true;
    c.since = Clock::time_point::min();
  }
  auto until = Clock::now() + kLinger;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p[2] = {{c.fd, POLLIN, 0}, {c.wake, POLLIN, 0}};
    if (left <= 0 || poll(p, 2, int(left)) <= 0 || (p[1].revents & POLLIN) != 0) {
      // What has come already is read, so that closing does not reset the connection at once.
      for (int i = 0; i < 4 && recv(c.fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
      }
      return;
    }
    ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      return;
    }
  }
}

bool Server::evicted(const Connection &c) {
  std::lock_guard lock(mutex_);
  return c.evicted;
}

bool Server::busy_with_request(Connection &c) {
  std::lock_guard lock(mutex_);
  c.waiting = c.evicted;
  return !c.evicted;
}

void Server::stream(Connection &c, bool head_only) {
  if (++streams_ > kMaxStreams) {
    --streams_;
    Reply r = refusal(503, "too many event streams (" + std::to_string(kMaxStreams) + " at once); try again later");
    r.fields.emplace_back("Retry-After", std::to_string(kStreamRetryAfterSeconds));
    send_all(c.fd, head_of(r, false) + r.body, Clock::now() + kWriteTime);
    return;
  }
  // The stream has no length: it ends when the connection does.
  Reply r{200, "text/event-stream", "", {{"Cache-Control", "no-store"}}};
  bool ok = send_all(c.fd, head_of(r, false, false) + (head_only ? "" : "retry: 1000\n\n"), Clock::now() + kWriteTime);
  Feed::Cursor cursor;
  while (ok && !head_only && !stopping_) {
    Feed::Update u;
    if (feed_.next(cursor, u, kStreamIdle)) {
      ok = send_all(c.fd, event(u), Clock::now() + kWriteTime);
    } else {
      ok = !feed_.closed() && send_all(c.fd, ": idle\n\n", Clock::now() + kWriteTime);
    }
  }
  --streams_;
}

bool Server::admitted(const Request &req, Reply &reply) const {
  // A page of another site may make the browser send requests here; what tells them apart:
  // - Host: a name that resolves to 127.0.0.1 by the other site's doing (DNS rebinding) still
  //   carries that name; only the names this server listens by are served.
  // - Origin: a browser names the page that sends a POST; only the page's own may steer the board.
  // - Content-Type: a page may POST text/plain or a form to anywhere without asking; JSON it may
  //   only send to its own origin (CORS preflight, which this server never grants).
  std::string host = lower(req.field("host"));
  if (host.empty() || std::find(hosts_.begin(), hosts_.end(), host_name(host)) == hosts_.end()) {
    reply = refusal(403, "the Host header does not name this server (see --web-allow-host)");
    return false;
  }
  if (req.method != "POST") {
    return true;
  }
  if (req.has("origin") && lower(req.field("origin")) != "http://" + host) {
    reply = refusal(403, "a request from another site's page");
    return false;
  }
  std::string type = lower(req.field("content-type"));
  if (type.substr(0, type.find(';')) != "application/json") {
    reply = refusal(403, "a POST takes a body of Content-Type application/json");
    return false;
  }
  return true;
}

Reply Server::answer(const Request &req) {
  if (stopping_) {
    return refusal(503, "the server is stopping");
  }
  Reply reply;
  if (!admitted(req, reply)) {
    return reply;
  }
  return route(req);
}

Reply Server::route(const Request &req) {
  auto queue = [this](Command c) {
    switch (commands_.push(std::move(c))) {
    case CommandQueue::Pushed::kQueued:
      return answer_json(202, json::object());
    case CommandQueue::Pushed::kFull:
      return refusal(503, "too many requests waiting for the run");
    case CommandQueue::Pushed::kTypingBacklog:
      break;
    }
    // The line carries 11,520 characters a second at 115200 baud: the text is refused whole and
    // may be sent again once what came before it has gone out.
    Reply r = refusal(503, "the console is still typing what came before (at most " +
                               std::to_string(CommandQueue::kTypingBacklog) +
                               " characters wait for the line); send it again later");
    r.fields.emplace_back("Retry-After", "1");
    return r;
  };
  const std::string &path = req.path;
  Reply reply;
  if (req.method == "GET" || req.method == "HEAD") {
    if (path == "/api/state") {
      return Reply{200, "application/json", *feed_.state(), {{"Cache-Control", "no-store"}}};
    }
    if (const Asset *a = find_asset(path)) {
      return Reply{200, std::string(media_type(a->path)), std::string(a->bytes), {}};
    }
    if (path == "/events") {
      return wrong_method("GET"); // (only a HEAD or GET that passed the checks streams)
    }
    return is_post_path(path) ? wrong_method("POST") : refusal(404, "nothing at " + path);
  }
  if (req.method != "POST") {
    // Other methods change nothing anywhere.
    if (is_get_path(path) || is_post_path(path)) {
      return wrong_method(is_post_path(path) ? "POST" : "GET");
    }
    return refusal(404, "nothing at " + path);
  }
  if (!is_post_path(path)) {
    return is_get_path(path) ? wrong_method("GET") : refusal(404, "nothing at " + path);
  }
  if (path == "/api/button") {
    auto body = body_object(req, reply, {"button", "action"});
    auto button = body ? one_of(*body, "button", {Buttons::kNames[0], Buttons::kNames[1]}, reply) : std::nullopt;
    auto action = button ? one_of(*body, "action", {"tap", "press", "release", "toggle"}, reply, 0) : std::nullopt;
    if (!action) {
      return reply;
    }
    Command c;
    c.kind = Command::Kind::kButton;
    c.button = Button(*button);
    c.action = ButtonAction(*action);
    return queue(std::move(c));
  }
  if (path == "/api/console") {
    auto body = body_object(req, reply, {"text"});
    if (!body) {
      return reply;
    }
    auto it = body->find("text");
    if (it == body->end() || !it->is_string() || it->get_ref<const std::string &>().empty()) {
      return refusal(400, "'text' must be a string of 1 to " + std::to_string(kMaxText) + " characters");
    }
    auto bytes = console_bytes(*it);
    if (!bytes) {
      return refusal(400, "the console sends 8-bit characters only (code points 0 to 255)");
    }
    if (bytes->size() > kMaxText) {
      return refusal(413, "at most " + std::to_string(kMaxText) + " characters at once");
    }
    Command c;
    c.kind = Command::Kind::kType;
    c.text = std::move(*bytes);
    return queue(std::move(c));
  }
  if (path == "/api/run") {
    auto body = body_object(req, reply, {"mode"});
    auto mode = body ? one_of(*body, "mode", {"pause", "realtime", "fast"}, reply) : std::nullopt;
    if (!mode) {
      return reply;
    }
    Command c;
    c.kind = Command::Kind::kMode;
    c.mode = RunMode(*mode);
    return queue(std::move(c));
  }
  if (path == "/api/reset") {
    if (!body_object(req, reply, {})) {
      return reply;
    }
    Command c;
    c.kind = Command::Kind::kReset;
    return queue(std::move(c));
  }
  if (path == "/api/analog") {
    // {"setting": "PE3=1.65"}: a voltage on an analog input, or "TEMP=40", as vboard --analog takes it.
    auto body = body_object(req, reply, {"setting"});
    if (!body) {
      return reply;
    }
    auto it = body->find("setting");
    if (it == body->end() || !it->is_string()) {
      return refusal(400, "'setting' must be a string such as \"PE3=1.65\"");
    }
    std::string wrong;
    auto a = parse_analog_setting(it->get_ref<const std::string &>(), wrong);
    if (!a) {
      return refusal(400, wrong);
    }
    Command c;
    c.kind = Command::Kind::kAnalog;
    c.text = a->name;
    c.value = a->value;
    return queue(std::move(c));
  }
  if (path == "/api/restore") {
    // {"snapshot": "<the file's text>"}: the run put back to a snapshot (made again and checked
    // before it takes the run's place; refused with 409 and the reason, the run left as it was).
    auto body = body_object(req, reply, {"snapshot"});
    if (!body) {
      return reply;
    }
    auto it = body->find("snapshot");
    if (it == body->end() || !it->is_string()) {
      return refusal(400, "'snapshot' must be the text of a snapshot file");
    }
    Command c;
    c.kind = Command::Kind::kRestore;
    c.text = it->get<std::string>();
    auto r = ask_run(commands_.restore, std::move(c), reply);
    return r ? answer_json(200, {{"restored", r->text}}) : reply;
  }
  // /api/snapshot: a snapshot of the run as it stands, as a file to keep (vboard --load FILE goes
  // on from it). The run takes it at its next look; the request waits for it.
  if (!body_object(req, reply, {})) {
    return reply;
  }
  Command c;
  c.kind = Command::Kind::kSnapshot;
  auto r = ask_run(commands_.snapshot, std::move(c), reply);
  if (!r) {
    return reply;
  }
  return Reply{200,
               "application/octet-stream",
               r->text,
               {{"Cache-Control", "no-store"}, {"Content-Disposition", "attachment; filename=\"vboard.snap\""}}};
}

// What the run does for a request that waits for it (a snapshot, a restore: each costs the run a
// re-run of its prefix), one at a time for each slot; nullopt with the refusal in `reply`.
std::optional<SnapshotSlot::Result> Server::ask_run(SnapshotSlot &slot, Command c, Reply &reply) {
  if (!slot.begin()) {
    reply = refusal(503, "the run is at one already; ask again once it is done");
    return std::nullopt;
  }
  uint64_t seen = slot.filled();
  if (commands_.push(std::move(c)) != CommandQueue::Pushed::kQueued) {
    slot.end();
    reply = refusal(503, "too many requests waiting for the run");
    return std::nullopt;
  }
  auto r = slot.wait_after(seen, kSnapshotWait);
  slot.end();
  if (!r) {
    reply = refusal(503, "the run did not answer in time");
    return std::nullopt;
  }
  if (!r->ok) {
    reply = refusal(409, r->text);
    return std::nullopt;
  }
  return r;
}

} // namespace vboard::web
