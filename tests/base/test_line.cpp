// Wires: a Signal tells its sinks of a change only, in the order they were connected, and a new
// sink of the level at once; a sink that sets the signal again leaves no sink on a stale level; a
// TimedLine hands each batch of edges to every sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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


// A run's summary (whether it changes the line, its first and last edge) against the edges the run
// stands for, for runs with tails of zero frames of several lengths, ones that end high, and none.
TEST(FrameRun, SummaryGivesTheFirstAndLastOfItsEdges) {
  using Bytes = std::vector<uint8_t>;
  Bytes image = {0x88, 0xE8, 0x8E, 0xEE};
  std::vector<std::pair<Bytes, bool>> runs = {
      {{}, false}, {{0, 0, 0}, false}, {{0xFF, 0xFF}, true}, {{0xFF, 0xFF}, false}, {{0x01, 0, 0, 0, 0, 0, 0, 0, 0}, false}};
  for (size_t zeros : {0, 1, 7, 8, 9, 16, 17, 40}) {
    Bytes b = image;
    b.resize(image.size() + zeros, 0);
    runs.push_back({b, false});
    b.insert(b.begin(), zeros, 0); // zeros before the image too
    runs.push_back({b, true});
    b.push_back(0x01); // a tail that ends high
    runs.push_back({b, false});
  }
  for (const auto &[data, before] : runs) {
    SCOPED_TRACE(::testing::PrintToString(data) + (before ? " from high" : " from low"));
    vboard::FrameRun run;
    run.start = 1000;
    run.bit = 10;
    run.frame = 80;
    run.data = data.data();
    run.count = data.size();
    run.before = before;
    std::vector<Edge> edges;
    run.edges(edges);
    const vboard::FrameRun::Summary sum = run.summary();
    EXPECT_EQ(sum.edges, std::min<size_t>(edges.size(), 2));
    if (!edges.empty()) {
      EXPECT_EQ(sum.first.when, edges.front().when);
      EXPECT_EQ(sum.first.level, edges.front().level);
      EXPECT_EQ(sum.last.when, edges.back().when);
      EXPECT_EQ(sum.last.level, edges.back().level);
    }
  }
}

} // namespace
