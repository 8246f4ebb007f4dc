// Runs the vboard command of this build as a script would: arguments quoted for the shell, stdin
// from /dev/null, stdout and stderr captured, the exit status. Each test gets a folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vboard_run {

struct Result {
  int status = -1;
  std::string out, err;
};

inline std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// `command` followed by `arg` quoted for the shell.
inline std::string with_arg(std::string command, const std::string &arg) {
  command += " '";
  for (char c : arg) {
    if (c == '\'') {
      command += "'\\''";
    } else {
      command += c;
    }
  }
  command += '\'';
  return command;
}

struct Fixture : ::testing::Test {
  std::string dir;
  void SetUp() override {
    dir = ::testing::TempDir() + "vboard_run_" + std::to_string(getpid());
    ASSERT_EQ(std::system(with_arg("mkdir -p", dir).c_str()), 0);
  }
  void TearDown() override { (void)!std::system(with_arg("rm -rf", dir).c_str()); }

  // Runs vboard with `args`.
  Result vboard(const std::vector<std::string> &args) {
    std::string cmd = with_arg("", VBOARD_PATH);
    for (const auto &a : args) {
      cmd = with_arg(cmd, a);
    }
    cmd = with_arg(with_arg(cmd + " </dev/null >", dir + "/out") + " 2>", dir + "/err");
    int rc = std::system(cmd.c_str());
    Result r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = slurp(dir + "/out");
    r.err = slurp(dir + "/err");
    return r;
  }
};

} // namespace vboard_run
