// The scheduler: cancelling (never runs, harmless on a run or unknown id, a reused slot does not
// bring an old id back), the order of events at one time (as scheduled, also when scheduled from a
// running event), what run_until and advance_to do to the clock and to the events due, and deferred
// steps among the events (their order at one time, taken back, a run ending inside their span).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/scheduler.h"

namespace {

using vboard::EventId;
using vboard::kNs;
using vboard::kUs;
using vboard::Picos;
using vboard::Scheduler;

// The events that ran, by name, with the clock each one saw.
struct Log {
  Scheduler &sched;
  std::vector<std::string> names;
  std::vector<Picos> times;

  std::function<void()> event(std::string name) {
    return [this, name] {
      names.push_back(name);
      times.push_back(sched.now());
    };
  }
};

struct SchedulerTest : ::testing::Test {
  Scheduler sched;
  Log log{sched, {}, {}};
};

// ---- Cancel.

TEST_F(SchedulerTest, CancelledEventNeverRunsAndTheOthersDo) {
  sched.at(1 * kUs, log.event("a"));
  EventId b = sched.at(2 * kUs, log.event("b"));
  sched.at(3 * kUs, log.event("c"));
  ASSERT_TRUE(sched.pending(b));
  sched.cancel(b);
  EXPECT_FALSE(sched.pending(b));
  sched.run_until(10 * kUs);
  EXPECT_EQ(log.names, (std::vector<std::string>{"a", "c"}));
}

TEST_F(SchedulerTest, CancelledEarliestEventIsNotTheNextTime) {
  EventId a = sched.at(1 * kUs, log.event("a"));
  sched.at(5 * kUs, log.event("b"));
  sched.cancel(a);
  EXPECT_EQ(sched.next_time(), std::optional<Picos>(5 * kUs));
  sched.run_until(*sched.next_time());
  EXPECT_EQ(log.names, (std::vector<std::string>{"b"}));
  EXPECT_EQ(sched.now(), 5 * kUs);
  EXPECT_FALSE(sched.next_time());
}

// One event cancels another due at the same time, and one due later: neither runs.
TEST_F(SchedulerTest, EventCancelsOthersFromInsideTheRun) {
  EventId same = 0, later = 0;
  sched.at(1 * kUs, [&] {
    log.event("canceller")();
    sched.cancel(same);
    sched.cancel(later);
  });
  same = sched.at(1 * kUs, log.event("same"));
  later = sched.at(2 * kUs, log.event("later"));
  sched.at(2 * kUs, log.event("kept"));
  sched.run_until(3 * kUs);
  EXPECT_EQ(log.names, (std::vector<std::string>{"canceller", "kept"}));
}

// Ids that name nothing pending: 0, one never handed out, one whose event has run, one already
// cancelled. Cancelling them touches none of the events that are pending.
TEST_F(SchedulerTest, CancellingAnIdThatIsNotPendingIsHarmless) {
  EventId ran = sched.at(1 * kUs, log.event("ran"));
  EventId twice = sched.at(1 * kUs, log.event("cancelled"));
  sched.cancel(twice);
  sched.run_until(1 * kUs);
  sched.at(2 * kUs, log.event("x"));
  sched.at(3 * kUs, log.event("y"));
  for (EventId id : {EventId(0), ran, twice, EventId(0xFFFF'FFFFull), (EventId(7) << 32) | 1, ~EventId(0)}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(sched.pending(id));
    sched.cancel(id);
  }
  sched.run_until(10 * kUs);
  EXPECT_EQ(log.names, (std::vector<std::string>{"ran", "x", "y"}));
}

// A slot freed by a cancel or by a run is taken by the next event; the old id stays dead and
// cancelling it does not reach the new event.
TEST_F(SchedulerTest, ReusedSlotDoesNotReviveTheOldId) {
  for (bool by_cancel : {true, false}) {
    SCOPED_TRACE(by_cancel ? "slot freed by cancel" : "slot freed by running");
    Scheduler s;
    Log l{s, {}, {}};
    EventId old_id = s.at(1 * kUs, l.event("old"));
    if (by_cancel) {
      s.cancel(old_id);
    } else {
      s.run_until(1 * kUs);
    }
    EventId new_id = s.at(2 * kUs, l.event("new"));
    EXPECT_NE(new_id, old_id);
    EXPECT_FALSE(s.pending(old_id));
    EXPECT_TRUE(s.pending(new_id));
    s.cancel(old_id);
    EXPECT_TRUE(s.pending(new_id));
    s.run_until(5 * kUs);
    std::vector<std::string> want{"new"};
    if (!by_cancel) {
      want.insert(want.begin(), "old");
    }
    EXPECT_EQ(l.names, want);
  }
}

// The pattern of a periodic model: the event schedules its successor (which takes the slot just
// freed) and then cancels its own id, as a model does that cancels "its" event before re-arming.
TEST_F(SchedulerTest, EventThatReschedulesItselfThenCancelsItsOwnIdKeepsTheSuccessor) {
  EventId current = 0;
  int runs = 0;
  std::function<void()> tick = [&] {
    ++runs;
    EventId mine = current;
    if (runs < 5) {
      current = sched.after(1 * kUs, tick);
    }
    sched.cancel(mine);
  };
  current = sched.at(1 * kUs, tick);
  sched.run_until(100 * kUs);
  EXPECT_EQ(runs, 5);
}

// ---- Order.

TEST_F(SchedulerTest, EventsRunInTimeOrderAndAtOneTimeInTheOrderScheduled) {
  // Times scattered so that the heap reorders its entries; ties at several times.
  const Picos times[] = {5, 3, 5, 1, 3, 5, 2, 1, 4, 5, 3, 1, 2, 5, 4, 3, 1, 5, 2, 4};
  std::vector<std::pair<Picos, int>> want;
  for (int i = 0; i < int(std::size(times)); ++i) {
    sched.at(times[i] * kNs, log.event(std::to_string(i)));
    want.emplace_back(times[i] * kNs, i);
  }
  std::stable_sort(want.begin(), want.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  sched.run_until(10 * kNs);
  ASSERT_EQ(log.names.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(log.names[i], std::to_string(want[i].second)) << "position " << i;
    EXPECT_EQ(log.times[i], want[i].first) << "position " << i;
  }
}

// Events scheduled from a running event for the time it runs at (or for the past, which counts as
// now) come after the events already waiting at that time, in the order they were scheduled, and
// within the same run; so does a chain in which each schedules the next.
TEST_F(SchedulerTest, EventsScheduledFromARunningEventAtTheSameTimeQueueBehind) {
  sched.at(1 * kUs, [&] {
    log.event("first")();
    sched.at(1 * kUs, log.event("nested now"));
    sched.at(0, log.event("nested past"));
    sched.after(0, [&] {
      log.event("nested chain")();
      sched.after(0, log.event("chained"));
    });
  });
  sched.at(1 * kUs, log.event("second"));
  sched.at(1 * kUs + 1, log.event("a picosecond later"));
  sched.run_until(1 * kUs);
  EXPECT_EQ(log.names, (std::vector<std::string>{"first", "second", "nested now", "nested past",
                                                 "nested chain", "chained"}));
  for (Picos t : log.times) {
    EXPECT_EQ(t, 1 * kUs);
  }
  sched.run_until(2 * kUs);
  EXPECT_EQ(log.names.back(), "a picosecond later");
}

// ---- run_until and advance_to.

TEST_F(SchedulerTest, RunUntilRunsWhatIsDueUpToAndIncludingItsTimeAndSetsTheClockThere) {
  sched.at(10 * kNs, log.event("at 10"));
  sched.at(20 * kNs, log.event("at 20"));
  sched.at(20 * kNs + 1, log.event("just after 20"));
  sched.run_until(20 * kNs);
  EXPECT_EQ(log.names, (std::vector<std::string>{"at 10", "at 20"}));
  EXPECT_EQ(log.times, (std::vector<Picos>{10 * kNs, 20 * kNs}));
  EXPECT_EQ(sched.now(), 20 * kNs);
  EXPECT_EQ(sched.next_time(), std::optional<Picos>(20 * kNs + 1));

  // A time already passed neither moves the clock back nor runs anything.
  sched.run_until(5 * kNs);
  EXPECT_EQ(sched.now(), 20 * kNs);
  EXPECT_EQ(log.names.size(), 2u);

  sched.run_until(1 * kUs);
  EXPECT_EQ(log.names.back(), "just after 20");
  EXPECT_EQ(sched.now(), 1 * kUs);
  EXPECT_FALSE(sched.next_time());
}

// An event scheduled from a running event for a time within the run runs in it; one beyond waits.
TEST_F(SchedulerTest, RunUntilTakesEventsScheduledDuringTheRun) {
  sched.at(1 * kUs, [&] {
    log.event("first")();
    sched.after(2 * kUs, log.event("inside the run"));
    sched.after(10 * kUs, log.event("beyond the run"));
  });
  sched.run_until(5 * kUs);
  EXPECT_EQ(log.names, (std::vector<std::string>{"first", "inside the run"}));
  EXPECT_EQ(log.times, (std::vector<Picos>{1 * kUs, 3 * kUs}));
  EXPECT_EQ(sched.next_time(), std::optional<Picos>(11 * kUs));
}

// advance_to moves the clock forward only and runs nothing; what fell due meanwhile stays pending
// and runs, at its own time, when the caller next runs the scheduler, which leaves the clock where
// it stood, also when asked to run up to a time already passed.
TEST_F(SchedulerTest, AdvanceToMovesTheClockAndLeavesDueEventsToTheCaller) {
  EventId due = sched.at(3 * kUs, log.event("due"));
  sched.advance_to(5 * kUs);
  EXPECT_EQ(sched.now(), 5 * kUs);
  EXPECT_TRUE(log.names.empty());
  EXPECT_TRUE(sched.pending(due));
  EXPECT_EQ(sched.next_time(), std::optional<Picos>(3 * kUs));

  sched.advance_to(4 * kUs);
  EXPECT_EQ(sched.now(), 5 * kUs) << "the clock never goes back";

  sched.run_until(4 * kUs);
  EXPECT_EQ(log.names, (std::vector<std::string>{"due"}));
  EXPECT_EQ(log.times, (std::vector<Picos>{3 * kUs}));
  EXPECT_EQ(sched.now(), 5 * kUs) << "the clock never goes back";

  // Scheduling for a time already passed is clamped to the clock.
  sched.at(1 * kUs, log.event("late"));
  sched.run_until(sched.now());
  EXPECT_EQ(log.names, (std::vector<std::string>{"due", "late"}));
  EXPECT_EQ(log.times, (std::vector<Picos>{3 * kUs, 5 * kUs}));
  EXPECT_EQ(sched.now(), 5 * kUs);
}

// Far beyond 64-bit picoseconds (about 213 days): events keep their order and exact times.
TEST_F(SchedulerTest, TimesPastSixtyFourBitsOfPicoseconds) {
  const Picos day = Picos(86'400) * vboard::kSecond;
  sched.advance_to(500 * day);
  sched.after(2, log.event("b"));
  sched.after(1, log.event("a"));
  sched.run_until(500 * day + 2);
  EXPECT_EQ(log.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(log.times, (std::vector<Picos>{500 * day + 1, 500 * day + 2}));
}

// ---- The heap against a plain queue.

// Every pending event in a list, the next one found by looking at them all: the earliest time, at
// one time the one scheduled (or moved) first. What the scheduler's heap must do, event for event.
struct PlainQueue {
  struct Pending {
    Picos when;
    uint64_t seq;
    EventId id;
    std::function<void()> fn;
  };
  Picos clock = 0;
  uint64_t seq = 0;
  EventId last_id = 0;
  std::vector<Pending> list;

  Picos now() const { return clock; }
  EventId at(Picos when, std::function<void()> fn) {
    list.push_back({std::max(when, clock), seq++, ++last_id, std::move(fn)});
    return last_id;
  }
  std::vector<Pending>::iterator find(EventId id) {
    return std::find_if(list.begin(), list.end(), [id](const Pending &p) { return p.id == id; });
  }
  bool pending(EventId id) { return id != 0 && find(id) != list.end(); }
  void cancel(EventId id) {
    if (auto it = find(id); id != 0 && it != list.end()) {
      list.erase(it);
    }
  }
  EventId reschedule(EventId id, Picos when, std::function<void()> fn) {
    if (auto it = find(id); id != 0 && it != list.end()) {
      it->when = std::max(when, clock);
      it->seq = seq++;
      return id;
    }
    return at(when, std::move(fn));
  }
  std::optional<Picos> next_time() const {
    std::optional<Picos> t;
    for (const Pending &p : list) {
      t = t ? std::min(*t, p.when) : p.when;
    }
    return t;
  }
  void run_until(Picos t) {
    const Picos end = std::max(t, clock);
    for (;;) {
      auto next = std::min_element(list.begin(), list.end(), [](const Pending &a, const Pending &b) {
        return a.when != b.when ? a.when < b.when : a.seq < b.seq;
      });
      if (next == list.end() || next->when > t) {
        break;
      }
      clock = next->when;
      std::function<void()> fn = std::move(next->fn);
      list.erase(next);
      fn();
    }
    clock = end;
  }
};

// A seeded mix of scheduling (many at one time, some in the past), cancelling, moving and running,
// also from inside running events (which cancel and move others, and themselves); the log of what
// ran when and of what was pending.
template <class Queue>
std::vector<std::string> Drive(uint32_t seed) {
  Queue q;
  std::mt19937 rng(seed);
  std::vector<std::string> log;
  std::vector<EventId> ids(8, 0);
  int count = 0;
  std::function<void(int)> act;
  auto ran = [&](int n) {
    log.push_back(std::to_string(n) + " ran at " + std::to_string(uint64_t(q.now())));
    if (rng() % 2 == 0) {
      act(1);
    }
  };
  // Half the callbacks small enough for the scheduler to keep in the slot itself, half in a
  // std::function, so that slots change hands between the two kinds.
  struct Fire {
    decltype(ran) *ran;
    int n;
    void operator()() const { (*ran)(n); }
  };
  static_assert(sizeof(Fire) <= 16);
  auto fire = [&](int n) -> std::function<void()> { return Fire{&ran, n}; };
  auto schedule = [&](Picos when, int n) {
    return n % 2 == 0 ? q.at(when, Fire{&ran, n}) : q.at(when, fire(n));
  };
  auto move = [&](EventId id, Picos when, int n) {
    return n % 2 == 0 ? q.reschedule(id, when, Fire{&ran, n}) : q.reschedule(id, when, fire(n));
  };
  act = [&](int depth) {
    const size_t k = rng() % ids.size();
    const Picos back = std::min<Picos>(q.now(), 3);
    const Picos when = q.now() - back + rng() % 40;
    switch (rng() % 10) {
    case 0:
    case 1:
    case 2:
    case 3:
      ids[k] = schedule(when, count++);
      break;
    case 4:
    case 5:
      q.cancel(ids[k]);
      break;
    case 6:
    case 7:
      ids[k] = move(ids[k], when, count++);
      break;
    case 8: {
      auto t = q.next_time();
      log.push_back("pending " + std::to_string(q.pending(ids[k])) + " next " +
                    (t ? std::to_string(uint64_t(*t)) : "none"));
      break;
    }
    default:
      if (depth == 0) {
        q.run_until(q.now() + rng() % 25);
        log.push_back("now " + std::to_string(uint64_t(q.now())));
      }
    }
  };
  for (int i = 0; i < 3000; ++i) {
    act(0);
  }
  q.run_until(q.now() + 1000);
  return log;
}

TEST(SchedulerOrder, EveryEventRunsWhenAndInTheOrderAPlainQueueRunsIt) {
  for (uint32_t seed : {1u, 2u, 3u, 42u, 1234u}) {
    SCOPED_TRACE(seed);
    const std::vector<std::string> plain = Drive<PlainQueue>(seed);
    ASSERT_GT(plain.size(), 1500u);
    EXPECT_EQ(Drive<Scheduler>(seed), plain);
  }
}

} // namespace

// ---- Deferred steps among events.

namespace deferred {

using vboard::Deferred;
using vboard::kNever;

// A model with deferred work: steps due at the given times, each logged with the clock it sees,
// whose events would have been scheduled with the clock at `scheduled_at`.
struct Steps : Deferred {
  Steps(Scheduler &s, Log &l, std::string n) : sched(s), log(l), name(std::move(n)) {}
  Scheduler &sched;
  Log &log;
  std::string name;
  std::vector<Picos> due;
  Picos scheduled_at = 0;

  void start() { sched.defer(*this, due.empty() ? kNever : due.front()); }
  void settle(Picos t) override {
    while (!due.empty() && due.front() <= t) {
      sched.step_to(due.front());
      log.event(name)();
      due.erase(due.begin());
    }
    start();
  }
  Picos scheduled(Picos) const override { return scheduled_at; }
};

struct Case {
  const char *what;
  std::function<void(Scheduler &, Log &, Steps &a, Steps &b)> setup;
  std::vector<Picos> run_to; // run_until each in turn; empty: settle(settle_to) alone
  std::vector<std::string> names;
  std::vector<Picos> times;
  Picos now;
  Picos settle_to = 0;
};

const Case kCases[] = {
    {"steps and events in time order, each with the clock at its own time",
     [](Scheduler &s, Log &l, Steps &a, Steps &) {
       a.due = {1 * kUs, 3 * kUs};
       a.start();
       s.at(2 * kUs, l.event("e"));
       s.at(4 * kUs, l.event("f"));
     },
     {5 * kUs},
     {"a", "e", "a", "f"},
     {1 * kUs, 2 * kUs, 3 * kUs, 4 * kUs},
     5 * kUs},
    {"at one time an event scheduled before the step's own event would have been runs first",
     [](Scheduler &s, Log &l, Steps &a, Steps &) {
       s.at(2 * kUs, l.event("early")); // scheduled with the clock at 0
       a.scheduled_at = 1 * kUs;
       a.due = {2 * kUs};
       a.start();
     },
     {2 * kUs},
     {"early", "a"},
     {2 * kUs, 2 * kUs},
     2 * kUs},
    {"at one time an event scheduled after the step's own event would have been runs after it",
     [](Scheduler &s, Log &l, Steps &a, Steps &) {
       a.due = {2 * kUs};
       a.start();
       s.advance_to(1 * kUs);
       s.at(2 * kUs, l.event("late")); // scheduled with the clock at 1 us, the step's at 0
     },
     {2 * kUs},
     {"a", "late"},
     {2 * kUs, 2 * kUs},
     2 * kUs},
    {"deferred work taken back never runs, and a cancelled event does not either",
     [](Scheduler &s, Log &l, Steps &a, Steps &) {
       a.due = {1 * kUs};
       a.start();
       s.defer(a, kNever);
       s.cancel(s.at(2 * kUs, l.event("cancelled")));
       s.at(3 * kUs, l.event("kept"));
     },
     {5 * kUs},
     {"kept"},
     {3 * kUs},
     5 * kUs},
    {"run_until inside a deferred span stops at its time; the next run goes on from there",
     [](Scheduler &, Log &, Steps &a, Steps &) {
       a.due = {1 * kUs, 2 * kUs, 3 * kUs};
       a.start();
     },
     {2500 * kNs, 2500 * kNs, 4 * kUs},
     {"a", "a", "a"},
     {1 * kUs, 2 * kUs, 3 * kUs},
     4 * kUs},
    {"two clients in time order; at a tie the one whose event would have come first",
     [](Scheduler &, Log &, Steps &a, Steps &b) {
       a.due = {1 * kUs, 3 * kUs};
       a.scheduled_at = 5 * kNs;
       b.due = {2 * kUs, 3 * kUs};
       b.scheduled_at = 1 * kNs;
       a.start();
       b.start();
     },
     {5 * kUs},
     {"a", "b", "b", "a"},
     {1 * kUs, 2 * kUs, 3 * kUs, 3 * kUs},
     5 * kUs},
    {"settle carries out the steps due and puts the clock back",
     [](Scheduler &s, Log &l, Steps &a, Steps &) {
       a.due = {1 * kUs, 2 * kUs, 3 * kUs};
       a.start();
       s.at(1500 * kNs, l.event("event")); // events are run_until's, not settle's
     },
     {},
     {"a", "a"},
     {1 * kUs, 2 * kUs},
     0,
     2 * kUs},
};

TEST(SchedulerDeferred, StepsKeepTheOrderTheirEventsWouldHaveHad) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    Scheduler s;
    Log l{s, {}, {}};
    Steps a(s, l, "a"), b(s, l, "b");
    c.setup(s, l, a, b);
    if (c.run_to.empty()) {
      s.settle(c.settle_to);
    }
    for (Picos t : c.run_to) {
      s.run_until(t);
    }
    EXPECT_EQ(l.names, c.names);
    EXPECT_EQ(l.times, c.times);
    EXPECT_EQ(s.now(), c.now);
    s.defer(a, kNever);
    s.defer(b, kNever);
  }
}

// What is still deferred is where a trace may write up to, and the next time a core must stop at
// stays the next event's.
TEST(SchedulerDeferred, DeferredFromIsTheEarliestStepAndNextTimeIgnoresSteps) {
  Scheduler s;
  Log l{s, {}, {}};
  Steps a(s, l, "a"), b(s, l, "b");
  a.due = {3 * kUs};
  b.due = {2 * kUs};
  a.start();
  b.start();
  s.at(5 * kUs, l.event("e"));
  EXPECT_EQ(s.deferred_from(), 2 * kUs);
  EXPECT_EQ(s.next_time(), std::optional<Picos>(5 * kUs));
  s.run_until(2 * kUs);
  EXPECT_EQ(s.deferred_from(), 3 * kUs);
  s.run_until(4 * kUs);
  EXPECT_EQ(s.deferred_from(), kNever);
  EXPECT_EQ(l.names, (std::vector<std::string>{"b", "a"}));
}

// A step that only looks at what the others hand over (a line's far end, defer_after): it comes
// after their steps up to the same time instead of cutting them short, still before any event after
// it, and the cores stop at it only while a run waits on a condition.
struct Follower : Deferred {
  Follower(Scheduler &s, Log &l) : sched(s), log(l) {}
  Scheduler &sched;
  Log &log;
  Picos due = kNever;
  void settle(Picos t) override {
    if (due <= t) {
      sched.step_to(due);
      log.event("f")();
      due = kNever;
    }
    sched.defer_after(*this, due);
  }
};

TEST(SchedulerDeferred, AFollowersStepComesAfterTheOthersUpToItsTimeAndBeforeLaterEvents) {
  Scheduler s;
  Log l{s, {}, {}};
  Steps a(s, l, "a");
  Follower f(s, l);
  a.due = {1 * kUs, 2 * kUs, 3 * kUs, 4 * kUs};
  a.start();
  f.due = 2500 * kNs;
  s.defer_after(f, f.due);
  s.at(3500 * kNs, l.event("e"));
  EXPECT_EQ(s.deferred_from(), 1 * kUs);
  EXPECT_EQ(s.next_time(), std::optional<Picos>(3500 * kNs));
  EXPECT_FALSE(s.set_follower_stops(true));
  EXPECT_EQ(s.next_time(), std::optional<Picos>(2500 * kNs));
  EXPECT_TRUE(s.set_follower_stops(false));
  s.run_until(5 * kUs);
  EXPECT_EQ(l.names, (std::vector<std::string>{"a", "a", "a", "f", "e", "a"}));
  EXPECT_EQ(l.times, (std::vector<Picos>{1 * kUs, 2 * kUs, 3 * kUs, 2500 * kNs, 3500 * kNs, 4 * kUs}));
  EXPECT_EQ(s.deferred_from(), kNever);
  EXPECT_EQ(s.next_time(), std::nullopt);
}

} // namespace deferred
