// The whole firmware with SSI2's frames worked out as a stream and with one event per frame (the
// byte path), on each core: a run with presses, held buttons and typing shows the same trace (the
// default signals, SSI2's interrupt line and the channel's completion), the same frames and the same
// console output, byte for byte. And on the native core the strip's frames from PB7's edges against
// those it takes whole from SSI2, where nothing needs the edges.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "machine/board.h"
#include "support/firmware_rig.h"

namespace {

using vboard::kMs;
using vboard::kSecond;
using vboard::Picos;

constexpr Picos kRun = 12 * kSecond;

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One run on `core_name`; the trace goes to `dir`/NAME.vcd, frames and console to NAME.txt.
void Run(const std::string &core_name, bool streaming, const std::string &out) {
  vboard::Rig rig(firmware_request(core_name));
  vboard::Board &board = rig.board();
  board.diag.set_quiet(true);
  board.ssi2.set_streaming(streaming);
  board.probe_defaults();
  for (const char *p : {"ssi2_irq", "udma_ch13_done", "systick_irq"}) {
    board.probe(p);
  }
  std::string error;
  board.trace.start(out + ".vcd", error);
  std::ofstream text(out + ".txt");
  board.strip.on_frame([&](const vboard::Frame &f) {
    text << uint64_t(f.time / vboard::kNs) << ' ' << f.bits << ' ' << f.violation_count;
    for (const vboard::Rgb &c : f.leds) {
      text << ' ' << int(c.r) << ',' << int(c.g) << ',' << int(c.b);
    }
    text << '\n';
  });
  for (int s = 1; s < 12; s += 3) {
    rig.press_at(vboard::Buttons::Button::kRight, Picos(s) * kSecond, 100 * kMs);
    rig.press_at(vboard::Buttons::Button::kLeft, Picos(s + 1) * kSecond + 3 * kMs, 1500 * kMs);
  }
  rig.type("ab\x7f"
           "c\rx\x08y\r",
           300 * kMs);
  rig.type("hello\r", 7 * kSecond);
  rig.core().run(kRun);
  board.trace.stop(error);
  text << board.console.text();
}

// The run in a child process: the firmware's host build keeps its state in statics.
void RunApart(const std::string &core_name, bool streaming, const std::string &out) {
  pid_t pid = fork();
  if (pid == 0) {
    Run(core_name, streaming, out);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct StreamReference : ::testing::TestWithParam<const char *> {};

TEST_P(StreamReference, TraceFramesAndConsoleAreTheBytePathsByteForByte) {
  const std::string core = GetParam();
  const std::string dir = ::testing::TempDir() + "stream_reference_" + std::to_string(getpid());
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  RunApart(core, false, dir + "/bytes");
  RunApart(core, true, dir + "/stream");
  const std::string vcd = slurp(dir + "/bytes.vcd"), text = slurp(dir + "/bytes.txt");
  ASSERT_GT(vcd.size(), 100000u);
  ASSERT_NE(text.find("hello"), std::string::npos); // the firmware echoed what was typed
  EXPECT_TRUE(slurp(dir + "/stream.vcd") == vcd) << "the traces differ";
  EXPECT_EQ(slurp(dir + "/stream.txt"), text);
  (void)!std::system(("rm -rf " + dir).c_str());
}

// The frames of a run with presses (the brightness marker, new colours), as text in detail: times,
// bits, colours, pulse statistics, every violation kept.
std::string FrameText(const vboard::Frame &f) {
  std::ostringstream o;
  o << uint64_t(f.time) << ' ' << uint64_t(f.first_edge) << ' ' << uint64_t(f.last_edge) << ' ' << f.bits
    << ' ' << f.violation_count;
  for (const vboard::Rgb &c : f.leds) {
    o << ' ' << int(c.r) << ',' << int(c.g) << ',' << int(c.b);
  }
  for (const vboard::PulseStats *p : {&f.t0h, &f.t0l, &f.t1h, &f.t1l, &f.period}) {
    o << " [" << uint64_t(p->min) << ' ' << uint64_t(p->max) << ' ' << p->count << ']';
  }
  for (const vboard::Violation &v : f.violations) {
    o << " {" << uint64_t(v.time) << ' ' << v.led << ' ' << v.bit << ' ' << v.what << '}';
  }
  return o.str();
}

// On the native core, with PB7's edges made for a watcher on the pin or not made at all (the
// strip takes SSI2's frames whole); the frames go to `out`.
void RunWatched(vboard::Strip::Part part, bool watched, const std::string &out) {
  vboard::Rig rig(firmware_request("native"));
  vboard::Board &board = rig.board();
  board.diag.set_quiet(true);
  board.strip.set_part(part);
  size_t edges = 0;
  if (watched) {
    board.gpiob.pin(7).connect([&](const vboard::Edge *, size_t n) { edges += n; });
  }
  std::ofstream text(out);
  board.strip.on_frame([&](const vboard::Frame &f) { text << FrameText(f) << '\n'; });
  for (int s = 1; s < 4; s += 2) {
    rig.press_at(vboard::Buttons::Button::kRight, Picos(s) * kSecond, 100 * kMs);
    rig.press_at(vboard::Buttons::Button::kLeft, Picos(s + 1) * kSecond, 700 * kMs);
  }
  rig.core().run(4 * kSecond);
  text << "frames " << board.strip.frame_count() << " violations " << board.strip.violation_count() << '\n';
  if (watched && edges == 0) {
    _exit(3); // the watcher saw nothing: the comparison would prove nothing
  }
}

// Whether the strip decodes its frames from the pin's edges or takes them whole as SSI2 sends
// them, each part's timing table gives the same frames, violations and times: the firmware's
// 600 ns high of a 1 is outside the WS2812B's table; the WS2812B-V5 latches only after its longer
// reset time, past the image's 60 us gap.
TEST(StripTransaction, TheWholeFirmwaresFramesAreThoseOfThePinsEdges) {
  using Part = vboard::Strip::Part;
  const std::string dir = ::testing::TempDir() + "strip_transaction_" + std::to_string(getpid());
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  for (Part part : {Part::kWs2812, Part::kWs2812b, Part::kWs2812bV5}) {
    SCOPED_TRACE(std::string(vboard::Strip::part_name(part)));
    for (bool watched : {true, false}) {
      pid_t pid = fork();
      if (pid == 0) {
        RunWatched(part, watched, dir + (watched ? "/edges.txt" : "/runs.txt"));
        _exit(0);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string edges = slurp(dir + "/edges.txt");
    ASSERT_GT(edges.size(), 10000u);
    EXPECT_TRUE(slurp(dir + "/runs.txt") == edges) << "the frames differ";
    // Violations are what the WS2812B's table finds, and only it.
    EXPECT_EQ(edges.find(" violations 0\n") == std::string::npos, part == Part::kWs2812b);
  }
  (void)!std::system(("rm -rf " + dir).c_str());
}

INSTANTIATE_TEST_SUITE_P(Cores, StreamReference, ::testing::Values("native", "emulated"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
