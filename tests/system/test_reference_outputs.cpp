// What a run shows stays byte for byte what it was: console, frames and trace of a run with presses
// and typing, on each core, against the reference outputs kept in golden/.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/vboard_run.h"

namespace {

using vboard_run::slurp;
using vboard_run::with_arg;

struct ReferenceOutputs : vboard_run::Fixture, ::testing::WithParamInterface<const char *> {};

std::string golden(const std::string &name) { return slurp(LEDLIGHT_SOURCE_DIR "/tests/system/golden/" + name); }

std::string sha256(const std::string &path) {
  std::string out;
  FILE *p = popen(with_arg("sha256sum", path).c_str(), "r");
  if (p == nullptr) {
    return out;
  }
  char buf[128];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    out += buf;
  }
  pclose(p);
  return out.substr(0, out.find(' '));
}

TEST_P(ReferenceOutputs, ConsoleFramesAndTraceAreByteIdentical) {
  const std::string core = GetParam();
  auto r = vboard({"--headless", "--core", core, "--seconds", "3", "--press", "right@0.5", "--press",
                   "left@1.2+0.6", "--type", "ab\\x7fc\\rx\\x08y\\r@0.3", "--vcd", dir + "/run.vcd", "--frames",
                   dir + "/run.jsonl"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, golden(core + ".console"));
  EXPECT_EQ(slurp(dir + "/run.jsonl"), golden(core + ".frames.jsonl"));
  std::string want = golden(core + ".vcd.sha256");
  EXPECT_EQ(sha256(dir + "/run.vcd"), want.substr(0, want.find('\n')));
}

INSTANTIATE_TEST_SUITE_P(Cores, ReferenceOutputs, ::testing::Values("native", "emulated"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
