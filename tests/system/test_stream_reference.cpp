// The whole firmware with SSI2's frames worked out as a stream and with one event per frame (the
// byte path), on each core: a run with presses, held buttons and typing shows the same trace (the
// default signals, SSI2's interrupt line and the channel's completion), the same frames and the same
// console output, byte for byte.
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

INSTANTIATE_TEST_SUITE_P(Cores, StreamReference, ::testing::Values("native", "emulated"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
