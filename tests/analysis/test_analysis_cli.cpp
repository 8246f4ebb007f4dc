// vboard --coverage and --profile on the light's own image: the handlers and the strip update show
// their lines, the fault vectors show none; the profile's folded stacks add up to the run's cycles
// and draw as a flame graph; a native run, an image without debug information and an unwritable
// place are refused before anything runs.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "analysis/tracefile.h"
#include "support/vboard_run.h"

namespace {

using vboard::analysis::Tracefile;
using vboard_run::slurp;

struct AnalysisRun : vboard_run::Fixture {
  // The firmware file of the tracefile whose path ends with `name`.
  static const Tracefile::File &file(const Tracefile &t, const std::string &name) {
    for (const auto &[path, f] : t.files) {
      if (path.ends_with("/firmware/" + name)) {
        return f;
      }
    }
    throw std::runtime_error(name + " is not in the tracefile");
  }
  static uint64_t lines_hit(const Tracefile::File &f) {
    uint64_t n = 0;
    for (const auto &[line, count] : f.lines) {
      n += count > 0;
    }
    return n;
  }
};

TEST_F(AnalysisRun, CoverageOfTheLight) {
  auto r = vboard({"--headless", "--core", "emulated", "--seconds", "3", "--press", "right@1", "--type", "ab\r@2",
                   "--coverage", dir + "/light.info"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(slurp(dir + "/light.info"));
  Tracefile t = Tracefile::parse(in, "light.info");
  const auto &ws = file(t, "ws2812.cpp");
  EXPECT_GT(ws.functions.at("WS2812update").count, 0u);
  EXPECT_GT(lines_hit(ws), 10u);
  const auto &main = file(t, "main.cpp");
  EXPECT_GT(main.functions.at("SysTickIntHandler").count, 250u); // 100 a second
  EXPECT_GT(main.functions.at("AppButtonHandler").count, 0u);
  EXPECT_GT(file(t, "utils/uartstdio.cpp").functions.at("UARTStdioIntHandler").count, 0u);
  // The fault vectors never run in a sound run: their functions and lines show 0.
  const auto &startup = file(t, "startup_gcc.cpp");
  for (const char *fn : {"NmiSR", "FaultISR", "IntDefaultHandler"}) {
    ASSERT_TRUE(startup.functions.count(fn)) << fn;
    EXPECT_EQ(startup.functions.at(fn).count, 0u) << fn;
    uint32_t first = startup.functions.at(fn).line;
    auto body = startup.lines.lower_bound(first);
    ASSERT_NE(body, startup.lines.end()) << fn;
    EXPECT_LT(body->first, first + 4) << fn;
    EXPECT_EQ(body->second, 0u) << fn << " line " << body->first;
  }
  EXPECT_GT(startup.functions.at("ResetISR").count, 0u);
}

TEST_F(AnalysisRun, ProfileOfTheLightAddsUpAndDraws) {
  auto r = vboard({"--headless", "--core", "emulated", "--seconds", "2", "--stats", "--profile",
                   dir + "/light.folded"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(slurp(dir + "/light.folded"));
  std::map<std::string, uint64_t> stacks;
  uint64_t sum = 0;
  std::string line;
  while (std::getline(in, line)) {
    auto space = line.rfind(' ');
    stacks[line.substr(0, space)] += std::stoull(line.substr(space + 1));
    sum += std::stoull(line.substr(space + 1));
  }
  // Two seconds: the start at 16 MHz, the rest at 80 MHz; the idle wait is most of it.
  EXPECT_GT(sum, 150'000'000u);
  EXPECT_LT(sum, 160'000'000u);
  uint64_t idle = 0, strip = 0;
  for (const auto &[stack, cycles] : stacks) {
    idle += stack.ends_with("[idle]") ? cycles : 0;
    strip += stack.find("WS2812update") != std::string::npos ? cycles : 0;
  }
  EXPECT_GT(idle, sum / 2);
  EXPECT_GT(strip, 0u);
  EXPECT_GT(stacks.count("[SysTick];SysTickIntHandler"), 0u);
  EXPECT_NE(r.err.find("profile: " + std::to_string(sum) + " cycles"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[SysTick]"), std::string::npos) << r.err;

  std::string svg = dir + "/light.svg";
  std::string cmd = vboard_run::with_arg(vboard_run::with_arg("python3", LEDLIGHT_SOURCE_DIR "/scripts/flamegraph.py"),
                                         dir + "/light.folded") + " > " + svg;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string drawn = slurp(svg);
  EXPECT_NE(drawn.find("<svg"), std::string::npos);
  EXPECT_NE(drawn.find("WS2812update"), std::string::npos);
}

TEST_F(AnalysisRun, ScenarioFilesAddUpIntoOneTracefile) {
  const std::string a = LEDLIGHT_SOURCE_DIR "/scenarios/greeting.yaml", b = LEDLIGHT_SOURCE_DIR "/scenarios/brightness.yaml";
  auto tracefile = [this](const std::vector<std::string> &files, const std::string &name) {
    std::vector<std::string> args = {"--core", "emulated", "--coverage", dir + "/" + name, "--scenario"};
    args.insert(args.end(), files.begin(), files.end());
    auto r = vboard(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::istringstream in(slurp(dir + "/" + name));
    return Tracefile::parse(in, name);
  };
  Tracefile one = tracefile({a}, "a.info"), two = tracefile({b}, "b.info"), both = tracefile({a, b}, "ab.info");
  Tracefile sum = one;
  sum.merge(two);
  const auto &m = file(both, "main.cpp");
  EXPECT_EQ(m.lines, file(sum, "main.cpp").lines);
  EXPECT_EQ(m.functions.at("AppButtonHandler").count,
            file(one, "main.cpp").functions.at("AppButtonHandler").count +
                file(two, "main.cpp").functions.at("AppButtonHandler").count);
  EXPECT_GT(m.functions.at("AppButtonHandler").count, 0u); // the brightness file presses buttons
}

// A restore puts a rig of its own in place: its lines count (the brightness command is typed only
// in the branch), and the prefix it ran again to get there does not count twice (the board's
// set-up runs once).
TEST_F(AnalysisRun, ScenarioCoverageCountsWhatOnlyABranchReaches) {
  const std::string head = "name: branch\ncores: [emulated]\ntime-limit: 5s\nsteps:\n"
                           "  - wait-console: {text: '> Power on reset. Hibernate not active.\\r\\n> ', within: 20ms}\n"
                           "  - snapshot: booted\n"
                           "  - restore: booted\n";
  const std::string branch = "  - type: 'brightness 70\\r'\n"
                             "  - wait-console: {text: \"\\rBrightness 70%\\r\\n> \", within: 100ms}\n";
  auto commands = [this](const std::string &yaml, const std::string &name) {
    std::ofstream(dir + "/" + name + ".yaml") << yaml;
    auto r = vboard({"--core", "emulated", "--coverage", dir + "/" + name + ".info", "--scenario",
                     dir + "/" + name + ".yaml"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::istringstream in(slurp(dir + "/" + name + ".info"));
    return Tracefile::parse(in, name);
  };
  Tracefile trunk = commands(head, "trunk"), branched = commands(head + branch, "branched");
  // The line of the firmware's source `name` that holds `text`.
  auto line_of = [](const std::string &name, const std::string &text) {
    std::ifstream in(LEDLIGHT_SOURCE_DIR "/firmware/" + name);
    uint32_t n = 1;
    for (std::string l; std::getline(in, l); ++n) {
      if (l.find(text) != std::string::npos) {
        return n;
      }
    }
    ADD_FAILURE() << text << " is not in " << name;
    return 0u;
  };
  // The lines of the brightness command's body (CmdBrightness, inlined into its caller).
  const uint32_t from = line_of("commands.cpp", "static void CmdBrightness("),
                 to = line_of("commands.cpp", "static void CmdAnswer(");
  auto brightness_lines = [&](const Tracefile &t) {
    uint64_t n = 0;
    for (const auto &[line, count] : file(t, "commands.cpp").lines) {
      n += line > from && line < to && count > 0;
    }
    return n;
  };
  const uint32_t set_up = line_of("main.cpp", "void AppStateInit(void) {") + 1;
  EXPECT_EQ(brightness_lines(trunk), 0u);
  EXPECT_GT(brightness_lines(branched), 3u);
  for (const Tracefile *t : {&trunk, &branched}) {
    EXPECT_EQ(file(*t, "main.cpp").lines.at(set_up), 1u) << "AppStateInit's first line: set-up runs once";
  }
}

TEST_F(AnalysisRun, RefusedBeforeTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--core", "native", "--coverage", dir + "/x.info"}, "--coverage: the native core runs host code"},
      {{"--core", "native", "--profile", dir + "/x.folded"}, "--profile: the native core runs host code"},
      {{"--core", "emulated", "--image", LEDLIGHT_BIN_DIR "/test-image-fault.elf", "--coverage", dir + "/x.info"},
       "no debug information"},
      {{"--core", "emulated", "--coverage", dir + "/none/x.info"}, "none"},
      {{"--core", "emulated", "--coverage", dir + "/same", "--profile", dir + "/same"}, "name the same file"},
      {{"--coverage", dir + "/x.info", "--scenario", LEDLIGHT_SOURCE_DIR "/scenarios/greeting.yaml"},
       "with --scenario add --core emulated"},
      {{"--core", "emulated", "--profile", dir + "/x.folded", "--scenario", LEDLIGHT_SOURCE_DIR "/scenarios/greeting.yaml"},
       "cannot be combined with --scenario"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"--headless", "--seconds", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = vboard(args);
    EXPECT_EQ(r.status, 2) << c.message << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.message; // nothing ran: no greeting
  }
}

} // namespace
