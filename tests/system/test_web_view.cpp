// The web view: vboard --web serving the board to a real browser (Debian's chromium, headless,
// through chromedriver) and to plain HTTP clients, while the run keeps pace with the wall clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/vboard_process.h"
#include "support/vboard_run.h"
#include "support/webdriver.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vboard_run::slurp;

// Polls `done` until it holds or `limit` has passed.
bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 8000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A connection to 127.0.0.1:`port`, or -1.
int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads from `fd` until the server closes it or `limit` passes (or, with `answer_ends`, until a
// whole answer has come on a connection kept open).
std::string read_until_closed(int fd, std::chrono::milliseconds limit = 30000ms, bool answer_ends = false) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      if (answer_ends && got.find("\r\n\r\n") != std::string::npos &&
          got.find("Content-Length") != std::string::npos) {
        break;
      }
      continue;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    got.append(buf, size_t(n));
  }
  return got;
}

// Sends `request` on a connection of its own and returns what comes back until the server closes
// it or 5 s pass.
std::string raw_exchange(int port, const std::string &request) {
  int fd = connect_to(port);
  if (fd < 0) {
    return "";
  }
  (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got = read_until_closed(fd, 5s, true);
  close(fd);
  return got;
}

// A vboard run with the web view in the background (headless, paced to the wall clock, no end
// time), ended with SIGTERM.
struct WebRun : vboard_run::Fixture {
  std::unique_ptr<vboard_process::Process> vb;
  std::string url;  // "http://127.0.0.1:PORT/"
  std::string host; // "127.0.0.1"
  int port = 0;

  void Start(const std::string &core, std::vector<std::string> args = {}, const std::string &web = "0") {
    args.insert(args.begin(), {"--headless", "--core", core, "--web", web});
    vb = std::make_unique<vboard_process::Process>(dir);
    url = vb->start(args, "web view on ");
    ASSERT_TRUE(url.starts_with("http://")) << vb->err();
    size_t colon = url.rfind(':');
    host = url.substr(7, colon - 7);
    port = std::stoi(url.substr(colon + 1));
  }
  // Ends the run; returns its exit status.
  int Stop() { return vb->stop(); }
  void TearDown() override {
    vb.reset();
    vboard_run::Fixture::TearDown();
  }

  httplib::Client client() {
    httplib::Client c(host, port);
    c.set_read_timeout(5, 0);
    c.set_connection_timeout(5, 0); // the library's 300 ms is short on a machine busy with tests
    return c;
  }
  // The run's state as the page gets it; an empty object if the server never answered.
  json state() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (auto r = client().Get("/api/state")) {
        json j = json::parse(r->body, nullptr, false);
        if (j.is_object()) {
          return j;
        }
      }
    }
    ADD_FAILURE() << "no state from the web view";
    return json::object();
  }
  int post(const std::string &path, const std::string &body) {
    auto r = client().Post(path.c_str(), body, "application/json");
    return r ? r->status : -1;
  }
};

// The frames file as time (ns) -> the 15 colours.
std::map<uint64_t, std::vector<std::string>> read_frames(const std::string &path) {
  std::map<uint64_t, std::vector<std::string>> frames;
  std::istringstream in(slurp(path));
  for (std::string line; std::getline(in, line);) {
    json f = json::parse(line);
    frames[f["time_ns"].get<uint64_t>()] = f["leds"].get<std::vector<std::string>>();
  }
  return frames;
}

// What the page shows: a snapshot read from its elements.
constexpr const char *kShown = R"(
  const t = (id) => document.getElementById(id).textContent;
  return {
    leds: [...document.querySelectorAll('#strip .led')].map((e) => e.title.slice(1)),
    frame_time: t('frame-time'), frame: t('frame-number'), vtime: t('vtime'), speed: t('speed'),
    brightness: t('brightness'), console: t('console'), link: t('link'),
  };)";

// A page in a headless browser on a run of vboard.
struct WebPage : WebRun {
  std::unique_ptr<webdriver::Browser> browser;

  void Open(const std::string &core, std::vector<std::string> args = {}) {
    ASSERT_NO_FATAL_FAILURE(Start(core, std::move(args)));
    browser = std::make_unique<webdriver::Browser>();
    if (!browser->started()) {
      GTEST_SKIP() << "chromium does not start here: " << browser->why();
    }
    browser->go(url);
    ASSERT_TRUE(eventually([&] { return shown()["link"] == "live"; })) << shown().dump();
  }
  json shown() { return browser->run(kShown); }
  void TearDown() override {
    browser.reset();
    WebRun::TearDown();
  }
};

// The page's "frame N at S.SSSSSSSSS s" as nanoseconds.
uint64_t frame_ns(const json &shown) {
  std::string s = shown["frame_time"];
  s.erase(s.find('.'), 1);
  return std::stoull(s);
}

TEST_F(WebPage, StripShowsTheFramesTheFramesFileHas) {
  ASSERT_NO_FATAL_FAILURE(Open("native", {"--frames", dir + "/frames.jsonl"}));
  if (!browser->started()) {
    return;
  }
  // Frames as the page shows them, one per frame number, until the strip has changed a few times.
  std::map<uint64_t, std::vector<std::string>> seen;
  int changes = 0;
  std::vector<std::string> last;
  ASSERT_TRUE(eventually([&] {
    json s = shown();
    if (s["frame_time"] == "–") {
      return false;
    }
    auto leds = s["leds"].get<std::vector<std::string>>();
    if (seen.emplace(frame_ns(s), leds).second && !last.empty() && leds != last) {
      ++changes;
    }
    last = leds;
    return changes >= 4;
  })) << changes;

  ASSERT_EQ(Stop(), 128 + SIGTERM);
  auto frames = read_frames(dir + "/frames.jsonl");
  for (const auto &[time, leds] : seen) {
    ASSERT_TRUE(frames.count(time)) << "no frame at " << time << " ns in the frames file";
    EXPECT_EQ(leds, frames[time]) << "at " << time << " ns";
  }
}

// A click on the right button: the firmware's level goes from 50 to 60, and the green marker shows
// it on the strip's LED 8 (60 of 1..100 on 0..14), on the page as in the frames.
class WebButton : public WebPage, public ::testing::WithParamInterface<const char *> {};

TEST_P(WebButton, RightClickRaisesTheLevelWithTheGreenMarker) {
  ASSERT_NO_FATAL_FAILURE(Open(GetParam(), {"--frames", dir + "/frames.jsonl"}));
  if (!browser->started()) {
    return;
  }
  ASSERT_TRUE(eventually([&] { return shown()["brightness"] == "50"; })) << shown().dump();
  uint64_t before = state().value("time_ns", uint64_t(0));
  browser->click("#button-right");
  ASSERT_TRUE(eventually([&] {
    json s = shown();
    return s["brightness"] == "60" && s["leds"][8] == "00ff00";
  })) << shown().dump();
  if (std::string(GetParam()) == "native") {
    // For a person to look at: the page with the marker lit.
    std::string png = browser->screenshot();
    EXPECT_EQ(png.substr(1, 3), "PNG");
    std::ofstream(LEDLIGHT_BIN_DIR "/../web-screenshot.png", std::ios::binary) << png;
  }
  ASSERT_EQ(Stop(), 128 + SIGTERM);

  auto frames = read_frames(dir + "/frames.jsonl");
  auto marked = [](const std::vector<std::string> &leds) { return leds[8] == "00ff00"; };
  for (const auto &[time, leds] : frames) {
    if (time < before) {
      EXPECT_FALSE(marked(leds)) << "marker before the click, at " << time << " ns";
    }
  }
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [&](const auto &f) { return marked(f.second); }));
}

INSTANTIATE_TEST_SUITE_P(Cores, WebButton, ::testing::Values("native", "emulated"));

TEST_F(WebPage, TypingOnTheConsoleIsEchoed) {
  ASSERT_NO_FATAL_FAILURE(Open("native"));
  if (!browser->started()) {
    return;
  }
  ASSERT_TRUE(
      eventually([&] { return shown()["console"].get<std::string>().find("> ") != std::string::npos; }));
  browser->click("#console");
  browser->keys("hello web");
  EXPECT_TRUE(eventually([&] {
    return shown()["console"].get<std::string>().find("> hello web") != std::string::npos;
  })) << shown()["console"];
}

// Pause on one page: virtual time stands still on it and on a second browser's page, which both
// stay live; real time on the second page starts it again on both.
TEST_F(WebPage, PauseHoldsVirtualTimeStillOnEveryPage) {
  ASSERT_NO_FATAL_FAILURE(Open("native"));
  if (!browser->started()) {
    return;
  }
  webdriver::Browser other;
  ASSERT_TRUE(other.started()) << other.why();
  other.go(url);
  auto other_shown = [&] { return other.run(kShown); };
  ASSERT_TRUE(eventually([&] { return other_shown()["link"] == "live"; }));

  browser->click("#pause");
  ASSERT_TRUE(eventually([&] { return shown()["speed"] == "paused" && other_shown()["speed"] == "paused"; }));
  std::string held = shown()["vtime"];
  uint64_t held_ns = state().value("time_ns", uint64_t(0));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(shown()["vtime"], held);
  EXPECT_EQ(other_shown()["vtime"], held);
  EXPECT_EQ(state()["time_ns"], held_ns);
  EXPECT_EQ(shown()["link"], "live");

  other.click("#realtime");
  EXPECT_TRUE(eventually([&] { return shown()["vtime"] != held && other_shown()["vtime"] != held; }));
}

// A power-on reset from the web view: the firmware starts again from its reset handler and greets
// again; on the emulated core the image's initial values come back with it (the brightness level).
class WebReset : public WebRun, public ::testing::WithParamInterface<const char *> {};

TEST_P(WebReset, StartsTheFirmwareAgain) {
  ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
  auto greetings = [&] {
    std::string out = slurp(dir + "/out");
    int n = 0;
    for (size_t at = 0; (at = out.find("Welcome", at)) != std::string::npos; ++at) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(eventually([&] { return greetings() == 1 && state().value("brightness", 0) == 50; }));
  ASSERT_EQ(post("/api/button", R"({"button":"right"})"), 202);
  ASSERT_TRUE(eventually([&] { return state().value("brightness", 0) == 60; }));
  ASSERT_EQ(post("/api/analog", R"({"setting":"PE3=1.65"})"), 202);
  uint64_t before = state().value("time_ns", uint64_t(0));

  ASSERT_EQ(post("/api/reset", ""), 202);
  EXPECT_TRUE(eventually([&] { return greetings() == 2; })) << slurp(dir + "/out");
  EXPECT_GT(state().value("time_ns", uint64_t(0)), before) << "virtual time goes on through a reset";
  if (std::string(GetParam()) == "emulated") {
    EXPECT_EQ(state()["brightness"], 50);
  }
  EXPECT_EQ(Stop(), 128 + SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Cores, WebReset, ::testing::Values("native", "emulated"));

// Bad requests: each gets its 4xx and changes nothing; the run goes on.
TEST_F(WebRun, BadRequestsAreRefusedAndChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(Start("native"));
  ASSERT_TRUE(eventually([&] { return state().value("brightness", 0) == 50; }));
  struct Case {
    const char *method, *path;
    std::string body;
    int status;
  } cases[] = {
      {"GET", "/nothing-here", "", 404},
      {"GET", "/api/button", "", 405},
      {"POST", "/api/state", "{}", 405},
      {"POST", "/index.html", "{}", 405},
      {"PUT", "/api/run", "{\"mode\":\"fast\"}", 405},
      {"DELETE", "/", "", 405},
      {"POST", "/api/nothing", "{}", 404},
      {"POST", "/api/button", "{\"button\":\"middle\"}", 400},
      {"POST", "/api/button", "{\"button\":\"right\",\"action\":\"smash\"}", 400},
      {"POST", "/api/button", "{\"button\":\"right\",\"force\":1}", 400},
      {"POST", "/api/button", "{\"button\":", 400},
      {"POST", "/api/button", "[\"right\"]", 400},
      {"POST", "/api/button", "", 400},
      {"POST", "/api/button", "{\"button\":\"right\"," + std::string(5000, ' ') + "}", 413},
      {"POST", "/api/console", "{\"text\":\"\"}", 400},
      {"POST", "/api/console", "{\"text\":42}", 400},
      {"POST", "/api/console", "{\"text\":\"\\u263a\"}", 400},
      {"POST", "/api/console", "{\"text\":\"" + std::string(300, 'a') + "\"}", 413},
      {"POST", "/api/run", "{\"mode\":\"slow\"}", 400},
      {"POST", "/api/analog", "{\"setting\":\"PF4=1\"}", 400},
      {"POST", "/api/analog", "{\"setting\":1.65}", 400},
      {"POST", "/api/reset", "{\"now\":true}", 400},
  };
  httplib::Client c = client();
  for (const Case &k : cases) {
    std::string m = k.method;
    httplib::Result r = m == "GET"      ? c.Get(k.path)
                        : m == "PUT"    ? c.Put(k.path, k.body, "application/json")
                        : m == "DELETE" ? c.Delete(k.path)
                                        : c.Post(k.path, k.body, "application/json");
    ASSERT_TRUE(r) << m << " " << k.path;
    EXPECT_EQ(r->status, k.status) << m << " " << k.path << " " << k.body.substr(0, 60) << ": " << r->body;
  }
  // A request line that is no HTTP, on a socket of its own.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  const char junk[] = "HELLO\r\n\r\n";
  ASSERT_EQ(write(fd, junk, sizeof junk - 1), ssize_t(sizeof junk - 1));
  char answer[64] = {};
  ASSERT_GT(read(fd, answer, sizeof answer - 1), 0);
  EXPECT_EQ(std::string(answer).substr(0, 12), "HTTP/1.1 400");
  close(fd);

  uint64_t t0 = state().value("time_ns", uint64_t(0));
  std::this_thread::sleep_for(300ms);
  json s = state();
  EXPECT_GT(s["time_ns"].get<uint64_t>(), t0) << "the run stopped";
  EXPECT_EQ(s["brightness"], 50);
  EXPECT_EQ(s["mode"], "realtime");
  EXPECT_FALSE(s["buttons"]["right"]["pressed"]);
  EXPECT_EQ(slurp(dir + "/out").find("aaa"), std::string::npos);
  // A good request after all that still works.
  EXPECT_EQ(post("/api/button", R"({"button":"right"})"), 202);
  EXPECT_TRUE(eventually([&] { return state().value("brightness", 0) == 60; }));
  EXPECT_EQ(Stop(), 128 + SIGTERM);
}

// What a page of another site can make the browser send, and requests beyond the server's bounds:
// each refused with its status and a JSON error, none of it acting on the board.
TEST_F(WebRun, RequestsFromOtherSitesAndOversizedOnesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Start("native", {"--web-allow-host", "lamp.example"}));
  const std::string self = "127.0.0.1:" + std::to_string(port);
  struct Case {
    const char *what;
    std::string request; // the head, without the blank line that ends it
    std::string body;
    int status;
    const char *error; // a piece of the JSON error
  };
  const std::string typed = R"({"text":"aaa\r"})";
  const std::vector<Case> cases{
      {"a cross-site POST as text/plain (no preflight)",
       "POST /api/console HTTP/1.1\r\nHost: " + self +
           "\r\nOrigin: http://evil.example\r\nContent-Type: text/plain",
       typed, 403, "another site"},
      {"a POST of JSON from another origin",
       "POST /api/console HTTP/1.1\r\nHost: " + self +
           "\r\nOrigin: http://evil.example\r\nContent-Type: application/json",
       typed, 403, "another site"},
      {"a POST without Origin as a form",
       "POST /api/console HTTP/1.1\r\nHost: " + self + "\r\nContent-Type: application/x-www-form-urlencoded",
       typed, 403, "application/json"},
      {"a name that resolves here by another site's doing (DNS rebinding)",
       "GET /api/state HTTP/1.1\r\nHost: evil.example:" + std::to_string(port), "", 403, "Host"},
      {"no Host at all", "GET /api/state HTTP/1.1", "", 403, "Host"},
      {"a name allowed with --web-allow-host", "GET /nothing HTTP/1.1\r\nHost: lamp.example", "", 404,
       "nothing at"},
      {"localhost", "GET /nothing HTTP/1.1\r\nHost: LocalHost:" + std::to_string(port), "", 404,
       "nothing at"},
      {"a path that is no UTF-8", "GET /%ff HTTP/1.1\r\nHost: " + self, "", 404, "nothing at"},
      {"too many header fields",
       "GET /api/state HTTP/1.1\r\nHost: " + self +
           [] {
             std::string h;
             for (int i = 0; i < 100; ++i) {
               h += "\r\nX-Field-" + std::to_string(i) + ": y";
             }
             return h;
           }(),
       "", 431, "header fields"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::string req = k.request;
    if (!k.body.empty()) {
      req += "\r\nContent-Length: " + std::to_string(k.body.size());
    }
    req += "\r\nConnection: close\r\n\r\n" + k.body;
    std::string answer = raw_exchange(port, req);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(k.status)) << answer;
    EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos) << answer;
    EXPECT_NE(answer.find(k.error), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Access-Control-"), std::string::npos) << "no CORS headers: " << answer;
  }
  // The page's own POST is taken (once the firmware has set its console up).
  ASSERT_TRUE(eventually([&] { return slurp(dir + "/out").find("> ") != std::string::npos; }));
  httplib::Client own = client();
  own.set_default_headers({{"Origin", "http://" + self}});
  auto r = own.Post("/api/console", R"({"text":"bbb\r"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  EXPECT_TRUE(eventually([&] { return slurp(dir + "/out").find("bbb") != std::string::npos; }));
  EXPECT_EQ(slurp(dir + "/out").find("aaa"), std::string::npos) << "a refused request typed nothing";
  EXPECT_EQ(Stop(), 128 + SIGTERM);
}

// Event streams beyond the bound are told to come back later; a client that trickles its request a
// byte at a time does not keep vboard from ending.
TEST_F(WebRun, StreamsBeyondTheBoundAreToldToRetryAndATricklingClientDoesNotHoldTheEnd) {
  ASSERT_NO_FATAL_FAILURE(Start("native"));
  std::vector<int> streams;
  const std::string get = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < 16; ++i) {
    streams.push_back(connect_to(port));
    ASSERT_EQ(write(streams.back(), get.data(), get.size()), ssize_t(get.size()));
  }
  std::this_thread::sleep_for(300ms);
  std::string answer = raw_exchange(port, get);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503") << answer;
  EXPECT_NE(answer.find("Retry-After: "), std::string::npos) << answer;
  EXPECT_NE(answer.find("too many event streams"), std::string::npos) << answer;
  for (int fd : streams) {
    close(fd);
  }

  int slow = connect_to(port);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (char c :
         std::string("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ") + std::string(400, 'p')) {
      if (done || send(slow, &c, 1, MSG_NOSIGNAL) != 1) {
        return;
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(vb->stop(), 128 + SIGTERM) << "SIGTERM ends the run (-1: it hung)";
  done = true;
  trickle.join();
  close(slow);
}

// Requests beyond what one request may be: each refused with its status and a JSON error that
// says what is wrong, before more of it than the bound is read.
TEST_F(WebRun, RequestsBeyondTheBoundsOfOneRequestAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Start("native"));
  const std::string host = "\r\nHost: 127.0.0.1";
  auto fields = [](int n) {
    std::string h;
    for (int i = 0; i < n; ++i) {
      h += "\r\nX-Field-" + std::to_string(i) + ": y";
    }
    return h;
  };
  struct Case {
    const char *what;
    std::string request; // the head, without the blank line that ends it
    int status;
    const char *error; // a piece of the JSON error ("" for an answer that is no error)
  };
  const std::vector<Case> cases{
      // (with Host and Connection)
      {"64 header fields", "GET /api/state HTTP/1.1" + host + fields(62), 200, ""},
      {"65 header fields", "GET /api/state HTTP/1.1" + host + fields(63), 431, "more than 64 header fields"},
      {"a head over 16 KiB in one field", "GET /api/state HTTP/1.1" + host + "\r\nX-Big: " + std::string(17000, 'b'),
       431, "larger than 16384 bytes"},
      {"a request line over 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1" + host, 414,
       "longer than 8192 bytes"},
      {"a body in chunks", "POST /api/reset HTTP/1.1" + host + "\r\nTransfer-Encoding: chunked", 501,
       "Content-Length"},
      {"a Content-Length past 64 bits", "POST /api/reset HTTP/1.1" + host + "\r\nContent-Length: 99999999999999999999999",
       413, "larger than 4096 bytes"},
      {"a broken %-escape", "GET /%zz HTTP/1.1" + host, 400, "%-escapes"},
      {"HTTP/2 on a line of HTTP/1", "GET / HTTP/2.0" + host, 505, "HTTP/1.1"},
      {"a field folded over lines", "GET / HTTP/1.1" + host + "\r\nX-A: b\r\n c", 400, "folded"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::string answer = raw_exchange(port, k.request + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(k.status)) << answer.substr(0, 300);
    EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos) << answer.substr(0, 300);
    EXPECT_NE(answer.find(k.error), std::string::npos) << answer.substr(0, 300);
  }

  // Header fields without end (16 GiB of them), sent as fast as the server takes them: the answer
  // is the 431 while they still come, and a moment later the server closes, cutting the sender off.
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  const uint64_t endless = uint64_t(16) << 30;
  std::atomic<uint64_t> sent{0};
  std::thread sender([&] {
    const std::string line = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1";
    const std::string more = fields(5000); // (each field starts with its line end)
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
      return;
    }
    while (sent < endless) {
      ssize_t n = send(fd, more.data(), more.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      sent += uint64_t(n);
    }
  });
  std::string answer = read_until_closed(fd);
  sender.join();
  close(fd);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 431") << answer.substr(0, 300);
  EXPECT_NE(answer.find("header fields"), std::string::npos) << answer.substr(0, 300);
  EXPECT_LT(sent, endless) << "the server read all of it";
  EXPECT_EQ(Stop(), 128 + SIGTERM);
}

// Clients that trickle their requests, leave them half sent or open connections by the hundred:
// none of them keeps the page from answering, each is let go in the end, and none holds the end
// of the run.
TEST_F(WebRun, SlowHalfOpenAndFloodingClientsNeitherStarveThePageNorHoldTheEnd) {
  ASSERT_NO_FATAL_FAILURE(Start("native", {"--frames", dir + "/frames.jsonl"}));
  // A page's event stream, read all along.
  std::atomic<int> events{0};
  std::atomic<bool> reading{true};
  httplib::Client reader = client();
  std::thread page([&] {
    reader.Get("/events", [&](const char *data, size_t n) {
      for (std::string_view d(data, n); !d.empty(); d.remove_prefix(1)) {
        events += d.starts_with("data: ");
      }
      return reading.load();
    });
  });
  auto page_gets_events = [&] {
    int before = events;
    return eventually([&] { return events > before + 3; }, 20000ms);
  };
  ASSERT_TRUE(page_gets_events());

  // 24 clients that send their request a byte every 200 ms (the head would take minutes).
  const std::string slow_request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(1000, 'p');
  std::vector<int> slow;
  for (int i = 0; i < 24; ++i) {
    slow.push_back(connect_to(port));
    ASSERT_GE(slow.back(), 0);
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    for (char c : slow_request) {
      for (int fd : slow) {
        (void)!send(fd, &c, 1, MSG_NOSIGNAL);
      }
      for (int i = 0; i < 4 && trickling; ++i) {
        std::this_thread::sleep_for(50ms);
      }
      if (!trickling) {
        return;
      }
    }
  });
  for (int i = 0; i < 5; ++i) {
    auto r = client().Get("/api/state");
    ASSERT_TRUE(r) << "the page is starved by slow clients";
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_TRUE(page_gets_events());
  // Each slow client is told in the end that its request took too long.
  for (int fd : slow) {
    std::string answer = read_until_closed(fd);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 408") << answer;
    EXPECT_NE(answer.find("did not come whole"), std::string::npos) << answer;
  }
  trickling = false;
  trickle.join();
  for (int fd : slow) {
    close(fd);
  }

  // 100 connections that each send half a request and wait: beyond the bound, those that waited
  // longest make room and are told to come back later; the page goes on answering.
  std::vector<int> flood;
  for (int i = 0; i < 100; ++i) {
    flood.push_back(connect_to(port));
    ASSERT_GE(flood.back(), 0);
    const char half[] = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(send(flood.back(), half, sizeof half - 1, MSG_NOSIGNAL), ssize_t(sizeof half - 1));
  }
  auto r = client().Get("/api/state");
  ASSERT_TRUE(r) << "the page is starved by a flood of connections";
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(page_gets_events());
  int told_to_retry = 0;
  for (size_t i = 0; i < 60; ++i) {
    std::string answer = read_until_closed(flood[i]);
    told_to_retry += answer.starts_with("HTTP/1.1 503") && answer.find("Retry-After: 2") != std::string::npos &&
                     answer.find("try again later") != std::string::npos;
  }
  EXPECT_EQ(told_to_retry, 60) << "the 60 oldest of 100 connections make room for the newer";

  // The 40 newest still hold their half requests, and the page's stream is open: SIGTERM ends the
  // run all the same, with its files complete.
  EXPECT_EQ(Stop(), 128 + SIGTERM) << "SIGTERM ends the run (-1: it hung)";
  reading = false;
  page.join();
  for (int fd : flood) {
    close(fd);
  }
  auto frames = read_frames(dir + "/frames.jsonl"); // (each line parses, the last one too)
  EXPECT_FALSE(frames.empty());
}

// An address vboard cannot listen on ends the command before the run, as other bad values do.
TEST_F(WebRun, BadAddressGetsOneLineAndStatus2) {
  // A port somebody listens on already, willing to share it (SO_REUSEPORT): vboard must not.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len);
  const std::string taken = std::to_string(ntohs(a.sin_port));

  const std::vector<std::string> refused = {"99999", "http", "127.0.0.1:", ":8080", "no.such.host.invalid:0",
                                            taken};
  for (const std::string &address : refused) {
    vboard_run::Result r = vboard({"--headless", "--core", "native", "--seconds", "0.1", "--web", address});
    EXPECT_EQ(r.status, 2) << address;
    EXPECT_TRUE(r.err.starts_with("vboard: --web: ")) << address << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << address << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << address << ": " << r.out;
  }
  close(holder);
}

// Only the address given is listened on: 127.0.0.1, not the other loopback addresses.
TEST_F(WebRun, ListensOnlyOnTheAddressGiven) {
  ASSERT_NO_FATAL_FAILURE(Start("native", {}, "127.0.0.1:0"));
  EXPECT_EQ(host, "127.0.0.1");
  httplib::Client other("127.0.0.2", port);
  other.set_connection_timeout(1, 0);
  EXPECT_FALSE(other.Get("/api/state"));
  EXPECT_TRUE(client().Get("/api/state"));
}

// Clients that never read their event streams, one that sends half a request, and another stream
// that is read: the run goes on and the reader gets its updates.
TEST_F(WebRun, StalledClientsCostTheRunNothing) {
  ASSERT_NO_FATAL_FAILURE(Start("native"));
  auto raw = [&](const std::string &bytes) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    return fd;
  };
  std::vector<int> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(raw("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  stalled.push_back(raw("POST /api/button HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Content-Length: 100\r\n\r\n{\"but"));

  // Events read by a client that keeps up.
  int events = 0;
  std::string got;
  httplib::Client reader = client();
  std::thread t([&] {
    reader.Get("/events", [&](const char *data, size_t n) {
      got.append(data, n);
      for (size_t at; (at = got.find("\n\n")) != std::string::npos; got.erase(0, at + 2)) {
        events += got.compare(0, 6, "data: ") == 0;
      }
      return events < 30;
    });
  });
  uint64_t last = state().value("time_ns", uint64_t(0));
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(500ms);
    uint64_t now = state().value("time_ns", uint64_t(0));
    EXPECT_GT(now, last) << "the run stood still";
    last = now;
  }
  t.join();
  for (int fd : stalled) {
    close(fd);
  }
  EXPECT_EQ(events, 30);
  EXPECT_EQ(Stop(), 128 + SIGTERM);
}

} // namespace

namespace {

// Typing from the page waits for the console's line up to a bound: while the run is paused nothing
// goes out, and text beyond the bound is refused whole with 503 and Retry-After; once the line has
// carried what came before, typing is taken again.
TEST_F(WebRun, TypingBeyondWhatWaitsForTheLineIsRefusedUntilItHasGoneOut) {
  ASSERT_NO_FATAL_FAILURE(Start("native"));
  ASSERT_EQ(post("/api/run", R"({"mode": "pause"})"), 202);
  const std::string text = R"({"text": ")" + std::string(256, 'x') + R"("})";
  int taken = 0;
  std::optional<httplib::Response> refused;
  for (int i = 0; i < 40 && !refused; ++i) {
    auto r = client().Post("/api/console", text, "application/json");
    ASSERT_TRUE(r);
    if (r->status == 202) {
      ++taken;
    } else {
      refused = *r;
    }
  }
  ASSERT_TRUE(refused) << "every text was taken while the run stood still";
  EXPECT_EQ(taken, 16); // 16 x 256 characters wait for the line
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
  EXPECT_NE(refused->body.find("still typing"), std::string::npos) << refused->body;

  ASSERT_EQ(post("/api/run", R"({"mode": "realtime"})"), 202);
  int status = 0;
  for (int attempt = 0; attempt < 50 && status != 202; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = post("/api/console", text);
  }
  EXPECT_EQ(status, 202) << "typing was not taken again after the line carried what waited";
  EXPECT_EQ(Stop(), 128 + SIGTERM);
}

// The page's Save button's request: a snapshot of the run, taken mid-run from the hook (inputs
// from the page among them), that vboard --load takes and goes on from; on the native core a
// refusal with what to use instead.
TEST_F(WebRun, SnapshotOfTheRunLoadsOnTheCommandLine) {
  ASSERT_NO_FATAL_FAILURE(Start("emulated"));
  ASSERT_EQ(post("/api/button", R"({"button": "right"})"), 202);
  ASSERT_EQ(post("/api/console", R"({"text": "status\r"})"), 202);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto r = client().Post("/api/snapshot", "{}", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_NE(r->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
  EXPECT_NE(r->body.find(" hook tap 1\n"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(" hook type 7374617475730d\n"), std::string::npos) << r->body;
  Stop();
  std::ofstream(dir + "/web.snap") << r->body;
  vboard_run::Result loaded =
      vboard({"--headless", "--core", "emulated", "--seconds", "20", "--load", dir + "/web.snap"});
  EXPECT_EQ(loaded.status, 0) << loaded.err;

  ASSERT_NO_FATAL_FAILURE(Start("native"));
  auto refused = client().Post("/api/snapshot", "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_NE(refused->body.find("--core emulated"), std::string::npos) << refused->body;
}

} // namespace

namespace {

// The line of a snapshot's file that holds the digest of the state it stands for.
std::string state_line(const std::string &snap) {
  auto at = snap.find("\nstate ");
  return at == std::string::npos ? std::string() : snap.substr(at + 1, snap.find('\n', at + 1) - at - 1);
}

// A snapshot at 3 s of a run that typed a command at 2 s, made on the command line.
std::string snapshot_at_3s(WebRun &run) {
  vboard_run::Result r = run.vboard({"--headless", "--core", "emulated", "--seconds", "3.5", "--type",
                                     "status\\r@2", "--save-at", "3", run.dir + "/s.snap"});
  EXPECT_EQ(r.status, 0) << r.err;
  return slurp(run.dir + "/s.snap");
}

// The page's Restore button with a snapshot file: the run goes on from the snapshot, its state the
// one a --load run reaches (the same digest), and the page shows the restored run's console in
// place of the old one's, at the snapshot's time.
TEST_F(WebPage, RestoreFromAFilePutsThePageOnTheSnapshotsRun) {
  std::string snap = snapshot_at_3s(*this);
  ASSERT_FALSE(snap.empty());
  ASSERT_NO_FATAL_FAILURE(Open("emulated"));
  if (!browser->started()) {
    return;
  }
  ASSERT_EQ(post("/api/console", R"({"text": "hello web\r"})"), 202);
  ASSERT_TRUE(eventually([&] { return shown()["console"].get<std::string>().find("hello web") != std::string::npos; }));
  ASSERT_EQ(post("/api/run", R"({"mode": "pause"})"), 202);

  // As a person picks the file in the button's dialog.
  browser->run("const dt = new DataTransfer(); dt.items.add(new File([" + json(snap).dump() +
               "], 's.snap')); const input = document.getElementById('restore-file'); input.files = dt.files; "
               "input.dispatchEvent(new Event('change')); return true;");
  ASSERT_TRUE(eventually([&] {
    json s = shown();
    std::string console = s["console"];
    return s["vtime"] == "3.000" && console.find("hello web") == std::string::npos &&
           console.find("status") != std::string::npos;
  })) << shown().dump();
  EXPECT_TRUE(shown()["link"] == "live");
  auto again = client().Post("/api/snapshot", "{}", "application/json");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(state_line(again->body), state_line(snap)) << "paused at the restored state";
  EXPECT_FALSE(state_line(snap).empty());
}

// What the restore route refuses, with the run left as it stands: the body that is no snapshot
// (400), one too large (413), another site's form (403), a snapshot the run cannot reach (409 and
// the reason); on the native core a refusal that names the emulated core.
TEST_F(WebRun, RestoreRefusesWhatItCannotTakeAndLeavesTheRun) {
  std::string snap = snapshot_at_3s(*this);
  std::string flipped = snap;
  flipped[flipped.size() / 2] ^= 1;
  ASSERT_NO_FATAL_FAILURE(Start("emulated"));
  ASSERT_EQ(post("/api/run", R"({"mode": "pause"})"), 202);
  ASSERT_TRUE(eventually([&] { return state().value("mode", "") == "pause"; }));
  uint64_t paused_at = state()["time_ns"];

  struct Case {
    const char *what;
    std::string body;
    std::string type;
    int status;
    std::string says;
  } cases[] = {
      {"not JSON", "snapshot", "application/json", 400, "not a JSON object"},
      {"no snapshot", "{}", "application/json", 400, "'snapshot' must be"},
      {"another key", R"({"snapshot": "x", "more": 1})", "application/json", 400, "no key 'more'"},
      {"too large", json{{"snapshot", std::string(size_t(1) << 20, 'x')}}.dump(), "application/json", 413,
       "larger than 1048576 bytes"},
      {"a form", "snapshot=x", "application/x-www-form-urlencoded", 403, "application/json"},
      {"not a snapshot", json{{"snapshot", "hello"}}.dump(), "application/json", 409, "not a vboard snapshot"},
      {"over the other routes' 4 KiB", json{{"snapshot", std::string(5000, 'x')}}.dump(), "application/json", 409,
       "not a vboard snapshot"},
      {"a changed byte", json{{"snapshot", flipped}}.dump(), "application/json", 409, "check"},
  };
  for (const Case &c : cases) {
    auto r = client().Post("/api/restore", c.body, c.type.c_str());
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
    EXPECT_NE(r->body.find(c.says), std::string::npos) << c.what << ": " << r->body;
  }
  EXPECT_EQ(state()["time_ns"], paused_at) << "the run stands where it was";
  EXPECT_EQ(state()["run"], 0);
  auto ok = client().Post("/api/restore", json{{"snapshot", snap}}.dump(), "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  EXPECT_TRUE(eventually([&] { return state()["run"] == 1; }));
  Stop();

  ASSERT_NO_FATAL_FAILURE(Start("native"));
  auto refused = client().Post("/api/restore", json{{"snapshot", snap}}.dump(), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_NE(refused->body.find("--core emulated"), std::string::npos) << refused->body;
}

} // namespace
