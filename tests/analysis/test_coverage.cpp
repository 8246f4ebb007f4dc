// Coverage and the cycle profile on the emulated core, with a small image whose paths are known
// (tests/target/coverage_image.cpp): what ran shows with its counts, what cannot run shows 0, the
// tracefile is one that genhtml takes, runs merge into their union, and the profile's cycles add up
// to the run's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "analysis/run_analysis.h"
#include "machine/board.h"
#include "machine/emulated/emulated_core.h"
#include "support/native_board.h"

namespace {

using vboard::analysis::DebugInfo;
using vboard::analysis::RunAnalysis;
using vboard::analysis::Tracefile;

const std::string kImage = LEDLIGHT_BIN_DIR "/test-image-coverage.elf";
const std::string kSource = LEDLIGHT_SOURCE_DIR "/tests/target/coverage_image.cpp";

// The line of the source that carries the marker "COVER: <what>".
uint32_t line_of(const std::string &what) {
  // Lines are counted from 1, as in the tracefile. The marker is matched as a substring and the
  // first hit wins, so no marker may be a prefix of one that comes later.
  std::ifstream in(kSource);
  std::string line;
  for (uint32_t n = 1; std::getline(in, line); ++n) {
    if (line.find("// COVER: " + what) != std::string::npos) {
      return n;
    }
  }
  ADD_FAILURE() << "no marker " << what;
  return 0;
}

// The tests call load(), then build a RunAnalysis, then call run(), so the analysis watches the
// core from the first instruction. The board is declared before the core because the core is
// constructed from it.
struct CoverageImage : ::testing::Test {
  NativeBoard board;
  vboard::EmulatedCore core{board};

  // Runs the image from reset to its end, with g_ulNever set to `never` (1: NeverCalled runs).
  void run(RunAnalysis &analysis, uint32_t never = 0) {
    (void)analysis;
    core.poke(core.image().address_of("g_ulNever"), never, 4);
    // ASSERT_TRUE returns from this helper only, so a test whose image misses the 50 ms limit is
    // marked failed but still goes on to its own checks.
    ASSERT_TRUE(core.run_until([&] { return core.word("g_ulDone") == 1; }, 50 * vboard::kMs));
    core.run(vboard::kMs); // and a while in the final spin
  }
  void load() {
    board.diag.set_quiet(true);
    // The merging test loads twice on one fixture, so the board is reset before the image goes in
    // again.
    board.reset();
    core.load(kImage);
  }
  // The result refers into the tracefile passed in, which must outlive it; the callers keep theirs
  // in a local variable.
  const Tracefile::File &source(const Tracefile &t) {
    for (const auto &[path, f] : t.files) {
      if (path.ends_with("coverage_image.cpp")) {
        return f;
      }
    }
    throw std::runtime_error("coverage_image.cpp is not in the tracefile");
  }
};

TEST_F(CoverageImage, LinesFunctionsAndBranchesAsTheyRan) {
  load();
  // The first flag goes with coverage(), the second with write_profile().
  RunAnalysis analysis(core, true, false);
  run(analysis);
  Tracefile t = *analysis.coverage("known paths");
  const auto &f = source(t);
  // at() throws for a line the tracefile lacks, so an expected count of 0 also proves that the
  // line is listed.
  EXPECT_EQ(f.lines.at(line_of("reached")), 10u);
  EXPECT_EQ(f.lines.at(line_of("never")), 0u);
  EXPECT_EQ(f.lines.at(line_of("tick")), 5u);
  EXPECT_EQ(f.lines.at(line_of("default")), 0u);
  EXPECT_EQ(f.functions.at("Reached").count, 10u);
  EXPECT_EQ(f.functions.at("NeverCalled").count, 0u);
  EXPECT_EQ(f.functions.at("Spend").count, 1u);
  EXPECT_EQ(f.functions.at("SysTickHandler").count, 5u);
  EXPECT_EQ(f.functions.at("IntDefaultHandler").count, 0u);

  // A branch's two ways by line: (taken, not taken) summed over the line's branches.
  auto ways = [&f](uint32_t line) {
    std::pair<uint64_t, uint64_t> w{0, 0};
    // Tells a line without branches from one whose branches all count 0; both would give {0, 0}.
    int found = 0;
    for (const auto &[key, count] : f.branches) {
      if (std::get<0>(key) == line) {
        ++found;
        (std::get<2>(key) == 0 ? w.first : w.second) += count.value_or(0);
      }
    }
    EXPECT_GT(found, 0) << "no branch on line " << line;
    return w;
  };
  auto both = ways(line_of("both ways"));
  EXPECT_EQ(both.first + both.second, 10u);
  // With a sum of 10 this leaves 5 for the other way, so the check holds whichever way the
  // compiler made the jump.
  EXPECT_EQ(both.first, 5u);
  auto one = ways(line_of("one way"));
  EXPECT_EQ(one.first + one.second, 1u);
  EXPECT_TRUE(one.first == 0 || one.second == 0);
  // NeverCalled's code has no conditional branch, IntDefaultHandler's loop is unconditional: the
  // lines that never ran carry no counted branch.
  for (const auto &[key, count] : f.branches) {
    if (std::get<0>(key) == line_of("never")) {
      // A branch never reached has no count at all, which differs from a count of 0 for a way not
      // chosen.
      EXPECT_FALSE(count.has_value());
    }
  }
}

TEST_F(CoverageImage, TracefileReadsBackAndGenhtmlTakesIt) {
  load();
  RunAnalysis analysis(core, true, false);
  run(analysis);
  Tracefile t = *analysis.coverage("known paths");
  auto dir = std::filesystem::temp_directory_path() / ("vboard-cov-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "run.info").string();
  {
    // The inner scope closes the stream, so the file is complete before it is read back.
    std::ofstream out(path);
    t.write(out);
  }
  std::ifstream in(path);
  Tracefile back = Tracefile::parse(in, path);
  EXPECT_EQ(back.files.size(), t.files.size());
  EXPECT_EQ(source(back).lines, source(t).lines);
  EXPECT_EQ(source(back).branches, source(t).branches);
  std::string cmd = "genhtml --quiet --branch-coverage -o " + (dir / "html").string() + " " + path + " 2>&1";
  // genhtml must be on the PATH: if the shell can't find it, the status is not 0 and the test
  // fails.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_TRUE(std::filesystem::exists(dir / "html" / "index.html"));
  std::filesystem::remove_all(dir);
}

TEST_F(CoverageImage, TwoRunsMergeIntoTheirUnion) {
  Tracefile first, second;
  for (uint32_t never : {0u, 1u}) {
    load();
    // A new analysis for each pass keeps the first run's counts out of the second.
    RunAnalysis analysis(core, true, false);
    run(analysis, never);
    (never ? second : first) = *analysis.coverage("t");
  }
  EXPECT_EQ(source(first).functions.at("NeverCalled").count, 0u);
  EXPECT_EQ(source(second).functions.at("NeverCalled").count, 1u);
  Tracefile merged = first;
  merged.merge(second);
  const auto &m = source(merged);
  for (const auto &[line, count] : m.lines) {
    EXPECT_EQ(count, source(first).lines.at(line) + source(second).lines.at(line)) << "line " << line;
  }
  EXPECT_EQ(m.lines.at(line_of("never")), 1u);
  EXPECT_EQ(m.lines.at(line_of("reached")), 20u);
  EXPECT_GT(merged.totals().lines_hit, first.totals().lines_hit);
}

TEST_F(CoverageImage, ProfileAddsUpToTheRunAndItsHandlers) {
  load();
  uint64_t start = core.cycles();
  RunAnalysis analysis(core, false, true);
  run(analysis);
  auto path = std::filesystem::temp_directory_path() / ("vboard-prof-" + std::to_string(::getpid()) + ".folded");
  std::string table = analysis.write_profile(path.string());
  std::ifstream in(path);
  std::map<std::string, uint64_t> stacks;
  uint64_t sum = 0;
  std::string line;
  while (std::getline(in, line)) {
    // The count follows the last space, so a frame name may contain spaces: "ResetISR;Spend 1200"
    // gives the key "ResetISR;Spend" and 1200.
    auto space = line.rfind(' ');
    ASSERT_NE(space, std::string::npos) << line;
    uint64_t n = std::stoull(line.substr(space + 1));
    stacks[line.substr(0, space)] = n;
    sum += n;
  }
  std::filesystem::remove(path);
  // Equality means that no cycle is lost or counted under two stacks.
  EXPECT_EQ(sum, core.cycles() - start);
  EXPECT_GT(stacks["ResetISR;Spend"], 1000u);
  EXPECT_GT(stacks["ResetISR;Reached"], 0u);
  EXPECT_GT(stacks["[SysTick];SysTickHandler"], 0u);
  // count() is used because operator[] would insert the missing key.
  EXPECT_EQ(stacks.count("ResetISR;NeverCalled"), 0u);
  // The handler's figures are the ones --stats counts.
  EXPECT_NE(table.find("[SysTick]"), std::string::npos) << table;
  EXPECT_NE(table.find("idle wait"), std::string::npos) << table;
  EXPECT_EQ(core.entries(15), 5u);
  // 15 is SysTick's exception number on Cortex-M. Cycles charged to the bare "[SysTick]" frame
  // belong to the handler too; without such a stack, operator[] adds 0.
  EXPECT_EQ(stacks["[SysTick];SysTickHandler"] + stacks["[SysTick]"], core.stats().handler_instructions[15]);
}

TEST(DebugInformation, AnImageWithoutItIsNamedAsSuch) {
  try {
    // Another exception type would escape the catch below and fail the test as well.
    DebugInfo::load(LEDLIGHT_BIN_DIR "/test-image-fault.elf");
    FAIL() << "an image without debug information was taken";
  } catch (const DebugInfo::NoDebugInfo &e) {
    EXPECT_NE(std::string(e.what()).find("no debug information"), std::string::npos) << e.what();
  }
}

} // namespace
