// A benchmark's run in a child process of its own: the firmware's host build keeps its state in
// statics, so every run needs a fresh image, and the child's peak memory is then its own.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <type_traits>

// Runs `run` in a forked child and returns what it returned (a plain struct, handed back through a
// pipe), with the child's peak resident memory in KiB; `failed` where the child gave nothing back.
template <typename Figures, typename Run> Figures run_in_child(Run run, long &peak_kib, Figures failed) {
  static_assert(std::is_trivially_copyable_v<Figures>);
  int fds[2];
  if (pipe(fds) != 0) {
    return failed;
  }
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Figures f = run();
    (void)!write(fds[1], &f, sizeof f);
    _exit(0);
  }
  close(fds[1]);
  Figures f = failed;
  if (read(fds[0], &f, sizeof f) != sizeof f) {
    f = failed;
  }
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  peak_kib = usage.ru_maxrss;
  return f;
}
