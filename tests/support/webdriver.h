// Just enough of a WebDriver client to drive Debian's chromium headless through chromedriver: open
// a page, run a script in it, click, press keys, take a screenshot.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace webdriver {

using nlohmann::json;

// A port nobody listens on now (the kernel's pick for a socket bound to port 0).
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class Browser {
public:
  // Starts chromedriver and a headless chromium with a window of `width` x `height`. Check
  // started(); why() tells what failed.
  Browser(int width = 1240, int height = 1300) {
    int port = free_port();
    driver_ = fork();
    if (driver_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      std::string p = "--port=" + std::to_string(port);
      execlp("chromedriver", "chromedriver", p.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    http_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    http_->set_read_timeout(60, 0);
    for (int i = 0; i < 100 && !http_->Get("/status"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"browserName", "chrome"},
                     {"goog:chromeOptions",
                      {{"binary", "/usr/bin/chromium"},
                       {"args",
                        {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--window-size=" + std::to_string(width) + "," + std::to_string(height)}}}}}}}}};
    json r = call("POST", "/session", caps);
    if (r.contains("sessionId")) {
      session_ = "/session/" + r["sessionId"].get<std::string>();
    } else {
      why_ = r.dump();
    }
  }
  ~Browser() {
    if (!session_.empty()) {
      call("DELETE", session_, nullptr);
    }
    if (driver_ > 0) {
      kill(driver_, SIGTERM);
      waitpid(driver_, nullptr, 0);
    }
  }
  Browser(const Browser &) = delete;
  Browser &operator=(const Browser &) = delete;

  bool started() const { return !session_.empty(); }
  const std::string &why() const { return why_; }

  void go(const std::string &url) { call("POST", session_ + "/url", {{"url", url}}); }
  // The value of `script` (a function body: `return ...`) run in the page.
  json run(const std::string &script) {
    return call("POST", session_ + "/execute/sync", {{"script", script}, {"args", json::array()}});
  }
  // Clicks the element `css` selects (pointer down and up at its centre).
  json click(const std::string &css) {
    json found = call("POST", session_ + "/element", {{"using", "css selector"}, {"value", css}});
    if (!found.is_object() || found.empty()) {
      return found;
    }
    std::string id = found.begin().value().get<std::string>();
    return call("POST", session_ + "/element/" + id + "/click", json::object());
  }
  // Presses and releases the keys of `keys` one after another, where the focus is.
  void keys(const std::string &keys) {
    json acts = json::array();
    for (char c : keys) {
      std::string k(1, c);
      if (c == '\r') {
        k = "\xee\x80\x87"; // U+E007, Enter
      }
      acts.push_back({{"type", "keyDown"}, {"value", k}});
      acts.push_back({{"type", "keyUp"}, {"value", k}});
    }
    call("POST", session_ + "/actions",
         {{"actions", {{{"type", "key"}, {"id", "keyboard"}, {"actions", acts}}}}});
  }
  // The page as a PNG.
  std::string screenshot() {
    json r = call("GET", session_ + "/screenshot", nullptr);
    return r.is_string() ? decode64(r.get<std::string>()) : std::string();
  }

private:
  // One WebDriver command; its "value".
  json call(const std::string &method, const std::string &path, const json &body) {
    httplib::Result res = method == "GET"      ? http_->Get(path.c_str())
                          : method == "DELETE" ? http_->Delete(path.c_str())
                                               : http_->Post(path.c_str(), body.dump(), "application/json");
    if (!res) {
      return {{"error", "no answer from chromedriver"}};
    }
    json r = json::parse(res->body, nullptr, false);
    return r.is_object() && r.contains("value") ? r["value"] : r;
  }
  static std::string decode64(const std::string &in) {
    std::string out;
    int bits = 0, acc = 0;
    for (char c : in) {
      int v = c >= 'A' && c <= 'Z'   ? c - 'A'
              : c >= 'a' && c <= 'z' ? c - 'a' + 26
              : c >= '0' && c <= '9' ? c - '0' + 52
              : c == '+'             ? 62
              : c == '/'             ? 63
                                     : -1;
      if (v < 0) {
        continue;
      }
      acc = (acc << 6) | v;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out += char((acc >> bits) & 0xFF);
      }
    }
    return out;
  }

  pid_t driver_ = -1;
  std::unique_ptr<httplib::Client> http_;
  std::string session_, why_;
};

} // namespace webdriver
