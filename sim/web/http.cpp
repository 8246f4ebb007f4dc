/*
 * Parses HTTP/1.x requests from bytes that arrive in pieces of any size. RequestReader::feed
 * collects bytes and hands each finished line to line(), which reads the request line, then the
 * header fields, and calls head_end() at the empty line to settle the body's length. Once the body
 * is there the state is kDone, and take() hands the request over and readies the reader for the
 * next one. A refusal is final: it keeps a status and a reason, and later bytes are ignored.
 */
#include "web/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vboard::web::http {

namespace {

bool token_char(unsigned char c) {
  return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    c = char(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Strips spaces and tabs only. The result is a view into the caller's text and must not outlive
// it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  c = char(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The path of an origin-form target ("/a%20b?x=1" -> "/a b"); false if it is none.
bool decode_path(std::string_view target, std::string &path) {
  // The query is cut off before decoding, so an escaped question mark (%3F) stays part of the
  // path.
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target.front() != '/') {
    return false;
  }
  path.clear();
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      path += target[i];
      continue;
    }
    // Both digits must lie within the target: in "/a%2" the index is 2 and the size 4, so the
    // escape is refused. The second digit is looked at only when the first was valid, which also
    // keeps that access in range.
    int hi = i + 2 < target.size() ? hex_digit(target[i + 1]) : -1;
    int lo = hi >= 0 ? hex_digit(target[i + 2]) : -1;
    if (lo < 0) {
      return false;
    }
    path += char(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Whether the comma-separated list `value` has `token` (any case).
bool has_token(std::string_view value, std::string_view token) {
  // Only the list is lowered, so `token` must be given in lower case.
  std::string v = lower(value);
  size_t at = 0;
  while (at <= v.size()) {
    // The last item has no comma after it; the end of the text stands in, and the next start then
    // lies past the end and stops the loop.
    size_t comma = std::min(v.find(',', at), v.size());
    if (trim(std::string_view(v).substr(at, comma - at)) == token) {
      return true;
    }
    at = comma + 1;
  }
  return false;
}

} // namespace

// Names are stored in lower case, so `name` must be lower case too. The first of several equal
// fields is returned; an absent field and an empty one both give "", and has() tells them apart.
std::string Request::field(std::string_view name) const {
  for (const auto &[n, v] : fields) {
    if (n == name) {
      return v;
    }
  }
  return {};
}

bool Request::has(std::string_view name) const {
  return std::any_of(fields.begin(), fields.end(), [&](const auto &f) { return f.first == name; });
}

// Clearing the buffer invalidates views into it, so a caller must not touch its line's text
// afterwards. The new state is returned so that feed() can pass it straight on.
RequestReader::State RequestReader::refuse(int status, std::string why) {
  status_ = status;
  why_ = std::move(why);
  buf_.clear();
  return state_ = State::kRefused;
}

RequestReader::State RequestReader::feed(std::string_view bytes) {
  if (state_ != State::kMore) {
    return state_; // a refused request ends the connection; a done one waits to be taken
  }
  buf_.append(bytes);
  while (!head_done_) {
    size_t end = buf_.find('\n');
    if (end == std::string::npos) {
      // No more than the bounds allow is kept of a line that has not ended.
      if (req_.method.empty() && buf_.size() > kMaxLine) {
        return refuse(414, "the request line is longer than " + std::to_string(kMaxLine) + " bytes");
      }
      // The unfinished line counts together with the lines already consumed, so a head cannot
      // outgrow the bound by never ending a line.
      if (head_size_ + buf_.size() > kMaxHead) {
        return refuse(431, "the request's head is larger than " + std::to_string(kMaxHead) + " bytes");
      }
      return state_;
    }
    // Line ends count too, including empty lines before the request line, which bounds how many of
    // those are passed over.
    head_size_ += end + 1;
    if (req_.method.empty() && end + 1 > kMaxLine) {
      return refuse(414, "the request line is longer than " + std::to_string(kMaxLine) + " bytes");
    }
    if (head_size_ > kMaxHead) {
      return refuse(431, "the request's head is larger than " + std::to_string(kMaxHead) + " bytes");
    }
    std::string_view text(buf_.data(), end);
    // A line may end in CR LF or in a bare LF.
    if (!text.empty() && text.back() == '\r') {
      text.remove_suffix(1);
    }
    // `text` points into buf_, so the line is handled before it is erased. If line() refused, the
    // buffer is already empty, and erasing from position 0 is still valid.
    bool ok = line(text);
    buf_.erase(0, end + 1);
    if (!ok) {
      return state_;
    }
  }
  // With no Content-Length body_size_ is 0 and the request is done at once. Bytes past the body
  // stay in buf_ for the next request.
  if (buf_.size() >= body_size_) {
    state_ = State::kDone;
  }
  return state_;
}

bool RequestReader::line(std::string_view text) {
  if (req_.method.empty()) {
    if (text.empty()) {
      return true; // a line end before the request line is passed over
    }
    size_t sp1 = text.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : text.find(' ', sp1 + 1);
    // Exactly two spaces are required. A space at the very start would give an empty method, and
    // the next line would then be taken for the request line.
    if (sp2 == std::string_view::npos || text.find(' ', sp2 + 1) != std::string_view::npos || sp1 == 0) {
      refuse(400, "the request line is not METHOD PATH HTTP/1.1");
      return false;
    }
    std::string_view method = text.substr(0, sp1);
    std::string_view target = text.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = text.substr(sp2 + 1);
    if (!std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      refuse(400, "the request line is not METHOD PATH HTTP/1.1");
      return false;
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
      // Tells another major version from a malformed one: "HTTP/2.0" gets 505, "HTTP/1.2" and
      // "HTTP/" get 400.
      if (version.starts_with("HTTP/") && version.size() > 5 && version[5] != '1') {
        refuse(505, "only HTTP/1.1 and HTTP/1.0 are served");
      } else {
        refuse(400, "the request line is not METHOD PATH HTTP/1.1");
      }
      return false;
    }
    if (!decode_path(target, req_.path)) {
      refuse(400, "the path is not an absolute path with valid %-escapes");
      return false;
    }
    req_.method = method;
    req_.version = version;
    // The default of the version; a Connection field can change it in head_end().
    req_.keep_alive = version == "HTTP/1.1";
    return true;
  }
  if (text.empty()) {
    return head_end();
  }
  if (text.front() == ' ' || text.front() == '\t') {
    refuse(400, "a header field is folded over lines");
    return false;
  }
  // Without a colon `name` is the whole line, and the test below refuses it. "Host : x" is refused
  // as well, since a space is not a token character.
  size_t colon = text.find(':');
  std::string_view name = text.substr(0, colon);
  if (colon == std::string_view::npos || name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return token_char(static_cast<unsigned char>(c)); })) {
    refuse(400, "a header field is not NAME: VALUE");
    return false;
  }
  std::string_view value = trim(text.substr(colon + 1));
  // Bytes from 0x80 up pass; the cast keeps them from counting as negative, and so as control
  // characters, where char is signed.
  if (std::any_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
      })) {
    refuse(400, "a header field's value has control characters");
    return false;
  }
  if (req_.fields.size() == kMaxFields) {
    refuse(431, "more than " + std::to_string(kMaxFields) + " header fields");
    return false;
  }
  req_.fields.emplace_back(lower(name), std::string(value));
  return true;
}

// Goes through the collected fields once the head is complete. The body's size is judged here,
// from the declared length, before feed() waits for any of it.
bool RequestReader::head_end() {
  size_t hosts = 0, lengths = 0;
  std::string length;
  for (const auto &[name, value] : req_.fields) {
    if (name == "host") {
      ++hosts;
    } else if (name == "content-length") {
      // Repeats are compared as text: "5" twice is accepted, "5" and "05" are not.
      if (lengths++ > 0 && value != length) {
        refuse(400, "Content-Length is given twice, differently");
        return false;
      }
      length = value;
    } else if (name == "transfer-encoding") {
      refuse(501, "a body in Transfer-Encoding is not taken; send it with Content-Length");
      return false;
    } else if (name == "connection") {
      // Within one field, close takes precedence over keep-alive.
      if (has_token(value, "close")) {
        req_.keep_alive = false;
      } else if (has_token(value, "keep-alive")) {
        req_.keep_alive = true;
      }
    } else if (name == "expect") {
      if (lower(value) != "100-continue") {
        refuse(417, "only Expect: 100-continue is understood");
        return false;
      }
      expect_continue_ = true;
    }
  }
  if (hosts > 1) {
    refuse(400, "more than one Host header field");
    return false;
  }
  if (lengths > 0) {
    size_t bound = max_body_;
    // A path listed in larger_ has its own bound in place of max_body_; the match is on the
    // decoded path without its query.
    for (const auto &[path, larger] : larger_) {
      bound = path == req_.path ? larger : bound;
    }
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), body_size_);
    // The number must fill the whole value, so "12x" is refused although 12 was parsed. Digits too
    // large for the type are answered as too large a body, not as a malformed number.
    if (length.empty() || ec != std::errc() || end != length.data() + length.size()) {
      if (ec == std::errc::result_out_of_range) {
        refuse(413, "the body is larger than " + std::to_string(bound) + " bytes");
      } else {
        refuse(400, "Content-Length is not a number");
      }
      return false;
    }
    if (body_size_ > bound) {
      refuse(413, "the body is larger than " + std::to_string(bound) + " bytes");
      return false;
    }
  }
  // Without a body there is nothing for the client to wait for permission to send.
  expect_continue_ = expect_continue_ && body_size_ > 0;
  head_done_ = true;
  return true;
}

// To be called once the state is kDone; earlier, the body could be cut short. A following request
// may already be in buf_, but it is not parsed until feed() is called again, which may be with no
// new bytes.
Request RequestReader::take() {
  Request r = std::move(req_);
  r.body = buf_.substr(0, body_size_);
  buf_.erase(0, body_size_);
  // A moved-from request has unspecified contents; line() needs the method to be truly empty to
  // expect a request line.
  req_ = Request{};
  head_size_ = 0;
  head_done_ = expect_continue_ = continued_ = false;
  body_size_ = 0;
  state_ = State::kMore;
  return r;
}

std::string_view reason_phrase(int status) {
  switch (status) {
  case 100:
    return "Continue";
  case 200:
    return "OK";
  case 202:
    return "Accepted";
  case 400:
    return "Bad Request";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 408:
    return "Request Timeout";
  case 409:
    return "Conflict";
  case 413:
    return "Payload Too Large";
  case 414:
    return "URI Too Long";
  case 417:
    return "Expectation Failed";
  case 431:
    return "Request Header Fields Too Large";
  case 501:
    return "Not Implemented";
  case 503:
    return "Service Unavailable";
  case 505:
    return "HTTP Version Not Supported";
  // Gives any other number a neutral phrase, so the caller gets a non-empty one for every status.
  default:
    return "Status";
  }
}

} // namespace vboard::web::http
