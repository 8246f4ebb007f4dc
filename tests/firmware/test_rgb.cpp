// The board RGB LED driver through the timers' match registers and the board's LED.
#include <gtest/gtest.h>

#include "driverlib/hw_timer.h"
#include "drivers/rgb.h"
#include "machine/board.h"
#include "support/native_board.h"

namespace {

using Led = vboard::RgbLed;

struct RgbTest : ::testing::Test {
  NativeBoard board;
  struct Match {
    uint32_t red, green, blue;
    bool operator==(const Match &) const = default;
  };
  // The match registers of the three channels: red T0B, green T1B, blue T1A.
  Match match() const {
    return {HWREG(TIMER0_BASE + TIMER_O_TBMATCHR), HWREG(TIMER1_BASE + TIMER_O_TBMATCHR),
            HWREG(TIMER1_BASE + TIMER_O_TAMATCHR)};
  }
};

void PrintTo(const RgbTest::Match &m, std::ostream *os) { *os << m.red << ", " << m.green << ", " << m.blue; }

TEST_F(RgbTest, ColourTimesIntensityRoundsIntoTheMatchRegisters) {
  RGBInit(0);
  struct {
    uint32_t color[3];
    float intensity;
    RgbTest::Match match;
  } const table[] = {
      {{65535, 0, 0}, 0.3f, {19661, 0, 0}},
      {{46340, 46340, 0}, 0.3f, {13902, 13902, 0}},
      {{1, 2, 3}, 0.3f, {0, 1, 1}},
      {{32768, 1, 65535}, 0.5f, {16384, 1, 32768}},         // halves round up: 0.5 -> 1, 32767.5 -> 32768
      {{65535, 65535, 65535}, 2.0f, {65535, 65535, 65535}}, // held at full scale
      {{100, 200, 300}, -1.0f, {0, 0, 0}},                  // negative: dark
      {{65535, 12345, 0}, 1.0f, {65535, 12345, 0}},
      {{65535, 65535, 65535}, 0.0f, {0, 0, 0}},
  };
  for (const auto &c : table) {
    volatile uint32_t color[3] = {c.color[0], c.color[1], c.color[2]};
    RGBIntensitySet(c.intensity);
    RGBColorSet(color);
    EXPECT_EQ(match(), c.match) << c.color[0] << " " << c.color[1] << " " << c.color[2] << " at "
                                << c.intensity;
    // The colour is kept as given, not scaled.
    uint32_t kept[3] = {};
    RGBColorGet(kept);
    EXPECT_EQ(kept[RED], c.color[0]);
    EXPECT_EQ(kept[GREEN], c.color[1]);
    EXPECT_EQ(kept[BLUE], c.color[2]);
  }
}

TEST_F(RgbTest, IntensityRescalesTheKeptColour) {
  RGBInit(0);
  // Before any colour: black at any intensity.
  RGBIntensitySet(1.0f);
  EXPECT_EQ(match(), (Match{0, 0, 0}));
  volatile uint32_t color[3] = {65535, 32768, 1000};
  RGBColorSet(color);
  RGBIntensitySet(0.5f);
  EXPECT_EQ(match(), (Match{32768, 16384, 500}));
  // RGBSet: colour and intensity together.
  volatile uint32_t other[3] = {0, 65535, 0};
  RGBSet(other, 0.3f);
  EXPECT_EQ(match(), (Match{0, 19661, 0}));
}

TEST_F(RgbTest, PinsReachTheTimersOnlyAfterEnable) {
  RGBInit(0);
  // Configured for inverted 16-bit PWM from 0xFFFF, but stopped and the pins left alone.
  EXPECT_EQ(HWREG(TIMER1_BASE + TIMER_O_CFG), uint32_t(TIMER_CFG_16_BIT));
  EXPECT_EQ(HWREG(TIMER0_BASE + TIMER_O_CFG), uint32_t(TIMER_CFG_16_BIT));
  EXPECT_EQ(HWREG(TIMER1_BASE + TIMER_O_TAMR), 0xAu);
  EXPECT_EQ(HWREG(TIMER1_BASE + TIMER_O_TBMR), 0xAu);
  EXPECT_EQ(HWREG(TIMER0_BASE + TIMER_O_TBMR), 0xAu);
  EXPECT_EQ(HWREG(TIMER1_BASE + TIMER_O_TAILR), 0xFFFFu);
  EXPECT_EQ(HWREG(TIMER1_BASE + TIMER_O_TBILR), 0xFFFFu);
  EXPECT_EQ(HWREG(TIMER0_BASE + TIMER_O_TBILR), 0xFFFFu);
  EXPECT_EQ(HWREG(TIMER0_BASE + TIMER_O_CTL), uint32_t(TIMER_CTL_TBPWML));
  EXPECT_EQ(HWREG(TIMER1_BASE + TIMER_O_CTL), uint32_t(TIMER_CTL_TAPWML | TIMER_CTL_TBPWML));

  volatile uint32_t color[3] = {65535, 32768, 16384};
  RGBIntensitySet(1.0f);
  RGBColorSet(color);
  for (auto c : {Led::kRed, Led::kGreen, Led::kBlue}) {
    EXPECT_FALSE(board.rgb_led.routed(c)) << c;
  }
  EXPECT_EQ(board.rgb_led.color(), (Led::Color{0, 0, 0}));

  RGBEnable();
  for (auto c : {Led::kRed, Led::kGreen, Led::kBlue}) {
    EXPECT_TRUE(board.rgb_led.routed(c)) << c;
  }
  // On-time = match / 65,536 of the period.
  EXPECT_DOUBLE_EQ(board.rgb_led.duty(Led::kRed), 65535.0 / 65536);
  EXPECT_DOUBLE_EQ(board.rgb_led.duty(Led::kGreen), 0.5);
  EXPECT_DOUBLE_EQ(board.rgb_led.duty(Led::kBlue), 0.25);
  EXPECT_EQ(board.rgb_led.color(), (Led::Color{255, 128, 64}));

  // Disabled: pins back to GPIO inputs, timers stopped, colour and intensity kept.
  RGBDisable();
  for (auto c : {Led::kRed, Led::kGreen, Led::kBlue}) {
    EXPECT_FALSE(board.rgb_led.routed(c)) << c;
  }
  EXPECT_EQ(HWREG(TIMER0_BASE + TIMER_O_CTL) & (TIMER_CTL_TAEN | TIMER_CTL_TBEN), 0u);
  EXPECT_EQ(HWREG(TIMER1_BASE + TIMER_O_CTL) & (TIMER_CTL_TAEN | TIMER_CTL_TBEN), 0u);
  EXPECT_EQ(board.rgb_led.color(), (Led::Color{0, 0, 0}));
  EXPECT_EQ(match(), (Match{65535, 32768, 16384}));
}

TEST_F(RgbTest, TracedPwmEdgesReachThePinOnlyOnceItIsHandedToTheTimer) {
  // Red at half scale: PF1 high for 32,768 of every 65,536 clocks once it carries T0CCP1.
  std::vector<std::pair<bool, vboard::Picos>> edges;
  board.gpiof.pin(1).connect([&](const vboard::Edge *e, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      edges.push_back({e[i].level, e[i].when});
    }
  });
  board.timer0.ccp_b.demand();
  RGBInit(0);
  RGBIntensitySet(1.0f);
  volatile uint32_t color[3] = {32768, 0, 0};
  RGBColorSet(color);
  // Timers started but the pin not yet handed over: nothing on it.
  TimerEnable(TIMER0_BASE, TIMER_BOTH);
  vboard::Picos period = board.sched.cycles(65536);
  board.core.idle(4 * period);
  EXPECT_TRUE(edges.empty());
  RGBEnable();
  board.core.idle(6 * period);
  ASSERT_GE(edges.size(), 8u);
  // Whole highs from the first rise on (the pin was handed over in the middle of one).
  size_t highs = 0;
  for (size_t i = 1; i + 1 < edges.size(); ++i) {
    if (edges[i].first && !edges[i + 1].first) {
      EXPECT_EQ(edges[i + 1].second - edges[i].second, board.sched.cycles(32768)) << i;
      ++highs;
    }
  }
  EXPECT_GE(highs, 4u);
}

} // namespace
