// The whole firmware on the native core with a hook that sees every preemption point, and with
// only a pace hook (the session's): a spin that finds nothing to do in its first cycle moves the
// clock on without a preemption point then, and the run is the same, frame for frame, byte for
// byte on the console, to the same time and the same events. The pace hook sees every tick, and
// comes every 10 ms of virtual time to a foreground that polls with nothing scheduled.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driverlib/hw_types.h"
#include "machine/board.h"
#include "support/firmware_rig.h"
#include "support/native_board.h"

namespace {

using vboard::kMs;
using vboard::kSecond;
using vboard::Picos;

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One run; frames, console, the clock and the events run go to `out`. Exits 3 when the pace hook
// missed a tick or saw the clock stand still.
void RunFirmware(bool every_point, const std::string &out) {
  vboard::Rig rig(firmware_request("native"));
  vboard::Board &board = rig.board();
  board.diag.set_quiet(true);
  std::ofstream text(out);
  board.strip.on_frame([&](const vboard::Frame &f) {
    text << uint64_t(f.time) << ' ' << uint64_t(f.first_edge) << ' ' << f.bits << ' ' << f.violation_count;
    for (const vboard::Rgb &c : f.leds) {
      text << ' ' << int(c.r) << ',' << int(c.g) << ',' << int(c.b);
    }
    text << '\n';
  });
  uint64_t points = 0;
  std::vector<Picos> paced;
  if (every_point) {
    rig.core().set_hook([&] { ++points; });
  } else {
    rig.core().set_pace_hook([&] { paced.push_back(board.sched.now()); });
  }
  rig.press_at(vboard::Buttons::Button::kRight, 500 * kMs, 100 * kMs);
  rig.press_at(vboard::Buttons::Button::kLeft, 1200 * kMs, 900 * kMs);
  rig.type("status\rbrightness 40\r", 300 * kMs);
  rig.core().run(3 * kSecond);
  text << board.console.text() << "\nat " << uint64_t(board.sched.now()) << " events " << board.sched.events_run()
       << '\n';
  if (every_point && points == 0) {
    _exit(3);
  }
  for (size_t i = 0; !every_point && i < paced.size(); ++i) {
    const Picos before = i == 0 ? 0 : paced[i - 1];
    if (paced[i] <= before || paced[i] - before > 10 * kMs) {
      _exit(3);
    }
  }
  if (!every_point && (paced.empty() || 3 * kSecond - paced.back() > 10 * kMs)) {
    _exit(3);
  }
}

TEST(PreemptionPoints, ARunWithoutAHookOnEveryPointIsTheRunWithOne) {
  const std::string dir = ::testing::TempDir() + "preemption_points_" + std::to_string(getpid());
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  for (bool every_point : {true, false}) {
    pid_t pid = fork();
    if (pid == 0) {
      RunFirmware(every_point, dir + (every_point ? "/every.txt" : "/paced.txt"));
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (every_point ? "every point" : "paced");
  }
  const std::string every = slurp(dir + "/every.txt");
  ASSERT_GT(every.size(), 5000u);
  ASSERT_NE(every.find("brightness"), std::string::npos); // the firmware echoed what was typed
  EXPECT_TRUE(slurp(dir + "/paced.txt") == every) << "the runs differ";
  (void)!std::system(("rm -rf " + dir).c_str());
}

TEST(PreemptionPoints, APaceHookComesToAForegroundThatPollsWithNothingScheduled) {
  NativeBoard board;
  std::vector<Picos> paced;
  board.core.set_pace_hook([&] {
    paced.push_back(board.sched.now());
    if (paced.size() == 3) {
      board.core.stop();
    }
  });
  const bool returned = board.core.run(
      [] {
        for (;;) {
          (void)(uint32_t)HWREG(0x400FE000); // the device identification: always clocked
        }
      },
      1 * kSecond);
  EXPECT_FALSE(returned);
  EXPECT_TRUE(board.core.stopped());
  ASSERT_EQ(paced.size(), 3u);
  for (size_t i = 0; i < paced.size(); ++i) {
    const Picos before = i == 0 ? 0 : paced[i - 1];
    EXPECT_GT(paced[i], before);
    EXPECT_LE(paced[i] - before, 10 * kMs + 1 * vboard::kUs);
  }
}

} // namespace
