// The console's commands on both cores through vboard: a typed brightness shows on the strip as the
// buttons' brightness does, and answering what is typed holds up no frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/vboard_run.h"

namespace {

struct Frame {
  int64_t time_ns;
  std::string leds; // the 15 colours as the file has them
};

struct ConsoleCommands : vboard_run::Fixture, ::testing::WithParamInterface<const char *> {
  // A run of `seconds` on this test's core with `inputs`; the frames it latched.
  std::vector<Frame> run(const std::string &name, const std::vector<std::string> &inputs,
                         const char *seconds = "5", std::string *console = nullptr) {
    std::vector<std::string> args{"--headless", "--core",   GetParam(),      "--seconds",
                                  seconds,      "--frames", dir + "/" + name};
    args.insert(args.end(), inputs.begin(), inputs.end());
    vboard_run::Result r = vboard(args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (console != nullptr) {
      *console = r.out;
    }
    std::vector<Frame> frames;
    std::ifstream f(dir + "/" + name);
    std::regex line(R"(\{"time_ns":(\d+),"leds":\[([^\]]*)\])");
    for (std::string l; std::getline(f, l);) {
      std::smatch m;
      if (std::regex_search(l, m, line)) {
        frames.push_back({std::stoll(m[1]), m[2]});
      }
    }
    return frames;
  }
};

// LED `i` of a frame's colour list.
std::string led(const Frame &f, int i) { return f.leds.substr(size_t(i) * 9 + 1, 6); }

// From 50 %, "brightness 70" and two presses of the right button (60 %, then 70 %) give the strip
// the same frames once the markers have gone: the ball at 70 %. The typed level's marker, full
// green at LED 70 * 14 / 100 = 9, shows for two seconds, and no other marker with it.
TEST_P(ConsoleCommands, TypedBrightnessShowsAsTwoRightPressesDo) {
  auto typed = run("typed.jsonl", {"--type", "brightness 70\\r@1"});
  auto pressed = run("pressed.jsonl", {"--press", "right@0.5", "--press", "right@1"});
  auto idle = run("idle.jsonl", {});
  ASSERT_GE(typed.size(), 95u);
  ASSERT_EQ(typed.size(), pressed.size());
  ASSERT_EQ(typed.size(), idle.size());

  int64_t first = -1, last = -1;
  for (const Frame &f : typed) {
    for (int i = 0; i < 15; ++i) {
      if (i != 9) {
        EXPECT_NE(led(f, i), "00ff00") << "LED " << i << " at " << f.time_ns;
      }
    }
    if (led(f, 9) == "00ff00") {
      first = first < 0 ? f.time_ns : first;
      last = f.time_ns;
    }
  }
  ASSERT_GE(first, 0) << "no marker at LED 9";
  EXPECT_GT(first, 1'000'000'000);
  EXPECT_LT(first, 1'100'000'000);
  EXPECT_NEAR(double(last - first), 1.95e9, 0.06e9);

  // From 3.5 s on both runs are at 70 % without a marker; the idle run, at 50 %, differs.
  size_t from = 70;
  int differs = 0;
  for (size_t i = from; i < typed.size(); ++i) {
    EXPECT_EQ(typed[i].leds, pressed[i].leds) << "frame " << i;
    differs += typed[i].leds != idle[i].leds;
  }
  EXPECT_GT(differs, int(typed.size() - from) / 2);
}

// What is typed is answered after a frame has gone out, five ticks before the next: a run full of
// commands and answers latches the same frames at the same times as a run without typing.
TEST_P(ConsoleCommands, AnsweringHoldsUpNoFrame) {
  std::string console;
  auto typed =
      run("typed.jsonl",
          {"--type", "help\\rstatus\\rhelp\\r@0.3", "--type", "nonsense\\r\\r  \\rSTATUS\\r@0.71", "--type",
           "brightness 200\\rhelp\\rhelp\\rhelp\\r@1.02", "--type", "x\\x08y\\x08\\x08z\\r@1.5"},
          "2", &console);
  auto idle = run("idle.jsonl", {}, "2");
  EXPECT_NE(console.find("Unknown command 'z'"), std::string::npos) << console;
  ASSERT_EQ(typed.size(), idle.size());
  for (size_t i = 0; i < typed.size(); ++i) {
    EXPECT_EQ(typed[i].leds, idle[i].leds) << "frame " << i;
    EXPECT_NEAR(double(typed[i].time_ns), double(idle[i].time_ns), 1000.0) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cores, ConsoleCommands, ::testing::Values("native", "emulated"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
