// Duty changes of a running PWM half: the write that only stores the match value (neither half has
// anything to report at that moment) gives the same outputs as the write that first brings both
// counters up to now. Likewise a traced period start that reloads the counter at once against one
// that syncs it. The full paths are forced on a twin timer by a setting that changes no output of
// the halves compared: the PWM edge interrupt enabled but masked, or a masked periodic counter in
// the other half.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/diag.h"
#include "base/scheduler.h"
#include "chip/timer.h"
#include "driverlib/hw_timer.h"

namespace {

using vboard::Picos;
using vboard::Timer;

struct Seen {
  std::vector<std::pair<bool, Picos>> edges[2];
  std::vector<uint32_t> reads;
  std::vector<long> duties; // duty in millionths
};

// How a twin differs: the two halves' modes (as the board's timers 1 and 0 use them).
struct Twin {
  const char *name;
  uint32_t tamr, tbmr;  // the halves' modes on the timer whose duty writes store the match alone
  uint32_t forced_tamr; // timer A's mode on the twin, which takes the full path
  bool compare_a;       // whether half A's output is the same on both (it is PWM on both)
};

constexpr uint32_t kPwm = TIMER_TAMR_TAAMS | TIMER_TAMR_TAMR_PERIOD;
constexpr uint32_t kLoad = 0x3FF; // 1,024 clocks a period

Seen RunTimer(uint32_t tamr, uint32_t tbmr, bool traced, uint32_t seed) {
  vboard::Scheduler sched;
  vboard::Diagnostics diag;
  Timer timer(1, sched, diag);
  Seen seen;
  for (int i = 0; i < 2; ++i) {
    timer.ccp(Timer::Half(i)).connect([&seen, i](const vboard::Edge *e, size_t count) {
      for (size_t n = 0; n < count; ++n) {
        seen.edges[i].push_back({e[n].level, e[n].when});
      }
    });
    if (traced) {
      timer.ccp(Timer::Half(i)).demand();
    }
  }
  timer.write(TIMER_O_CFG, TIMER_CFG_16_BIT, 4);
  timer.write(TIMER_O_TAMR, tamr, 4);
  timer.write(TIMER_O_TBMR, tbmr, 4);
  timer.write(TIMER_O_TAILR, kLoad, 4);
  timer.write(TIMER_O_TBILR, kLoad, 4);
  timer.write(TIMER_O_TAMATCHR, 0x100, 4);
  timer.write(TIMER_O_TBMATCHR, 0x200, 4);
  timer.write(TIMER_O_CTL, TIMER_CTL_TAEN | TIMER_CTL_TBEN | TIMER_CTL_TBPWML, 4);

  // Duty changes at times that fall anywhere within a clock, reads of both halves' counters, a
  // clock change and a new load value part way.
  std::mt19937 rng(seed);
  const uint32_t matches[] = {0, 1, kLoad - 1, kLoad, kLoad + 1, 0xFFFF};
  Picos t = 0;
  for (int step = 0; step < 400; ++step) {
    t += Picos(rng() % 40'000'000); // up to 40 us: within a period or past several
    sched.run_until(t);
    switch (rng() % 8) {
    case 0:
    case 1:
    case 2: {
      uint32_t m = rng() % 4 == 0 ? matches[rng() % std::size(matches)] : rng() % (kLoad + 1);
      timer.write(rng() % 2 ? TIMER_O_TAMATCHR : TIMER_O_TBMATCHR, m, 4);
      break;
    }
    case 3:
      for (uint32_t off :
           {TIMER_O_TAR, TIMER_O_TBR, TIMER_O_TAV, TIMER_O_TBV, TIMER_O_TAMATCHR, TIMER_O_TBMATCHR}) {
        seen.reads.push_back(timer.read(off, 4));
      }
      break;
    case 4:
      seen.duties.push_back(std::lround(timer.duty(Timer::Half::kA) * 1e6));
      seen.duties.push_back(std::lround(timer.duty(Timer::Half::kB) * 1e6));
      break;
    default:
      break;
    }
    if (step == 150) {
      sched.set_cpu_hz(80'000'000);
    }
    if (step == 250) {
      timer.write(TIMER_O_TBILR, kLoad / 2, 4);
    }
  }
  sched.run_until(t + 200 * vboard::kUs);
  return seen;
}

TEST(TimerDuty, StoringTheMatchAloneGivesWhatSyncingFirstGives) {
  const Twin setups[] = {
      // Timer 1 on the board: both halves PWM; the twin's half A has its edge interrupt enabled
      // (masked), so each sync works out its capture events.
      {"both halves PWM", kPwm, kPwm, kPwm | TIMER_TAMR_TAPWMIE, true},
      // Timer 0 on the board: half B PWM, half A enabled in no counting mode; the twin's half A
      // counts periodically with its time-out masked.
      {"one half PWM", 0, kPwm, TIMER_TAMR_TAMR_PERIOD, false},
  };
  for (const Twin &s : setups) {
    for (bool traced : {false, true}) {
      for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(std::string(s.name) + (traced ? ", edges traced" : "") + ", seed " +
                     std::to_string(seed));
        Seen fast = RunTimer(s.tamr, s.tbmr, traced, seed);
        Seen full = RunTimer(s.forced_tamr, s.tbmr, traced, seed);
        EXPECT_EQ(fast.edges[1], full.edges[1]);
        if (traced) {
          EXPECT_GT(fast.edges[1].size(), 100u);
        }
        ASSERT_EQ(fast.reads.size(), full.reads.size());
        ASSERT_FALSE(fast.reads.empty());
        for (size_t i = 0; i < fast.reads.size(); ++i) {
          bool of_a = i % 6 == 0 || i % 6 == 2 || i % 6 == 4;
          if (s.compare_a || !of_a) {
            EXPECT_EQ(fast.reads[i], full.reads[i]) << "read " << i;
          }
        }
        if (s.compare_a) {
          EXPECT_EQ(fast.edges[0], full.edges[0]);
          EXPECT_EQ(fast.duties, full.duties);
        } else {
          for (size_t i = 1; i < fast.duties.size(); i += 2) {
            EXPECT_EQ(fast.duties[i], full.duties[i]) << i;
          }
        }
      }
    }
  }
}

} // namespace
