// The colour wheel: wheel positions into board LED colours and, at the default intensity, into the
// timers' match registers.
#include <gtest/gtest.h>

#include <cstring>

#include "driverlib/hw_timer.h"
#include "drivers/rgb.h"
#include "machine/board.h"
#include "main.h"
#include "support/native_board.h"

namespace {

struct WheelTest : ::testing::Test {
  NativeBoard board;
  void SetUp() override {
    RGBInit(0);
    RGBIntensitySet(APP_INTENSITY_DEFAULT);
  }
  struct Triple {
    uint32_t r, g, b;
    bool operator==(const Triple &) const = default;
  };
  Triple colors() const {
    return {g_sAppState.ulColors[RED], g_sAppState.ulColors[GREEN], g_sAppState.ulColors[BLUE]};
  }
  Triple match() const {
    return {HWREG(TIMER0_BASE + TIMER_O_TBMATCHR), HWREG(TIMER1_BASE + TIMER_O_TBMATCHR),
            HWREG(TIMER1_BASE + TIMER_O_TAMATCHR)};
  }
};

void PrintTo(const WheelTest::Triple &t, std::ostream *os) { *os << t.r << ", " << t.g << ", " << t.b; }

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

TEST_F(WheelTest, TellingPositionsGiveTheirColours) {
  struct {
    float pos;
    float shown; // the position as written in the table
    WheelTest::Triple color, match;
  } const table[] = {
      {0.0f, 0.0f, {65535, 0, 0}, {19661, 0, 0}},                         // red
      {APP_PI / 4, 0.7853982f, {46340, 46340, 0}, {13902, 13902, 0}},     // yellow
      {APP_PI / 2, 1.5707964f, {0, 65535, 0}, {0, 19661, 0}},             // green
      {APP_PI * 3 / 4, 2.3561945f, {0, 46340, 46340}, {0, 13902, 13902}}, // cyan
      {APP_PI, 3.1415927f, {0, 0, 65535}, {0, 0, 19661}},                 // blue
      {APP_PI * 5 / 4, 3.9269910f, {46340, 0, 46340}, {13902, 0, 13902}}, // magenta
      {APP_PI * 1.5f, 4.7123890f, {65535, 0, 0}, {19661, 0, 0}},          // red again
  };
  for (const auto &c : table) {
    ASSERT_EQ(bits(c.pos), bits(c.shown)) << c.shown;
    g_sAppState.fColorWheelPos = c.pos;
    AppRainbow(1);
    EXPECT_EQ(colors(), c.color) << "position " << c.shown;
    EXPECT_EQ(match(), c.match) << "position " << c.shown;
  }
  // The upper end is the wrap limit: 3 pi / 2 in single precision.
  EXPECT_EQ(bits(APP_PI * 1.5f), 0x4096CBE4u);
}

TEST_F(WheelTest, ManualPositionsGiveTheirColours) {
  struct {
    float entry;
    float shown;
    WheelTest::Triple color;
  } const table[] = {
      {0.0f, 0.0f, {65535, 0, 0}},
      {0.214f, 0.6723009f, {51273, 40814, 0}},
      {0.428f, 1.3446018f, {14697, 63865, 0}},
      {0.642f, 2.0169027f, {0, 59121, 28275}},
      {0.856f, 2.6892035f, {0, 28646, 58942}},
      {1.07f, 3.3615043f, {14296, 0, 63956}},
      {1.284f, 4.0338054f, {51016, 0, 41135}},
  };
  for (const auto &c : table) {
    float pos = c.entry * APP_PI;
    EXPECT_NEAR(pos, c.shown, 5e-7f);
    g_sAppState.fColorWheelPos = pos;
    AppRainbow(1);
    EXPECT_EQ(colors(), c.color) << "entry " << c.entry;
  }
}

TEST_F(WheelTest, UnchangedPositionLeavesTheLedAloneUnlessForced) {
  // Position 0 is also the one the wheel starts from: an unforced call there does nothing.
  TimerMatchSet(TIMER0_BASE, TIMER_B, 7);
  TimerMatchSet(TIMER1_BASE, TIMER_B, 8);
  TimerMatchSet(TIMER1_BASE, TIMER_A, 9);
  g_sAppState.fColorWheelPos = 0.0f;
  AppRainbow(0);
  EXPECT_EQ(colors(), (Triple{0, 0, 0}));
  EXPECT_EQ(match(), (Triple{7, 8, 9}));

  g_sAppState.fColorWheelPos = APP_PI / 2;
  AppRainbow(0);
  EXPECT_EQ(match(), (Triple{0, 19661, 0}));
  // Someone else's values in the registers and the record survive an unforced call at the same
  // position, and a forced one paints the wheel's colour again.
  TimerMatchSet(TIMER0_BASE, TIMER_B, 7);
  g_sAppState.ulColors[RED] = 9;
  AppRainbow(0);
  EXPECT_EQ(match().r, 7u);
  EXPECT_EQ(g_sAppState.ulColors[RED], 9u);
  AppRainbow(1);
  EXPECT_EQ(colors(), (Triple{0, 65535, 0}));
  EXPECT_EQ(match(), (Triple{0, 19661, 0}));
}

} // namespace
