// HTTP/1.1 requests as the web view's server reads them off a connection, within fixed bounds.
//
// The reader takes a connection's bytes as they come, in pieces of any size, and holds no more of
// them than one request may have: a request line of at most kMaxLine bytes (414 beyond), a head
// (request line and header fields) of at most kMaxHead bytes and kMaxFields fields (431 beyond),
// and a body of the length its Content-Length gives, at most the bound it was made with (413). A
// request it cannot take is refused with a status and a reason in words of the protocol; the
// connection is then closed, so nothing after it is read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vboard::web::http {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // percent-decoded, without the query
  std::string version; // "HTTP/1.1" or "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> fields; // names in lower case, values trimmed
  std::string body;
  bool keep_alive = true; // the connection may carry another request after this one

  // The value of the field `name` (lower case); empty when there is none.
  std::string field(std::string_view name) const;
  bool has(std::string_view name) const;
};

class RequestReader {
public:
  static constexpr size_t kMaxLine = 8192;
  static constexpr size_t kMaxHead = 16384;
  static constexpr size_t kMaxFields = 64;

  enum class State { kMore, kDone, kRefused };

  // `max_body`: the largest body taken; `larger`: paths whose requests may carry more, and how
  // much.
  explicit RequestReader(size_t max_body, std::vector<std::pair<std::string, size_t>> larger = {})
      : max_body_(max_body), larger_(std::move(larger)) {}

  // Takes the next bytes of the connection (none: looks again at those kept after a request).
  State feed(std::string_view bytes = {});
  // Whether bytes of a request have come since the last one was taken.
  bool started() const { return !buf_.empty() || head_size_ > 0; }
  // Whether the head is in and asks for "100 Continue" before its body is sent.
  bool wants_continue() const { return head_done_ && expect_continue_ && !continued_; }
  void continue_sent() { continued_ = true; }
  // When refused: the status (400, 413, 414, 417, 431, 501, 505) and why, for the client.
  int status() const { return status_; }
  const std::string &why() const { return why_; }
  // When done: the request. The reader keeps the bytes that came after it for the next one.
  Request take();

private:
  State refuse(int status, std::string why);
  // One line of the head, without its line end.
  bool line(std::string_view text);
  bool head_end();

  size_t max_body_;
  std::vector<std::pair<std::string, size_t>> larger_;
  std::string buf_;     // the bytes not yet taken into the request
  size_t head_size_ = 0; // bytes of the head taken so far
  bool head_done_ = false;
  bool expect_continue_ = false;
  bool continued_ = false;
  size_t body_size_ = 0;
  Request req_;
  State state_ = State::kMore;
  int status_ = 0;
  std::string why_;
};

// The text of a status ("Not Found" for 404).
std::string_view reason_phrase(int status);

} // namespace vboard::web::http
