// Fuzz target: the web view's request reader on any bytes, taken in pieces of any size. The input's
// first byte picks the pieces' sizes; the rest is the connection's bytes. Whatever comes, the
// reader gives the same requests and the same refusal as when it takes all of the bytes at once;
// a request it gives stays within the bounds; a refusal is one of its statuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace {

using vboard::web::http::Request;
using vboard::web::http::RequestReader;

constexpr size_t kMaxBody = 4096;

// What the reader makes of `bytes`, fed `piece` bytes at a time (0: all at once): the requests as
// text, then the refusal if there is one.
std::vector<std::string> outcomes(std::string_view bytes, size_t piece) {
  RequestReader reader(kMaxBody);
  std::vector<std::string> got;
  auto collect = [&](RequestReader::State s) {
    while (s == RequestReader::State::kDone) {
      Request r = reader.take();
      if (r.method.empty() || r.path.empty() || r.path.front() != '/' || r.body.size() > kMaxBody ||
          r.fields.size() > RequestReader::kMaxFields) {
        std::abort();
      }
      std::string text = r.method + " " + r.path + " " + r.version + (r.keep_alive ? " keep" : " close");
      for (const auto &[name, value] : r.fields) {
        text += "\n" + name + ": " + value;
      }
      got.push_back(text + "\n\n" + r.body);
      s = reader.feed();
    }
    if (s == RequestReader::State::kRefused) {
      int status = reader.status();
      if (status < 400 || status > 505 || reader.why().empty()) {
        std::abort();
      }
      got.push_back("refused " + std::to_string(status));
    }
    return s;
  };
  if (piece == 0) {
    collect(reader.feed(bytes));
    return got;
  }
  for (size_t at = 0; at < bytes.size(); at += piece) {
    if (collect(reader.feed(bytes.substr(at, piece))) == RequestReader::State::kRefused) {
      break;
    }
  }
  return got;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  size_t piece = size_t(data[0] % 64) + 1;
  std::string_view bytes(reinterpret_cast<const char *>(data + 1), size - 1);
  if (outcomes(bytes, piece) != outcomes(bytes, 0)) {
    std::abort(); // the pieces a connection's bytes come in changed what was read
  }
  return 0;
}
