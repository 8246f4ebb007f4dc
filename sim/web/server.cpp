#include "web/server.h"

#include "machine/analog_setting.h"

#include "web/assets.h"

#include "base/listener.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>

namespace vboard::web {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Threads that serve connections: the event streams hold one each, the rest answer requests.
constexpr size_t kThreads = Server::kMaxStreams + 8;
// How long an event stream waits for an update before it sends a comment, which also finds out
// that a client has gone.
constexpr auto kStreamIdle = 1000ms;
// How long a snapshot request waits for the run to take it (and make it again to check it).
constexpr auto kSnapshotWait = 20000ms;
// A client that neither sends its request nor takes its answer within this is dropped.
constexpr time_t kTimeoutSeconds = 2;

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

// What the library itself answers with a bare status.
std::string reason(int status) {
  switch (status) {
  case 400:
    return "bad request";
  case 413:
    return "the body is too large";
  case 414:
    return "the address is too long";
  case 431:
    return "the request's header fields are too large";
  default:
    return "refused";
  }
}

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

void answer(httplib::Response &res, int status, const json &body) {
  res.status = status;
  // (Text from a request, such as a path, may be no UTF-8: it is replaced, not thrown about.)
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}
void refuse(httplib::Response &res, int status, const std::string &why) {
  answer(res, status, {{"error", why}});
}
// A path that is there, asked with the wrong method.
void wrong_method(httplib::Response &res, const char *allow) {
  res.set_header("Allow", allow);
  refuse(res, 405, std::string("use ") + allow);
}

// The request's body as a JSON object with only the keys in `allowed`, of at most `limit` bytes;
// else answers 400 (413 for a larger body) and returns nullopt.
std::optional<json> body_object(const httplib::Request &req, httplib::Response &res,
                                std::initializer_list<std::string_view> allowed,
                                size_t limit = Server::kMaxBody) {
  if (req.body.size() > limit) {
    refuse(res, 413, reason(413));
    return std::nullopt;
  }
  json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    refuse(res, 400, "the body is not a JSON object");
    return std::nullopt;
  }
  for (const auto &[key, value] : body.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      refuse(res, 400, "no key '" + key + "' here");
      return std::nullopt;
    }
  }
  return body;
}

// The string at `key`, one of `names` (its index), else answers 400. A missing key gives
// `fallback` when there is one.
std::optional<int> one_of(const json &body, const char *key, std::initializer_list<std::string_view> names,
                          httplib::Response &res, std::optional<int> fallback = {}) {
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
  refuse(res, 400, std::string("'") + key + "' must be one of " + list);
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

} // namespace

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
  http_ = std::make_unique<httplib::Server>();
  http_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // The bound of the largest body any route takes; each route holds its own to its bound.
  http_->set_payload_max_length(kMaxSnapshotBody);
  http_->set_read_timeout(kTimeoutSeconds, 0);
  http_->set_write_timeout(kTimeoutSeconds, 0);
  http_->set_keep_alive_timeout(kTimeoutSeconds);
  hosts_ = {"127.0.0.1", "localhost", "[::1]", lower(address.host)};
  if (address.host.find(':') != std::string::npos) {
    hosts_.push_back("[" + lower(address.host) + "]");
  }
  for (const std::string &h : address.allowed_hosts) {
    hosts_.push_back(lower(h));
  }
  // The library's default also sets SO_REUSEPORT, with which a second vboard would share the port
  // silently; a port in use must be refused.
  http_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  routes();
  int port = address.port;
  if (port == 0) {
    port = http_->bind_to_any_port(address.host);
  } else if (!http_->bind_to_port(address.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    error = "cannot listen on " + address.host + ":" + std::to_string(address.port) +
            " (a wrong host, or the port is taken)";
    http_.reset();
    return false;
  }
  bool v6 = address.host.find(':') != std::string::npos;
  url_ = "http://" + (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(port) + "/";
  warn_if_exposed("--web", address.host, url_);
  listening_ = std::make_shared<std::atomic<bool>>(true);
  thread_ = std::thread([this, done = listening_] {
    http_->listen_after_bind();
    *done = false;
  });
  return true;
}

void Server::stop() {
  if (!http_) {
    return;
  }
  *serving_ = false;
  feed_.close();
  http_->stop();
  // The library's threads end once their clients' reads and writes time out; a client that keeps
  // trickling bytes could hold one for ever. At the end of the run, vboard does not wait for it:
  // after a grace period the server is left to the process's exit.
  auto until = std::chrono::steady_clock::now() + 3s;
  while (*listening_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  if (*listening_) {
    thread_.detach();
    (void)http_.release(); // NOLINT(bugprone-unused-return-value): still in use by its threads
    return;
  }
  thread_.join();
  http_.reset();
}

bool Server::admitted(const httplib::Request &req, httplib::Response &res) const {
  // A page of another site may make the browser send requests here; what tells them apart:
  // - Host: a name that resolves to 127.0.0.1 by the other site's doing (DNS rebinding) still
  //   carries that name; only the names this server listens by are served.
  // - Origin: a browser names the page that sends a POST; only the page's own may steer the board.
  // - Content-Type: a page may POST text/plain or a form to anywhere without asking; JSON it may
  //   only send to its own origin (CORS preflight, which this server never grants).
  std::string host = lower(req.get_header_value("Host"));
  if (host.empty() || std::find(hosts_.begin(), hosts_.end(), host_name(host)) == hosts_.end()) {
    refuse(res, 403, "the Host header does not name this server (see --web-allow-host)");
    return false;
  }
  if (req.headers.size() > kMaxHeaders) {
    refuse(res, 431, "at most " + std::to_string(kMaxHeaders) + " header fields");
    return false;
  }
  if (req.method != "POST") {
    return true;
  }
  if (req.has_header("Origin") && lower(req.get_header_value("Origin")) != "http://" + host) {
    refuse(res, 403, "a request from another site's page");
    return false;
  }
  std::string type = lower(req.get_header_value("Content-Type"));
  if (type.substr(0, type.find(';')) != "application/json") {
    refuse(res, 403, "a POST takes a body of Content-Type application/json");
    return false;
  }
  return true;
}

void Server::routes() {
  httplib::Server &h = *http_;
  h.set_pre_routing_handler([this, serving = serving_](const httplib::Request &req, httplib::Response &res) {
    if (!*serving) {
      // The server has stopped (a request the library read only after the end): it touches
      // nothing of the server any more.
      res.status = 503;
      return httplib::Server::HandlerResponse::Handled;
    }
    return admitted(req, res) ? httplib::Server::HandlerResponse::Unhandled
                              : httplib::Server::HandlerResponse::Handled;
  });
  // Whatever a handler throws is a bad request to the client, without the server's own words.
  h.set_exception_handler([](const httplib::Request &, httplib::Response &res, const std::exception_ptr &) {
    refuse(res, 400, "bad request");
  });
  auto queue = [this](httplib::Response &res, Command c) {
    if (!commands_.push(std::move(c))) {
      refuse(res, 503, "too many requests waiting for the run");
      return;
    }
    answer(res, 202, json::object());
  };

  h.Get("/events", [this](const httplib::Request &, httplib::Response &res) {
    if (++streams_ > kMaxStreams) {
      --streams_;
      res.set_header("Retry-After", "10");
      refuse(res, 503,
             "too many event streams (" + std::to_string(kMaxStreams) + " at once); try again later");
      return;
    }
    auto cursor = std::make_shared<Feed::Cursor>();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, cursor, first = true](size_t, httplib::DataSink &sink) mutable {
          if (first) {
            first = false;
            return sink.write("retry: 1000\n\n", 13);
          }
          Feed::Update u;
          if (!feed_.next(*cursor, u, kStreamIdle)) {
            return !feed_.closed() && sink.write(": idle\n\n", 8);
          }
          std::string e = event(u);
          return sink.write(e.data(), e.size());
        },
        [this](bool) { --streams_; });
  });
  h.Get("/api/state", [this](const httplib::Request &, httplib::Response &res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(*feed_.state(), "application/json");
  });
  h.Get(".*", [](const httplib::Request &req, httplib::Response &res) {
    if (const Asset *a = find_asset(req.path)) {
      res.set_content(std::string(a->bytes), std::string(media_type(a->path)).c_str());
      return;
    }
    is_post_path(req.path) ? wrong_method(res, "POST") : refuse(res, 404, "nothing at " + req.path);
  });

  h.Post("/api/button", [queue](const httplib::Request &req, httplib::Response &res) {
    auto body = body_object(req, res, {"button", "action"});
    if (!body) {
      return;
    }
    auto button = one_of(*body, "button", {Buttons::kNames[0], Buttons::kNames[1]}, res);
    if (!button) {
      return;
    }
    auto action = one_of(*body, "action", {"tap", "press", "release", "toggle"}, res, 0);
    if (!action) {
      return;
    }
    Command c;
    c.kind = Command::Kind::kButton;
    c.button = Button(*button);
    c.action = ButtonAction(*action);
    queue(res, std::move(c));
  });
  h.Post("/api/console", [queue](const httplib::Request &req, httplib::Response &res) {
    auto body = body_object(req, res, {"text"});
    if (!body) {
      return;
    }
    auto it = body->find("text");
    if (it == body->end() || !it->is_string() || it->get_ref<const std::string &>().empty()) {
      refuse(res, 400, "'text' must be a string of 1 to " + std::to_string(kMaxText) + " characters");
      return;
    }
    auto bytes = console_bytes(*it);
    if (!bytes) {
      refuse(res, 400, "the console sends 8-bit characters only (code points 0 to 255)");
      return;
    }
    if (bytes->size() > kMaxText) {
      refuse(res, 413, "at most " + std::to_string(kMaxText) + " characters at once");
      return;
    }
    Command c;
    c.kind = Command::Kind::kType;
    c.text = std::move(*bytes);
    queue(res, std::move(c));
  });
  h.Post("/api/run", [queue](const httplib::Request &req, httplib::Response &res) {
    auto body = body_object(req, res, {"mode"});
    if (!body) {
      return;
    }
    auto mode = one_of(*body, "mode", {"pause", "realtime", "fast"}, res);
    if (!mode) {
      return;
    }
    Command c;
    c.kind = Command::Kind::kMode;
    c.mode = RunMode(*mode);
    queue(res, std::move(c));
  });
  h.Post("/api/reset", [queue](const httplib::Request &req, httplib::Response &res) {
    if (body_object(req, res, {})) {
      Command c;
      c.kind = Command::Kind::kReset;
      queue(res, std::move(c));
    }
  });
  // {"setting": "PE3=1.65"}: a voltage on an analog input, or "TEMP=40", as vboard --analog takes it.
  h.Post("/api/analog", [queue](const httplib::Request &req, httplib::Response &res) {
    auto body = body_object(req, res, {"setting"});
    if (!body) {
      return;
    }
    auto it = body->find("setting");
    if (it == body->end() || !it->is_string()) {
      refuse(res, 400, "'setting' must be a string such as \"PE3=1.65\"");
      return;
    }
    std::string wrong;
    auto a = parse_analog_setting(it->get_ref<const std::string &>(), wrong);
    if (!a) {
      refuse(res, 400, wrong);
      return;
    }
    Command c;
    c.kind = Command::Kind::kAnalog;
    c.text = a->name;
    c.value = a->value;
    queue(res, std::move(c));
  });
  // What the run does for a request that waits for it (a snapshot, a restore: each costs the run
  // a re-run of its prefix), one at a time for each slot; nullopt once `res` holds a refusal.
  auto ask_run = [this](SnapshotSlot &slot, Command c, httplib::Response &res) -> std::optional<SnapshotSlot::Result> {
    if (!slot.begin()) {
      refuse(res, 503, "the run is at one already; ask again once it is done");
      return std::nullopt;
    }
    uint64_t seen = slot.filled();
    if (!commands_.push(std::move(c))) {
      slot.end();
      refuse(res, 503, "too many requests waiting for the run");
      return std::nullopt;
    }
    auto r = slot.wait_after(seen, kSnapshotWait);
    slot.end();
    if (!r) {
      refuse(res, 503, "the run did not answer in time");
      return std::nullopt;
    }
    if (!r->ok) {
      refuse(res, 409, r->text);
      return std::nullopt;
    }
    return r;
  };
  // A snapshot of the run as it stands, as a file to keep (vboard --load FILE goes on from it). The
  // run takes it at its next look; the request waits for it.
  h.Post("/api/snapshot", [this, ask_run](const httplib::Request &req, httplib::Response &res) {
    if (!body_object(req, res, {})) {
      return;
    }
    Command c;
    c.kind = Command::Kind::kSnapshot;
    auto r = ask_run(commands_.snapshot, std::move(c), res);
    if (!r) {
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Disposition", "attachment; filename=\"vboard.snap\"");
    res.set_content(r->text, "application/octet-stream");
  });
  // {"snapshot": "<the file's text>"}: the run put back to a snapshot (made again and checked
  // before it takes the run's place; refused with 409 and the reason, the run left as it was).
  h.Post("/api/restore", [this, ask_run](const httplib::Request &req, httplib::Response &res) {
    auto body = body_object(req, res, {"snapshot"}, kMaxSnapshotBody);
    if (!body) {
      return;
    }
    auto it = body->find("snapshot");
    if (it == body->end() || !it->is_string()) {
      refuse(res, 400, "'snapshot' must be the text of a snapshot file");
      return;
    }
    Command c;
    c.kind = Command::Kind::kRestore;
    c.text = it->get<std::string>();
    if (auto r = ask_run(commands_.restore, std::move(c), res)) {
      answer(res, 200, {{"restored", r->text}});
    }
  });
  h.Post(".*", [](const httplib::Request &req, httplib::Response &res) {
    is_get_path(req.path) ? wrong_method(res, "GET") : refuse(res, 404, "nothing at " + req.path);
  });

  // Other methods change nothing anywhere.
  auto other = [](const httplib::Request &req, httplib::Response &res) {
    if (is_get_path(req.path) || is_post_path(req.path)) {
      wrong_method(res, is_post_path(req.path) ? "POST" : "GET");
    } else {
      refuse(res, 404, "nothing at " + req.path);
    }
  };
  h.Put(".*", other);
  h.Delete(".*", other);
  h.Patch(".*", other);
  h.Options(".*", other);
  // What the library itself refuses (a malformed request line, a body over the limit) gets a
  // JSON answer too.
  h.set_error_handler([](const httplib::Request &, httplib::Response &res) {
    if (res.body.empty()) {
      refuse(res, res.status, reason(res.status));
    }
  });
}

} // namespace vboard::web
