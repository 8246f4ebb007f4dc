// The web view's request reader on the cases a connection brings beyond one plain request: several
// requests in one read, a body in a later read, line ends of LF alone, what keeps a connection
// open, and the head fields that make a request one the server must refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/http.h"

namespace {

using vboard::web::http::Request;
using vboard::web::http::RequestReader;
using State = RequestReader::State;

// What the reader makes of `reads`, one feed each: per request "METHOD PATH keep|close BODY", then
// "refused STATUS" if it refuses.
std::vector<std::string> read_all(const std::vector<std::string> &reads) {
  RequestReader reader(16);
  std::vector<std::string> got;
  for (const std::string &bytes : reads) {
    State s = reader.feed(bytes);
    for (; s == State::kDone; s = reader.feed()) {
      Request r = reader.take();
      got.push_back(r.method + " " + r.path + (r.keep_alive ? " keep " : " close ") + r.body);
    }
    if (s == State::kRefused) {
      got.push_back("refused " + std::to_string(reader.status()));
      break;
    }
  }
  return got;
}

TEST(WebRequests, ReadsWhatAConnectionBrings) {
  struct Case {
    const char *what;
    std::vector<std::string> reads;
    std::vector<std::string> expected;
  } cases[] = {
      {"two requests in one read, the second one's body in the next",
       {"GET /a HTTP/1.1\r\nHost: h\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "cde"},
       {"GET /a keep ", "POST /b keep abcde"}},
      {"LF alone ends lines; an empty line before the request line is passed over",
       {"\r\nGET /x?q=1 HTTP/1.1\nHost: h\n\n"},
       {"GET /x keep "}},
      {"%-escapes decoded, the query dropped", {"GET /a%20b%2F?c=%zz HTTP/1.1\r\n\r\n"}, {"GET /a b/ keep "}},
      {"Connection: close, and HTTP/1.0 unless it asks to be kept",
       {"GET /1 HTTP/1.1\r\nConnection: Keep-Alive, Close\r\n\r\nGET /2 HTTP/1.0\r\n\r\n"
        "GET /3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
       {"GET /1 close ", "GET /2 close ", "GET /3 keep "}},
      {"a body of exactly the bound", {"POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123456789abcdef"},
       {"POST / keep 0123456789abcdef"}},
      {"a body one byte over the bound", {"POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n"}, {"refused 413"}},
      {"two Content-Lengths that differ", {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"},
       {"refused 400"}},
      {"two that agree", {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx"}, {"POST / keep x"}},
      {"a Content-Length that is no number", {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"}, {"refused 400"}},
      {"two Host fields", {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"}, {"refused 400"}},
      {"an Expect other than 100-continue", {"GET / HTTP/1.1\r\nExpect: gold\r\n\r\n"}, {"refused 417"}},
      {"a space before a field's colon", {"GET / HTTP/1.1\r\nHost : h\r\n\r\n"}, {"refused 400"}},
      {"a control character in a value", {std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26)}, {"refused 400"}},
      {"a target that is no path", {"GET http://h/ HTTP/1.1\r\n\r\n"}, {"refused 400"}},
      {"a method in lower case", {"get / HTTP/1.1\r\n\r\n"}, {"refused 400"}},
      {"the request before a refused one is still given",
       {"GET /ok HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nX\r\n\r\nGET /never HTTP/1.1\r\n\r\n"},
       {"GET /ok keep ", "refused 400"}},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(read_all(k.reads), k.expected) << k.what;
  }
}

// A head passes its bounds while it still comes: the refusal comes then, not at its end.
TEST(WebRequests, RefusesAHeadAsSoonAsItPassesItsBounds) {
  RequestReader fields(16);
  ASSERT_EQ(fields.feed("GET / HTTP/1.1\r\n"), State::kMore);
  for (size_t i = 0; i < RequestReader::kMaxFields; ++i) {
    ASSERT_EQ(fields.feed("X: y\r\n"), State::kMore) << i;
  }
  EXPECT_EQ(fields.feed("X: y\r\n"), State::kRefused);
  EXPECT_EQ(fields.status(), 431);

  RequestReader size(16);
  ASSERT_EQ(size.feed("GET / HTTP/1.1\r\nX: "), State::kMore);
  State s = State::kMore;
  size_t fed = 0;
  while (s == State::kMore && fed < 10 * RequestReader::kMaxHead) {
    s = size.feed(std::string(1000, 'x')); // one field that never ends
    fed += 1000;
  }
  EXPECT_EQ(s, State::kRefused);
  EXPECT_EQ(size.status(), 431);
  EXPECT_LE(fed, RequestReader::kMaxHead + 1000);

  RequestReader line(16);
  EXPECT_EQ(line.feed("GET /" + std::string(RequestReader::kMaxLine, 'a')), State::kRefused);
  EXPECT_EQ(line.status(), 414);
}

// "Expect: 100-continue" with a body: the reader asks for the interim answer once, after the head.
TEST(WebRequests, AsksOnceForContinueBeforeTheBody) {
  RequestReader reader(16);
  ASSERT_EQ(reader.feed("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"), State::kMore);
  ASSERT_TRUE(reader.wants_continue());
  reader.continue_sent();
  EXPECT_FALSE(reader.wants_continue());
  ASSERT_EQ(reader.feed("{}"), State::kDone);
  EXPECT_EQ(reader.take().body, "{}");
  ASSERT_EQ(reader.feed("POST / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n"), State::kDone);
  EXPECT_FALSE(reader.wants_continue()) << "no body, nothing to wait for";
}

} // namespace
