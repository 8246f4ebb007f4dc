#include "cli/console_port.h"

#include "base/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace vboard::cli {

namespace {

constexpr uint8_t kIac = 255, kSb = 250, kSe = 240, kWill = 251, kDont = 254;

bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string errno_text() { return std::strerror(errno); }

// The pseudo-terminal: vboard holds the master, and the device is in raw mode until a client sets
// its own. A client is attached while somebody holds the device open; what comes before is kept,
// and sent once the client has had a moment to set up its line (a terminal program flushes the
// line as it does).
class PtyPort : public ConsolePort {
public:
  static constexpr auto kSettle = std::chrono::milliseconds(100);

  PtyPort(int master, std::string path, std::string link)
      : master_(master), path_(std::move(path)), link_(std::move(link)) {}
  ~PtyPort() override {
    if (!link_.empty()) {
      unlink(link_.c_str());
    }
    close(master_);
  }
  std::string where() const override { return link_.empty() ? path_ : path_ + " (link " + link_ + ")"; }

protected:
  int client() override { return master_; }
  void client_gone() override {} // a pseudo-terminal stays; the next client opens it again
  bool attached() override {
    pollfd p{master_, POLLIN, 0};
    bool open = ::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0;
    auto now = std::chrono::steady_clock::now();
    if (!open) {
      since_.reset();
      return false;
    }
    if (!since_) {
      since_ = now;
    }
    return now - *since_ >= kSettle;
  }

private:
  int master_;
  std::string path_, link_;
  std::optional<std::chrono::steady_clock::time_point> since_;
};

class TcpPort : public ConsolePort {
public:
  TcpPort(int listener, std::string where) : listener_(listener), where_(std::move(where)) {}
  ~TcpPort() override {
    if (client_ >= 0) {
      close(client_);
    }
    close(listener_);
  }
  std::string where() const override { return where_; }

protected:
  int client() override {
    // Accept whoever knocks: the first becomes the client, the others are told and sent away.
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) {
        break;
      }
      if (client_ < 0) {
        set_nonblocking(fd);
        client_ = fd;
        telnet_ = TelnetFilter{};
        first_ = FirstBytes{};
        held_.clear();
        (void)!send(fd, TelnetFilter::kGreeting, sizeof TelnetFilter::kGreeting - 1,
                    MSG_NOSIGNAL | MSG_DONTWAIT);
      } else {
        static const char kBusy[] = "vboard: the console has a client already\r\n";
        (void)!send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        close(fd);
      }
    }
    return client_;
  }
  void client_gone() override {
    close(client_);
    client_ = -1;
  }
  std::optional<std::string> filter_input(const std::string &bytes) override {
    if (!first_.watching()) {
      return telnet_.feed(bytes);
    }
    // The connection's first bytes are held until they show whether they start an HTTP request,
    // which is turned away (a web page can make a browser send one to any local port).
    held_ += bytes;
    switch (first_.feed(bytes)) {
    case HttpGuess::kYes:
      std::fprintf(stderr, "vboard: console: a client sent an HTTP request (a web page?) to the console "
                           "port; closed\n");
      held_.clear();
      return std::nullopt;
    case HttpGuess::kMaybe:
      return std::string();
    case HttpGuess::kNo:
      break;
    }
    return telnet_.feed(std::exchange(held_, {}));
  }
  ssize_t write_client(int fd, const char *bytes, size_t n) override {
    return send(fd, bytes, n, MSG_NOSIGNAL);
  }

private:
  int listener_;
  int client_ = -1;
  std::string where_;
  TelnetFilter telnet_;
  FirstBytes first_;
  std::string held_; // the first bytes while they are looked at
};

std::unique_ptr<ConsolePort> open_pty(const std::string &link, std::string &error) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || !set_nonblocking(master)) {
    error = "cannot open a pseudo-terminal: " + errno_text();
    if (master >= 0) {
      close(master);
    }
    return nullptr;
  }
  std::string path = ptsname(master);
  int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  termios t{};
  if (slave < 0 || tcgetattr(slave, &t) != 0) {
    error = "cannot open " + path + ": " + errno_text();
    close(master);
    return nullptr;
  }
  cfmakeraw(&t);
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  tcsetattr(slave, TCSANOW, &t);
  close(slave); // the settings stay with the device; with no one holding it, no client is attached
  if (!link.empty()) {
    // A stale link from an earlier run is replaced; anything else at that path is left alone.
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      unlink(link.c_str());
    }
    if (symlink(path.c_str(), link.c_str()) != 0) {
      error = "cannot make the link " + link + ": " + errno_text();
      close(master);
      return nullptr;
    }
  }
  return std::make_unique<PtyPort>(master, path, link);
}

std::unique_ptr<ConsolePort> open_tcp(const std::string &address, std::string &error) {
  Listener l = listen_on(address, "--console tcp", error);
  if (l.fd < 0) {
    return nullptr;
  }
  return std::make_unique<TcpPort>(l.fd, l.where);
}

} // namespace

std::unique_ptr<ConsolePort> ConsolePort::open(const std::string &choice, std::string &error) {
  if (choice == "pty") {
    return open_pty("", error);
  }
  if (choice.starts_with("pty:")) {
    if (choice.size() == 4) {
      error = "--console pty: the link needs a path (pty:PATH)";
      return nullptr;
    }
    return open_pty(choice.substr(4), error);
  }
  if (choice.starts_with("tcp:")) {
    return open_tcp(choice.substr(4), error);
  }
  error = "--console: '" + choice + "' is not stdio, pty, pty:LINK, tcp:PORT or tcp:HOST:PORT";
  return nullptr;
}

ConsolePort::~ConsolePort() = default;

void ConsolePort::poll(Rig &rig) {
  const Console &console = rig.board().console;
  int fd = client();
  if (fd < 0 || !attached()) {
    return;
  }
  size_t queued = console.queued();
  if (queued < kInputQueue) {
    std::vector<char> buf(kInputQueue - queued);
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n > 0) {
      auto typed = filter_input(std::string(buf.data(), size_t(n)));
      if (!typed) {
        client_gone();
        return;
      }
      if (!typed->empty()) {
        rig.type(*typed); // through the rig, which keeps every input of the run
      }
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != EIO)) {
      client_gone();
      return;
    }
  }
  flush_output(fd);
}

void ConsolePort::output(uint8_t byte) {
  if (out_.size() >= kOutputBuffer) {
    ++dropped_;
    return;
  }
  out_.push_back(byte);
}

void ConsolePort::flush_output(int fd) {
  while (!out_.empty()) {
    char buf[4096];
    size_t n = 0;
    for (auto it = out_.begin(); it != out_.end() && n < sizeof buf; ++it) {
      buf[n++] = char(*it);
    }
    ssize_t w = write_client(fd, buf, n);
    if (w <= 0) {
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        client_gone();
      }
      return;
    }
    out_.erase(out_.begin(), out_.begin() + w);
  }
}

ssize_t ConsolePort::write_client(int fd, const char *bytes, size_t n) { return write(fd, bytes, n); }

std::string TelnetFilter::feed(const std::string &bytes) {
  std::string out;
  for (char ch : bytes) {
    auto c = uint8_t(ch);
    if (state_ == State::kCr) {
      state_ = State::kData;
      if (c == 0) {
        continue; // CR NUL: the CR alone
      }
    }
    switch (state_) {
    case State::kCr:
    case State::kData:
      if (c == kIac) {
        state_ = State::kIac;
      } else {
        out += ch;
        state_ = c == '\r' ? State::kCr : State::kData;
      }
      break;
    case State::kIac:
      if (c == kIac) {
        out += ch; // an escaped data byte 0xFF
        state_ = State::kData;
      } else if (c >= kWill && c <= kDont) {
        state_ = State::kOption;
      } else if (c == kSb) {
        state_ = State::kSub;
      } else {
        state_ = State::kData; // a two-byte command (NOP, AYT, ...)
      }
      break;
    case State::kOption:
      state_ = State::kData;
      break;
    case State::kSub:
      if (c == kIac) {
        state_ = State::kSubIac;
      }
      break;
    case State::kSubIac:
      state_ = c == kSe ? State::kData : State::kSub;
      break;
    }
  }
  return out;
}

} // namespace vboard::cli
