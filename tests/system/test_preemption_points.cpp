// The whole firmware, and a foreground of the test's own, on the native core with a hook that sees
// every preemption point (each point does all its work), and with only a pace hook (the session's)
// or none: a spin that finds nothing to do in its first cycle moves the clock on without a
// preemption point then, a point with nothing to do only asks whether the run ends, and the run is
// the same, frame for frame, byte for byte on the console, handler for handler, to the same time
// and the same events. The pace hook sees every tick, and comes every 10 ms of virtual time to a
// foreground that polls with nothing scheduled.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driverlib/cpu.h"
#include "driverlib/hw_ints.h"
#include "driverlib/hw_types.h"
#include "driverlib/systick.h"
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
  // A run with a condition ends at the point where it first holds, then one to a deadline.
  const bool echoed =
      rig.core().run_until([&] { return board.console.text().find("brightness") != std::string::npos; }, 2 * kSecond);
  text << "echoed " << echoed << " at " << uint64_t(board.sched.now()) << '\n';
  rig.core().run(3 * kSecond - board.sched.now());
  text << board.console.text() << "\nat " << uint64_t(board.sched.now()) << " events " << board.sched.events_run()
       << '\n';
  for (int e = 0; e < 160; ++e) {
    text << rig.core().entries(e) << ' '; // every exception's entries
  }
  text << '\n';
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

// A foreground of the test's own polls a register, masking interrupts now and then, while SysTick
// expires every 1,000 cycles: the log says after which of its accesses, and at what time, each
// handler ran and each run ended (at a deadline, by a stop from the handler).
std::vector<std::string> g_log;
NativeBoard *g_board = nullptr;
uint64_t g_accesses = 0;
int g_ticks = 0;

void OnTick() {
  g_log.push_back("tick " + std::to_string(uint64_t(g_board->sched.now())) + " after " + std::to_string(g_accesses));
  if (++g_ticks == 40) {
    g_board->core.stop();
  }
}

void Poll() {
  for (;;) {
    (void)(uint32_t)HWREG(0xE000E018); // SysTick's current value
    if (++g_accesses % 5 == 0) {
      CPUcpsid(); // an expiry while masked is taken at the cpsie
      HWREG(0xE000E400) = 0x20; // an interrupt's priority: nothing to do with SysTick
      CPUcpsie();
    }
  }
}

std::vector<std::string> PollingRuns(bool every_point) {
  NativeBoard board;
  vboard::Handler vectors[NUM_INTERRUPTS] = {};
  vectors[FAULT_SYSTICK] = OnTick;
  board.core.set_vectors(vectors, NUM_INTERRUPTS);
  g_log.clear();
  g_board = &board;
  g_accesses = 0;
  g_ticks = 0;
  if (every_point) {
    board.core.set_hook([] {});
  }
  SysTickPeriodSet(1000);
  SysTickIntEnable();
  SysTickEnable();
  for (Picos span : {Picos(0), 3 * vboard::kUs, 250 * vboard::kUs, 1 * kSecond}) {
    const bool returned = board.core.run(Poll, span);
    g_log.push_back("run ended " + std::to_string(returned) + " stopped " + std::to_string(board.core.stopped()) +
                    " at " + std::to_string(uint64_t(board.sched.now())) + " after " + std::to_string(g_accesses));
  }
  g_board = nullptr;
  return g_log;
}

TEST(PreemptionPoints, HandlersAndRunEndsComeAtTheSameAccessesWithAndWithoutAHookOnEveryPoint) {
  const std::vector<std::string> every = PollingRuns(true);
  ASSERT_EQ(every.size(), 44u); // 40 ticks (the last one stops its run) and four runs ended
  EXPECT_EQ(every.back().rfind("run ended 0 stopped 1", 0), 0u) << every.back();
  EXPECT_EQ(PollingRuns(false), every);
}

} // namespace
