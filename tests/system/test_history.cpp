// The run's history at the rig: points of the emulated core (EmulatedCore::Point) reached by
// replays from power-on, exactly. Each replay is checked against the live run's whole state there
// (state_digest: memory, registers, the NVIC, the board's view), including points inside a block,
// the entry of an interrupt, and the last write a watchpoint would have caught.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "machine/history.h"
#include "machine/snapshot.h"

namespace {

using vboard::EmulatedCore;
using vboard::History;
using vboard::kMs;
using vboard::Rig;
using vboard::RunPoint;
using vboard::emulated::Reg;

vboard::CoreRequest request(bool fast_forward = true) {
  vboard::CoreRequest r;
  r.name = "emulated";
  r.debugger = true;
  r.fast_forward = fast_forward;
  return r;
}

// A live run with inputs of each kind: scheduled, between runs, and from the core's hook.
struct Live {
  Rig rig{request()};
  EmulatedCore &core = *rig.emulated();
  History history{rig};

  Live() {
    rig.press_at(Rig::Button::kRight, 300 * kMs);
    rig.type("status\r", 150 * kMs);
  }
  std::string digest() { return vboard::state_digest(rig); }
};

// The replay of `history` to `p`, which must get there exactly.
std::unique_ptr<Rig> Replay(const History &history, const RunPoint &p) {
  std::string error;
  auto r = history.replay(p, error);
  EXPECT_TRUE(r) << error;
  if (r) {
    EXPECT_EQ(r->emulated()->point(), p);
  }
  return r;
}

TEST(History, ReplaysComeToTheLiveRunsStateAtItsPoints) {
  Live live;
  struct Seen {
    RunPoint point;
    std::string digest;
  };
  std::vector<Seen> seen;
  // Points where runs ended (block starts), and points one by one from there (inside blocks,
  // across entries), with an input between runs and one from the hook.
  for (int i = 0; i < 9; ++i) {
    live.rig.core().run(53 * kMs);
    if (i == 3) {
      live.rig.tap(Rig::Button::kLeft);
    }
    seen.push_back({live.core.point(), live.digest()});
    for (int k = 0; k < 3; ++k) {
      RunPoint p = live.core.point();
      ASSERT_TRUE(live.core.run_to_point({p.instructions + 1 + uint64_t(k) * 5, p.entries, p.cycles}, kMs));
      seen.push_back({live.core.point(), live.digest()});
    }
  }
  bool typed = false;
  live.rig.core().run_until(
      [&] {
        if (!typed && live.rig.board().sched.now() >= 520 * kMs) {
          live.rig.type("help\r");
          typed = true;
        }
        return false;
      },
      30 * kMs);
  seen.push_back({live.core.point(), live.digest()});
  for (const Seen &s : seen) {
    auto r = Replay(live.history, s.point);
    ASSERT_TRUE(r);
    EXPECT_EQ(vboard::state_digest(*r), s.digest) << "at " << s.point.instructions << " instructions";
  }
  std::string error;
  EXPECT_TRUE(live.history.check(error)) << error;
}

TEST(History, APointIsTheSameWithoutTheIdleFastForward) {
  Rig with(request(true)), without(request(false));
  for (uint64_t n : {1'000ull, 250'000ull, 1'234'567ull, 3'000'001ull}) {
    ASSERT_TRUE(with.emulated()->run_to_point({n, 0, 0}, 10 * vboard::kSecond));
    ASSERT_TRUE(without.emulated()->run_to_point({n, 0, 0}, 10 * vboard::kSecond));
    EXPECT_EQ(with.emulated()->point(), without.emulated()->point());
    EXPECT_EQ(with.emulated()->point().instructions, n);
    EXPECT_EQ(vboard::state_digest(with), vboard::state_digest(without)) << n;
  }
}

TEST(History, ThePreviousPointLeadsOnToTheOneAfterIt) {
  // Points one instruction apart, and the entry of the tick's interrupt: its handler's first
  // instruction is a point after the interrupted code's.
  Live live;
  live.core.add_breakpoint(live.core.image().address_of("SysTickIntHandler"));
  live.rig.core().run(200 * kMs);
  ASSERT_EQ(live.core.debug_stop().kind, EmulatedCore::DebugStop::Kind::kBreakpoint);
  RunPoint entry = live.core.point();
  std::string error;
  auto before = live.history.previous(entry, error);
  ASSERT_TRUE(before) << error;
  EXPECT_EQ(before->instructions, entry.instructions) << "no instruction between the two";
  EXPECT_EQ(before->entries + 1, entry.entries);
  auto r = Replay(live.history, *before);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->emulated()->ipsr(), 0u) << "the tick interrupts the foreground";
  EXPECT_NE(r->emulated()->reg(Reg::kPc), live.core.reg(Reg::kPc));
  ASSERT_TRUE(r->emulated()->run_to_point({before->instructions, before->entries + 1, before->cycles}, kMs));
  EXPECT_EQ(r->emulated()->point(), entry);
  EXPECT_EQ(vboard::state_digest(*r), live.digest());

  // Inside the handler: one instruction back, then forward again.
  ASSERT_TRUE(live.core.run_to_point({entry.instructions + 4, entry.entries, 0}, kMs));
  RunPoint inside = live.core.point();
  auto back = live.history.previous(inside, error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->instructions + 1, inside.instructions);
  auto r2 = Replay(live.history, *back);
  ASSERT_TRUE(r2->emulated()->run_to_point({back->instructions, back->entries + 1, back->cycles}, kMs));
  EXPECT_EQ(vboard::state_digest(*r2), live.digest());

  // Power-on has no point before it.
  EXPECT_FALSE(live.history.previous({0, 0, 0}, error));
  EXPECT_EQ(error, "");
}

TEST(History, TheLastWriteAWatchpointCatchesIsWhereTheForwardRunStopped) {
  // The press at 300 ms raises the brightness: the forward run's watchpoint stop and the last
  // write found going back from later are the same point, right after the store.
  Live forward;
  uint32_t addr = forward.core.image().address_of("masterBrightness");
  ASSERT_TRUE(forward.core.add_watchpoint(addr, 2, vboard::emulated::Access::kWrite));
  vboard::ReplayStops stops;
  stops.watches.push_back({addr, 2, vboard::emulated::Access::kWrite});
  std::optional<EmulatedCore::WatchPoint> written;
  for (int stop = 0; stop < 2; ++stop) { // the start-up's copy of the initial value, then the press
    forward.rig.core().run(1000 * kMs);
    ASSERT_EQ(forward.core.debug_stop().kind, EmulatedCore::DebugStop::Kind::kWatchpoint);
    written = forward.core.take_watch_point();
    ASSERT_TRUE(written);
  }
  EXPECT_EQ(forward.core.peek(addr, 2), 60u);
  std::string error;
  auto exact = forward.history.access_point(*written, stops, error);
  ASSERT_TRUE(exact) << error;
  EXPECT_LT(exact->instructions, forward.core.point().instructions) << "the stop came at the next block";

  Live live;
  live.rig.core().run(900 * kMs);
  auto hit = live.history.last_hit_before(live.core.point(), stops, error);
  ASSERT_TRUE(hit) << error;
  EXPECT_EQ(hit->point, *exact);
  EXPECT_EQ(hit->addr, addr);
  auto r = Replay(live.history, hit->point);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->emulated()->peek(addr, 2), 60u);
  auto before = live.history.previous(hit->point, error);
  ASSERT_TRUE(before) << error;
  EXPECT_EQ(Replay(live.history, *before)->emulated()->peek(addr, 2), 50u) << "the store is the instruction between";

  // From the write: the one before it (the start-up's), and from there none.
  auto first = live.history.last_hit_before(hit->point, stops, error);
  ASSERT_TRUE(first) << error;
  EXPECT_EQ(Replay(live.history, first->point)->emulated()->peek(addr, 2), 50u);
  EXPECT_LT(first->point.instructions, 100u);
  EXPECT_FALSE(live.history.last_hit_before(first->point, stops, error));
  EXPECT_EQ(error, "");
}

} // namespace

namespace {

TEST(History, AnInputLogPastItsBoundEndsTheHistoryAndSaysSo) {
  Rig rig(request());
  rig.board().diag.set_quiet(true);
  size_t given = 0;
  for (; rig.inputs_complete() && given < 1'000'000; ++given) {
    rig.set_analog({"PE3", 1.0 + double(given % 7) / 10});
  }
  ASSERT_FALSE(rig.inputs_complete());
  EXPECT_GT(given * (sizeof(vboard::RigInput) + 3), Rig::kInputLog); // each with the input's name
  EXPECT_TRUE(rig.inputs().empty()) << "the log is let go";
  rig.tap(Rig::Button::kLeft);
  EXPECT_TRUE(rig.inputs().empty()) << "nothing more is kept";
  rig.core().run(20 * kMs);
  EXPECT_TRUE(rig.board().buttons.pressed(Rig::Button::kLeft)) << "the input itself still reaches the board";
  std::string error;
  EXPECT_FALSE(History(rig).available(error));
  EXPECT_EQ(error, vboard::kLogFull);
  EXPECT_FALSE(vboard::take_snapshot(rig, 0, error));
  EXPECT_EQ(error, vboard::kLogFull);
}

} // namespace

namespace {

// A point asleep in WFI lasts: it is reached at its cycle count, and goes on from there as the run.
TEST(History, APointAsleepIsReachedAtItsTime) {
  auto sleeping = [] {
    vboard::CoreRequest r = request();
    r.image_path = LEDLIGHT_BIN_DIR "/test-image-core.elf";
    auto rig = std::make_unique<Rig>(r);
    rig->emulated()->poke(rig->emulated()->image().address_of("g_ulScenario"), 5, 4); // the sleep scenario
    return rig;
  };
  auto live = sleeping(), again = sleeping();
  live->core().run(3 * kMs + 400 * vboard::kUs);
  RunPoint asleep = live->emulated()->point();
  ASSERT_TRUE(again->emulated()->run_to_point(asleep, 10 * kMs));
  EXPECT_EQ(again->board().sched.now(), live->board().sched.now());
  EXPECT_EQ(vboard::state_digest(*again), vboard::state_digest(*live));
  // Its first moment, right after the WFI, came earlier.
  auto first = sleeping();
  ASSERT_TRUE(first->emulated()->run_to_point({asleep.instructions, asleep.entries, 0}, 10 * kMs));
  EXPECT_LT(first->board().sched.now(), live->board().sched.now());
  for (Rig *r : {live.get(), again.get()}) {
    r->core().run(20 * kMs);
  }
  EXPECT_EQ(again->emulated()->word("g_ulResult"), 1u) << "ten ticks woke it";
  EXPECT_EQ(vboard::state_digest(*again), vboard::state_digest(*live));
}

} // namespace
