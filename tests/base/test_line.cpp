// Wires: a Signal tells its sinks of a change only, in the order they were connected, and a new
// sink of the level at once; a sink that sets the signal again leaves no sink on a stale level; a
// TimedLine hands each batch of edges to every sink.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/line.h"

namespace {

using vboard::Edge;
using vboard::Line;
using vboard::Picos;
using vboard::Signal;
using vboard::TimedLine;

// Every call a sink got, as "sink:level".
struct Calls {
  std::vector<std::string> all;
  template <typename Level> typename Signal<Level>::Sink sink(const std::string &name) {
    return [this, name](const Level &level) { all.push_back(name + ":" + std::to_string(level)); };
  }
};

TEST(Line, SinksAreToldOfChangesOnlyInTheOrderConnected) {
  Line irq("irq");
  Calls calls;
  irq.connect(calls.sink<bool>("nvic"));
  irq.connect(calls.sink<bool>("trace"));
  EXPECT_EQ(calls.all, (std::vector<std::string>{"nvic:0", "trace:0"})) << "told the level on connecting";
  calls.all.clear();

  irq.set(false);
  EXPECT_TRUE(calls.all.empty()) << "no change, no call";
  irq.set(true);
  irq.set(true);
  irq.set(false);
  EXPECT_EQ(calls.all, (std::vector<std::string>{"nvic:1", "trace:1", "nvic:0", "trace:0"}));
}

// The sinks already connected are not told again.
TEST(Line, SinkConnectedLaterIsToldTheLevelItFinds) {
  Line pin("PF4", true);
  Calls calls;
  pin.connect(calls.sink<bool>("early"));
  pin.set(false);
  pin.set(true);
  pin.connect(calls.sink<bool>("late"));
  EXPECT_EQ(calls.all, (std::vector<std::string>{"early:1", "early:0", "early:1", "late:1"}));
  EXPECT_TRUE(pin.level());
}

// A sink that answers a level by setting another (a DMA controller clearing the request it serves):
// the answer is told to every sink, those before the answering one included, and the sinks after
// it are not told the level it replaced, which would leave them on a stale level, nor the answer
// twice.
TEST(Line, SinkThatSetsTheSignalAgainLeavesNoSinkOnAStaleLevel) {
  using Told = std::vector<int>;
  struct Case {
    const char *what;
    int answering;  // which of the three sinks answers
    int on, answer; // the level it answers, and with what
    Told want[3];   // what each sink is told
  } cases[] = {
      {"first sink clears", 0, 1, 0, {{1, 0}, {0}, {0}}},
      {"middle sink moves on", 1, 1, 2, {{1, 2}, {1, 2}, {2}}},
      {"last sink moves on", 2, 1, 2, {{1, 2}, {1, 2}, {1, 2}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Signal<int> request("request", 0);
    Told told[3];
    for (int i = 0; i < 3; ++i) {
      request.connect([&, i](const int &level) {
        told[i].push_back(level);
        if (i == c.answering && level == c.on) {
          request.set(c.answer);
        }
      });
      told[i].clear(); // the level on connecting
    }
    request.set(c.on);
    EXPECT_EQ(request.level(), c.answer);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(told[i], c.want[i]) << "sink " << i;
    }
  }
}

// A sink told of its own change: telling it again with the same level from inside is no change.
TEST(Line, SettingTheSameLevelFromInsideASinkIsNoChange) {
  Line l("l");
  int calls = 0;
  l.connect([&](const bool &level) {
    ++calls;
    l.set(level);
  });
  calls = 0;
  l.set(true);
  EXPECT_EQ(calls, 1);
}

TEST(TimedLine, BatchOfEdgesReachesEverySinkInOrder) {
  TimedLine tx("U0TX", true);
  std::vector<std::vector<std::pair<Picos, bool>>> got(2);
  for (auto &g : got) {
    tx.connect([&g](const Edge *edges, size_t count) {
      for (size_t i = 0; i < count; ++i) {
        g.push_back({edges[i].when, edges[i].level});
      }
    });
  }
  // 0x55 at 115200 Bd in one batch: the start bit, the data bits from bit 0, each a change, and
  // the stop bit.
  const Picos bit = 8'680'556;
  std::vector<Edge> edges;
  for (int i = 0; i < 10; ++i) {
    edges.push_back({1000 + Picos(i) * bit, i % 2 == 1});
  }
  tx.drive(edges.data(), edges.size());
  for (const auto &g : got) {
    ASSERT_EQ(g.size(), edges.size());
    for (size_t i = 0; i < edges.size(); ++i) {
      EXPECT_EQ(g[i].first, edges[i].when);
      EXPECT_EQ(g[i].second, edges[i].level);
    }
  }
  EXPECT_TRUE(tx.level()) << "the level after the last edge";

  // A single edge that changes nothing, and an empty batch, reach nobody.
  tx.drive(true, 2 * vboard::kMs);
  tx.drive(edges.data(), 0);
  EXPECT_EQ(got[0].size(), edges.size());
  tx.drive(false, 2 * vboard::kMs);
  EXPECT_EQ(got[1].back(), (std::pair<Picos, bool>{2 * vboard::kMs, false}));
  EXPECT_FALSE(tx.level());
}

TEST(TimedLine, DemandStartsTheDriverOnlyIfItSaidHow) {
  TimedLine pwm("PF1");
  pwm.demand(); // nobody said how: nothing happens
  int started = 0;
  pwm.on_demand([&] { ++started; });
  pwm.demand();
  EXPECT_EQ(started, 1);
}

} // namespace
