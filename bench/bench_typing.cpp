// A typing flood: the whole firmware from reset on each core while a client types as fast as the
// console's line carries it (what the console port does with a client that sends without pause:
// every millisecond of virtual time the console is topped up to 256 characters queued). Per run:
// virtual seconds per wall second, characters typed, scheduler events per character typed, the
// rig's input log and the peak memory. A short and a long run of each core: the memory should be
// the same.
//
// Every run is a child process of its own: the firmware's host build keeps its state in statics,
// and the child's peak memory is its own.
//
//   bench_typing [--seconds S] [--long S] [--core NAME]   (defaults 30 and 300, both cores)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "in_child.h"
#include "machine/board.h"
#include "support/firmware_rig.h"

namespace {

using vboard::kMs;
using vboard::kSecond;
using vboard::Picos;

// What a child reports.
struct Figures {
  double wall_s = -1;
  double chars = 0, events = 0;
  double log_entries = 0, log_bytes = 0;
  long peak_kib = 0;
};

constexpr size_t kQueued = 256;

// In the child: one run with the flood.
Figures run_child(std::string_view core, double seconds) {
  Figures f;
  vboard::Rig rig(firmware_request(std::string(core)));
  vboard::Board &board = rig.board();
  board.diag.set_quiet(true);
  // A command line the firmware knows, then one it does not, over and over (more than the
  // firmware can take in while it answers: it reports input lost, as it does on a board).
  const std::string lines = "status\r" + std::string(20, 'x') + "\r";
  size_t next = 0;
  Picos next_poll = 0;
  uint64_t typed = 0;
  rig.core().set_hook([&] {
    const Picos now = board.sched.now();
    if (now < next_poll) {
      return;
    }
    next_poll = now + kMs;
    size_t queued = board.console.queued();
    if (queued >= kQueued) {
      return;
    }
    std::string text;
    for (size_t i = queued; i < kQueued; ++i) {
      text += lines[next];
      next = (next + 1) % lines.size();
    }
    typed += text.size();
    rig.type(text);
  });
  const uint64_t events0 = board.sched.events_run();
  auto t0 = std::chrono::steady_clock::now();
  rig.core().run(Picos(seconds * double(kSecond)));
  f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.events = double(board.sched.events_run() - events0);
  f.chars = double(typed);
  f.log_entries = double(rig.inputs().size());
  for (const auto &in : rig.inputs()) {
    f.log_bytes += double(sizeof in + in.text.capacity());
  }
  if (rig.core().fault() || board.strip.frame_count() + 1 < uint64_t(seconds * 20) ||
      board.console.text().empty()) {
    f.wall_s = -1; // the firmware did not run and answer as it should: no figure
  }
  return f;
}

Figures run_forked(std::string_view core, double seconds) {
  long peak_kib = 0;
  Figures f = run_in_child([&] { return run_child(core, seconds); }, peak_kib, Figures{});
  f.peak_kib = peak_kib;
  return f;
}

} // namespace

int main(int argc, char **argv) {
  double seconds = 30, long_seconds = 300;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) {
      seconds = std::atof(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--long") == 0) {
      long_seconds = std::atof(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--core") == 0) {
      only = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: bench_typing [--seconds S] [--long S] [--core NAME]\n");
      return 2;
    }
  }
  std::printf("%-9s %9s %12s %11s %12s %10s %12s %10s\n", "core", "virtual s", "virtual/wall", "chars",
              "events/char", "log items", "log bytes", "peak MiB");
  bool ok = true;
  for (std::string_view core : {"native", "emulated"}) {
    if (!only.empty() && core != only) {
      continue;
    }
    for (double s : {seconds, long_seconds}) {
      Figures f = run_forked(core, s);
      if (f.wall_s <= 0) {
        std::printf("%-9s %9.0f  the run failed\n", std::string(core).c_str(), s);
        ok = false;
        continue;
      }
      std::printf("%-9s %9.0f %12.0f %11.0f %12.2f %10.0f %12.0f %10.1f\n", std::string(core).c_str(), s,
                  s / f.wall_s, f.chars, f.events / f.chars, f.log_entries, f.log_bytes,
                  double(f.peak_kib) / 1024);
    }
  }
  return ok ? 0 : 1;
}
