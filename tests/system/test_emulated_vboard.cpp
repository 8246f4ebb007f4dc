// vboard with its choice of core: the shipped image on the emulated core by default, the host build
// with --core native, the same console and frames either way; --stats at the end of a run.
#include <gtest/gtest.h>

#include "support/greeting.h"
#include "support/vboard_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vboard_run::Result;

struct VboardCores : vboard_run::Fixture {
  // The colours of every frame in a --frames file, without their times.
  std::vector<std::string> frame_colours(const std::string &file) {
    std::vector<std::string> out;
    std::ifstream f(dir + "/" + file);
    std::regex leds(R"("leds":\[([^\]]*)\])");
    for (std::string line; std::getline(f, line);) {
      std::smatch m;
      if (std::regex_search(line, m, leds)) {
        out.push_back(m[1]);
      }
    }
    return out;
  }
};

TEST_F(VboardCores, BothCoresShowTheSameConsoleAndFrames) {
  Result emulated = vboard({"--seconds", "1.6", "--press", "right@0.6", "--frames", dir + "/emulated.jsonl"});
  Result native = vboard(
      {"--core", "native", "--seconds", "1.6", "--press", "right@0.6", "--frames", dir + "/native.jsonl"});
  ASSERT_EQ(emulated.status, 0) << emulated.err;
  ASSERT_EQ(native.status, 0) << native.err;
  EXPECT_EQ(emulated.out, greeting::kOnWire);
  EXPECT_EQ(emulated.out, native.out);
  auto e = frame_colours("emulated.jsonl"), n = frame_colours("native.jsonl");
  ASSERT_GE(e.size(), 30u);
  EXPECT_EQ(e, n);
}

TEST_F(VboardCores, StatsReportHandlersTheStripUpdateAndTheStack) {
  Result r = vboard({"--headless", "--seconds", "1.2", "--stats"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("instructions"), std::string::npos) << "the counts go to stderr, not the console";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.err, m, std::regex(R"(SysTickIntHandler +exception +15: +(\d+) entries, +([0-9.]+) per entry)")))
      << r.err;
  EXPECT_NEAR(std::stod(m[1]), 119, 2) << "100 ticks a second from about 12 ms on";
  EXPECT_GT(std::stod(m[2]), 20);
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(SSI2IRQandler +exception +73: +\d+ entries)"))) << r.err;
  ASSERT_TRUE(std::regex_search(r.err, m,
                                std::regex(R"(WS2812update: (\d+) calls, ([0-9.]+) cycles per call)")))
      << r.err;
  EXPECT_NEAR(std::stod(m[1]), 24, 1) << "a frame every 50 ms";
  EXPECT_GT(std::stod(m[2]), 500);
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(instructions: (\d+)\ncycles: (\d+))"))) << r.err;
  // Loads, stores and taken branches take more than a cycle; the processor sleeps part of the time.
  EXPECT_GT(std::stod(m[2]), 1.2 * std::stod(m[1]));
  EXPECT_LT(std::stod(m[2]), 80e6 * 1.2);
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(deepest stack: (\d+) bytes)"))) << r.err;
  EXPECT_GT(std::stoi(m[1]), 64);
  EXPECT_LT(std::stoi(m[1]), 4096);
}

TEST_F(VboardCores, BadCoreChoicesAndMissingImagesEndWithStatus2) {
  const std::vector<std::vector<std::string>> cases = {
      {"--core", "frob"},
      {"--core"},
      {"--core", "native", "--stats"},
      {"--core", "native", "--image", "x"},
      {"--seconds", "0.1", "--image", "/nonexistent/firmware.elf"},
      {"--seconds", "0.1", "--image", "/dev/null"}};
  for (const auto &args : cases) {
    Result r = vboard(args);
    EXPECT_EQ(r.status, 2) << args.front() << " " << args.back();
    EXPECT_NE(r.err.find("--"), std::string::npos) << args.front() << ": " << r.err;
  }
}

} // namespace
