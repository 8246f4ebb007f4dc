// The trace recorder's file as a logic-analyser tool reads it: changes that arrive out of time order
// (a timed line's edges ahead, a plain line's now) written in time order, changes at the same time
// in the order they came, a level that does not change left out, the times in nanoseconds through
// every number of digits, and times past 2^64 picoseconds (213 days) after long quiet stretches.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/line.h"
#include "base/scheduler.h"
#include "board/trace.h"

namespace {

using vboard::Edge;
using vboard::kNs;
using vboard::Picos;

struct TraceFile : ::testing::Test {
  vboard::Scheduler sched;
  vboard::TimedLine timed{"timed", true};
  vboard::Line plain{"plain"};
  vboard::Trace trace{sched};
  std::string path = ::testing::TempDir() + "trace_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".vcd";

  void SetUp() override {
    trace.add("t", timed);
    trace.add("p", plain);
    std::string error;
    ASSERT_TRUE(trace.start(path, error)) << error;
  }
  void TearDown() override { std::remove(path.c_str()); }

  // The file after the header and the levels at 0.
  std::string changes() {
    std::string error;
    EXPECT_TRUE(trace.stop(error)) << error;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const std::string head =
        "$var wire 1 a t $end\n$var wire 1 b p $end\n$upscope $end\n$enddefinitions $end\n"
        "#0\n$dumpvars\n1a\n0b\n$end\n";
    const size_t at = all.find(head);
    EXPECT_NE(at, std::string::npos) << all;
    return at == std::string::npos ? all : all.substr(at + head.size());
  }
  void at(Picos t) { sched.run_until(t); }
  void drive(std::initializer_list<Edge> edges) { timed.drive(edges.begin(), edges.size()); }
};

TEST_F(TraceFile, ChangesAreWrittenInTimeOrderThroughEveryNumberOfDigits) {
  // A batch ahead; plain-line changes now fall between its edges.
  drive({{1 * kNs, false}, {9'999 * kNs, true}, {10'000 * kNs, false}, {10'001 * kNs + 999, true}});
  at(5 * kNs);
  plain.set(true);
  at(9'999 * kNs);
  plain.set(false); // at the same nanosecond as the batch's edge, which came first
  trace.flush();
  at(99'999 * kNs);
  drive({{99'999 * kNs, false}, {100'000 * kNs + 1, true}});
  plain.set(true); // the same picosecond as the timed line's edge, after it
  at(1'234'567'890 * kNs);
  trace.flush();
  drive({{1'234'567'890 * kNs, false}, {1'234'567'890 * kNs + 500, true}}); // both in one nanosecond
  at(9'999'999'999 * kNs + 7);
  plain.set(false);
  EXPECT_EQ(changes(), "#1\n0a\n#5\n1b\n#9999\n1a\n0b\n#10000\n0a\n#10001\n1a\n#99999\n0a\n1b\n#100000\n1a\n"
                       "#1234567890\n0a\n1a\n#9999999999\n0b\n");
}

TEST_F(TraceFile, TimesPast64BitPicosecondsAfterLongQuietStretches) {
  const Picos late = Picos(1) << 65; // about 427 days
  at(kNs);
  plain.set(true);
  // Nothing for 300 days, then an edge a little ahead of now; no write-out in between.
  at(late);
  drive({{late + 2 * kNs, false}});
  at(late + 10 * kNs);
  plain.set(false);
  // Far ahead of everything kept so far.
  drive({{late * 2, true}});
  at(late * 2 + kNs);
  const auto ns = [](Picos t) { return std::to_string(uint64_t(t / kNs)); };
  EXPECT_EQ(changes(), "#1\n1b\n#" + ns(late + 2 * kNs) + "\n0a\n#" + ns(late + 10 * kNs) + "\n0b\n#" +
                           ns(late * 2) + "\n1a\n#" + ns(late * 2 + kNs) + "\n");
}

} // namespace
