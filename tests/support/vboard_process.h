// vboard of this build as a background process that a test talks to (a debugger, a client): its
// stdout and stderr go to files in the test's folder, and the test waits for a line on stderr that
// says where to attach.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/vboard_run.h"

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
  // `marker`; returns what follows the marker on that line, or "" if it did not come.
  std::string start(std::vector<std::string> args, const std::string &marker) {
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
    for (int i = 0; i < 500; ++i) {
      std::string text = err();
      if (auto at = text.find(marker); at != std::string::npos) {
        auto end = text.find('\n', at);
        if (end != std::string::npos) {
          return text.substr(at + marker.size(), end - at - marker.size());
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }

  // Waits up to `limit` for the process to end; returns its exit status, or -1 if it did not end
  // (it is then killed).
  int wait(std::chrono::milliseconds limit = 20000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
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

  std::string out() const { return vboard_run::slurp(dir_ + "/out"); }
  std::string err() const { return vboard_run::slurp(dir_ + "/err"); }

private:
  std::string dir_;
  pid_t pid_ = -1;
};

} // namespace vboard_process
