// vboard of this build (VBOARD_PATH) as a background process that a test or a benchmark talks to
// (a debugger, a client): its stdout and stderr go to files in a folder of the caller's, and the
// caller waits for a line on stderr that says where to attach.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vboard_process {

using namespace std::chrono_literals;

class Process {
public:
  explicit Process(std::string dir) : dir_(std::move(dir)) {}
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  // Starts vboard with `args` (stdin from /dev/null) and waits until stderr holds a line with
  // `marker` (none if empty); returns what follows the marker on that line, or "" if it did not
  // come.
  std::string start(std::vector<std::string> args, const std::string &marker) {
    // A stderr left by a process before in the folder must not be taken for this one's.
    unlink((dir_ + "/err").c_str());
    pid_ = fork();
    if (pid_ == 0) {
      int in = open("/dev/null", O_RDONLY);
      int out = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char *> argv{const_cast<char *>(VBOARD_PATH)};
      for (auto &a : args) {
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      execv(VBOARD_PATH, argv.data());
      _exit(127);
    }
    if (marker.empty()) {
      return "";
    }
    auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      std::string text = err();
      if (auto at = text.find(marker); at != std::string::npos) {
        auto eol = text.find('\n', at);
        if (eol != std::string::npos) {
          return text.substr(at + marker.size(), eol - at - marker.size());
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    return "";
  }

  // Waits up to `limit` for the process to end; returns its exit status, or -1 if it did not end
  // (it is then killed).
  int wait(std::chrono::milliseconds limit = 20000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    rusage usage{};
    while (wait4(pid_, &status, WNOHANG, &usage) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    cpu_ = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The processor time (user and system) the process took, once it has ended.
  double cpu_seconds() const { return cpu_; }
  // Asks it to end (SIGTERM) and returns its exit status.
  int stop() {
    kill(pid_, SIGTERM);
    return wait();
  }
  // Whether it still runs (without collecting its status).
  bool running() const {
    siginfo_t si{};
    return pid_ > 0 && waitid(P_PID, id_t(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == 0;
  }

  std::string out() const { return slurp(dir_ + "/out"); }
  std::string err() const { return slurp(dir_ + "/err"); }

private:
  static std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::string dir_;
  pid_t pid_ = -1;
  double cpu_ = 0;
};

} // namespace vboard_process
