// A model on its own: SSI2 built from a scheduler and a diagnostics log, with probes on its
// interrupt line and its transmit signal instead of a board. What a new model's first test looks
// like.
#include <gtest/gtest.h>

#include <vector>

#include "base/diag.h"
#include "base/line.h"
#include "base/scheduler.h"
#include "chip/ssi.h"

namespace {

using vboard::Edge;
using vboard::kNs;
using vboard::Picos;

// Register offsets and bits of the port, as the chip's register map gives them.
constexpr uint32_t kCr0 = 0x000, kCr1 = 0x004, kDr = 0x008, kCpsr = 0x010, kIm = 0x014;
constexpr uint32_t kCr1Sse = 1u << 1, kImTx = 1u << 3;

struct SsiAlone : ::testing::Test {
  vboard::Scheduler sched;
  vboard::Diagnostics diag;
  vboard::Ssi ssi{2, sched, diag};
  std::vector<std::pair<bool, Picos>> irq; // the interrupt line's levels as the probe saw them
  std::vector<Edge> tx;

  void SetUp() override {
    diag.set_quiet(true);
    ssi.irq.connect([this](bool level) { irq.push_back({level, sched.now()}); });
    ssi.tx.connect([this](const Edge *edges, size_t n) { tx.insert(tx.end(), edges, edges + n); });
  }
};

TEST_F(SsiAlone, TheInterruptLineFollowsStatusAndMask) {
  ASSERT_EQ(irq.size(), 1u); // told the level on connecting
  EXPECT_FALSE(irq[0].first);
  ssi.write(kIm, kImTx, 4); // transmit FIFO empty: at most half full
  ssi.write(kIm, kImTx, 4); // no change, nothing told
  ssi.write(kIm, 0, 4);
  ASSERT_EQ(irq.size(), 3u);
  EXPECT_TRUE(irq[1].first);
  EXPECT_FALSE(irq[2].first);
}

TEST_F(SsiAlone, AFrameLeavesAsOneBatchOfEdgesAtTheBitRate) {
  ssi.write(kCpsr, 2, 4);     // 16 MHz / 2 / (1 + SCR 0): one bit every 125 ns
  ssi.write(kCr0, 0x0007, 4); // 8-bit SPI frames, SPH 0
  ssi.write(kCr1, kCr1Sse, 4);
  Picos t0 = sched.now();
  ssi.write(kDr, 0xA5, 4); // 1010 0101, most significant bit first
  const Picos bit = 125 * kNs;
  std::vector<std::pair<bool, Picos>> seen;
  for (const Edge &e : tx) {
    seen.push_back({e.level, e.when - t0});
  }
  std::vector<std::pair<bool, Picos>> want = {{true, 0},       {false, bit},     {true, 2 * bit}, {false, 3 * bit},
                                              {true, 5 * bit}, {false, 6 * bit}, {true, 7 * bit}, {false, 8 * bit}};
  EXPECT_EQ(seen, want);
}

} // namespace
