// The 100 Hz tick and the button actions, with the buttons pressed on the board's pins and the
// tick taken from SysTick through the vector table: brightness and marker, manual colours on the
// board LED, the automatic wheel, and the marker as the strip shows it.
#include <optional>

#include "app_fixture.h"

namespace {

using app_test::kTick;
using Button = vboard::Buttons::Button;
using vboard::kMs;
using vboard::Picos;

// The board LED's colour for each manual index, before the intensity.
const uint32_t kManualColour[APP_NUM_MANUAL_COLORS][3] = {
    {65535, 0, 0},     {51273, 40814, 0}, {14697, 63865, 0}, {0, 59121, 28275},
    {0, 28646, 58942}, {14296, 0, 63956}, {51016, 0, 41135},
};
const float kManualEntry[APP_NUM_MANUAL_COLORS] = {0.0f, 0.214f, 0.428f, 0.642f, 0.856f, 1.07f, 1.284f};

struct Action {
  uint16_t brightness;
  int marker;
  uint32_t index;
};

struct Tick : app_test::App {
  // Holds `b` from now and checks every tick until `actions` have been taken: the first on the
  // fourth tick (the debounce), then one every 40 ticks, each with its brightness, its single
  // marker flag, its manual colour on the board LED; nothing changes in between.
  void hold_and_check(Button b, const std::vector<Action> &actions) {
    board.buttons.press(b);
    uint16_t brightness = masterBrightness;
    for (size_t a = 0; a < actions.size(); ++a) {
      uint32_t wait = a == 0 ? 4 : 40;
      for (uint32_t k = 1; k < wait; ++k) {
        ticks(1);
        ASSERT_EQ(masterBrightness, brightness) << "action " << a << ", tick " << k << " before it";
        ASSERT_NE(ws2812ovrlayCounter, 200u) << "action " << a << ", tick " << k << " before it";
      }
      ticks(1);
      const Action &e = actions[a];
      ASSERT_EQ(ws2812ovrlayCounter, 200u) << "action " << a << " taken on its tick";
      EXPECT_EQ(masterBrightness, e.brightness) << "action " << a;
      EXPECT_EQ(flagged(), std::vector<int>{e.marker}) << "action " << a;
      EXPECT_EQ(g_sAppState.ulManualIndex, e.index) << "action " << a;
      EXPECT_EQ(g_sAppState.fColorWheelPos, kManualEntry[e.index] * APP_PI) << "action " << a;
      EXPECT_EQ(g_sAppState.ulColors[RED], kManualColour[e.index][0]) << "action " << a;
      EXPECT_EQ(g_sAppState.ulColors[GREEN], kManualColour[e.index][1]) << "action " << a;
      EXPECT_EQ(g_sAppState.ulColors[BLUE], kManualColour[e.index][2]) << "action " << a;
      EXPECT_EQ(g_sAppState.ulMode, uint32_t(APP_MODE_NORMAL));
      EXPECT_EQ(g_sAppState.ulModeTimer, 0u);
      brightness = e.brightness;
    }
  }
  void release_and_settle(Button b) {
    board.buttons.release(b);
    ticks(5);
  }
};

TEST_F(Tick, HeldButtonsStepBrightnessMarkerAndManualColour) {
  start();
  ticks(1);
  // Left from 50: down by 10 to the floor of 1, manual index up and round from 6 to 0.
  hold_and_check(Button::kLeft,
                 {{40, 5, 1}, {30, 4, 2}, {20, 2, 3}, {10, 1, 4}, {1, 0, 5}, {1, 0, 6}, {1, 0, 0}});
  release_and_settle(Button::kLeft);
  // Right from 1: up by 10 to the ceiling of 100, manual index down and round from 0 to 6.
  hold_and_check(Button::kRight, {{11, 1, 6},
                                  {21, 2, 5},
                                  {31, 4, 4},
                                  {41, 5, 3},
                                  {51, 7, 2},
                                  {61, 8, 1},
                                  {71, 9, 0},
                                  {81, 11, 6},
                                  {91, 12, 5},
                                  {100, 14, 4},
                                  {100, 14, 3}});
  release_and_settle(Button::kRight);
  // The board LED shows the last manual colour at intensity 0.3.
  EXPECT_EQ(match(), (Match{0, 17736, 8483}));
}

TEST_F(Tick, BrightnessEndsAndTheMarkerItMoves) {
  start();
  ticks(1);
  struct {
    uint16_t from;
    Button button;
    uint16_t to;
  } const table[] = {
      {89, Button::kRight, 99}, {99, Button::kRight, 100}, {90, Button::kRight, 100},
      {11, Button::kLeft, 1},   {10, Button::kLeft, 1},    {100, Button::kLeft, 90},
  };
  for (const auto &c : table) {
    // The flag the previous action left is cleared by the next one; here the test plays the
    // previous action.
    std::fill(std::begin(ws2812ledHasOVR), std::end(ws2812ledHasOVR), 0);
    masterBrightness = c.from;
    ws2812ledHasOVR[c.from * 14 / 100] = 1;
    board.buttons.press(c.button);
    ticks(4);
    EXPECT_EQ(masterBrightness, c.to) << c.from;
    EXPECT_EQ(flagged(), std::vector<int>{c.to * 14 / 100}) << c.from;
    release_and_settle(c.button);
  }
}

TEST_F(Tick, BothButtonsTogetherDoNothing) {
  start();
  ticks(150);
  ASSERT_EQ(g_sAppState.ulModeTimer, 150u);
  // Both pressed and released together: no action, the idle count holds and goes on afterwards.
  board.buttons.press(Button::kLeft);
  board.buttons.press(Button::kRight);
  ticks(4 + 50);
  EXPECT_EQ(masterBrightness, 50);
  EXPECT_EQ(ws2812ovrlayCounter, 0u);
  EXPECT_EQ(g_sAppState.ulModeTimer, 153u); // three idle ticks while the press was debounced
  board.buttons.release(Button::kLeft);
  board.buttons.release(Button::kRight);
  ticks(4 + 10); // released from the fourth tick on: eleven idle ticks
  EXPECT_EQ(g_sAppState.ulModeTimer, 153u + 11);

  // Both held, then the left one let go: the right one acts on the next multiple of 40 of the
  // repeat count, not at once.
  board.buttons.press(Button::kLeft);
  board.buttons.press(Button::kRight);
  ticks(4); // both seen held from this tick on: the count stands at 40
  ticks(100);
  board.buttons.release(Button::kLeft);
  ticks(4); // the right button alone from here: count 144, mode timer 0
  EXPECT_EQ(g_sAppState.ulModeTimer, 0u);
  EXPECT_EQ(ws2812ovrlayCounter, 0u);
  EXPECT_EQ(masterBrightness, 50);
  ticks(15);
  EXPECT_EQ(masterBrightness, 50);
  ticks(1); // count 160
  EXPECT_EQ(masterBrightness, 60);
  EXPECT_EQ(ws2812ovrlayCounter, 200u);
}

TEST_F(Tick, WheelTurnsByItselfFromThe301stIdleTickAndWrapsOnThe72ndStep) {
  start();
  const Match red{19661, 0, 0};
  ticks(300);
  EXPECT_EQ(g_sAppState.ulMode, uint32_t(APP_MODE_NORMAL));
  EXPECT_EQ(g_sAppState.ulModeTimer, 300u);
  EXPECT_EQ(g_sAppState.fColorWheelPos, 0.0f);
  EXPECT_EQ(match(), red);

  // Tick 301: automatic, and the wheel takes its first step on that very tick.
  float expected = 0.0f;
  for (int step = 1; step <= 71; ++step) {
    ticks(1);
    expected += APP_AUTO_COLOR_STEP;
    ASSERT_EQ(g_sAppState.ulMode, uint32_t(APP_MODE_AUTO)) << step;
    ASSERT_EQ(g_sAppState.fColorWheelPos, expected) << step;
    ASSERT_NE(match(), red) << step;
  }
  EXPECT_LE(expected, APP_PI * 1.5f);
  EXPECT_GT(expected + APP_AUTO_COLOR_STEP, APP_PI * 1.5f);
  ticks(1); // the 72nd step passes 3 pi / 2: back to 0, red
  EXPECT_EQ(g_sAppState.fColorWheelPos, 0.0f);
  EXPECT_EQ(match(), red);
  EXPECT_EQ(g_sAppState.ulModeTimer, 300u);

  // Both buttons held, then both let go: the wheel keeps turning throughout.
  board.buttons.press(Button::kLeft);
  board.buttons.press(Button::kRight);
  expected = 0.0f;
  for (int step = 1; step <= 10; ++step) {
    ticks(1);
    expected += APP_AUTO_COLOR_STEP;
  }
  EXPECT_EQ(g_sAppState.ulMode, uint32_t(APP_MODE_AUTO));
  EXPECT_EQ(g_sAppState.fColorWheelPos, expected);
  board.buttons.release(Button::kLeft);
  board.buttons.release(Button::kRight);
  for (int step = 1; step <= 4; ++step) {
    ticks(1);
    expected += APP_AUTO_COLOR_STEP;
  }
  EXPECT_EQ(g_sAppState.ulMode, uint32_t(APP_MODE_AUTO));
  EXPECT_EQ(g_sAppState.fColorWheelPos, expected);
  // One button after an idle tick: manual colours again, from the last manual index (0) whatever
  // the wheel showed, on the first tick it is seen.
  board.buttons.press(Button::kLeft);
  ticks(4);
  EXPECT_EQ(g_sAppState.ulMode, uint32_t(APP_MODE_NORMAL));
  EXPECT_EQ(g_sAppState.ulManualIndex, 1u);
  EXPECT_EQ(g_sAppState.fColorWheelPos, 0.214f * APP_PI);
  EXPECT_EQ(match(), (Match{15382, 12244, 0}));
}

TEST_F(Tick, StripShowsTheGreenMarkerFor200TicksThenTheFrameAgain) {
  start();
  WS2812init();
  // The right button from 0.5 s: brightness 60, marker on LED 8.
  board.buttons.press_at(Button::kRight, tick0_ + 503 * kMs);
  board.buttons.release_at(Button::kRight, tick0_ + 600 * kMs);
  // When the action took the overlay counter to 200.
  std::optional<Picos> action;
  std::function<void()> watch = [&] {
    if (!action && ws2812ovrlayCounter == 200) {
      action = board.sched.now();
    }
    board.sched.after(1 * kMs, watch);
  };
  board.sched.after(1 * kMs, watch);
  EXPECT_FALSE(board.core.run(BouncingBall, 3500 * kMs));

  ASSERT_TRUE(action.has_value());
  // The press is seen on the four ticks after it: the action comes on the fourth.
  EXPECT_EQ((*action - tick0_) / kTick, 54u);
  const vboard::Rgb green{0, 255, 0};
  int shown = 0;
  for (const auto &f : board.strip.frames()) {
    if (f.time < *action) {
      EXPECT_NE(f.leds[8], green);
      continue;
    }
    Picos since = f.time - *action;
    if (since < 1990 * kMs) {
      EXPECT_EQ(f.leds[8], green) << "frame at " << uint64_t(f.time / kMs) << " ms";
      ++shown;
    } else if (since > 2010 * kMs) {
      EXPECT_NE(f.leds[8], green) << "frame at " << uint64_t(f.time / kMs) << " ms";
    }
    // Only the marker LED shows the overlay.
    for (int i = 0; i < 15; ++i) {
      if (i != 8) {
        EXPECT_NE(f.leds[i], green) << i;
      }
    }
  }
  EXPECT_GE(shown, 39); // one frame every 50 ms for 2 s
  EXPECT_EQ(board.strip.violation_count(), 0u);
}

} // namespace
