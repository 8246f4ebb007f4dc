// The bouncing ball as the strip shows it: the frames the strip's LEDs latch, each compared with a
// reference drawing of the ball from the same seeded generator, one move every five ticks, across
// the wrap of the tick count too.
#include <cstdlib>

#include "app_fixture.h"

namespace {

using app_test::kTick;
using vboard::kMs;
using vboard::Picos;
using vboard::Rgb;
using Leds = std::array<Rgb, 15>;

// The ball drawn independently: head and tail percentages, the colour drift from the standard
// 48-bit generator seeded with 3591, turning moves that draw nothing.
class ReferenceBall {
public:
  // The frame after the next move, at strip brightness `brightness`.
  Leds move(int brightness) {
    for (uint8_t *c : {&color_.r, &color_.g, &color_.b}) {
      int v = *c + (nrand48(state_) < 1073741823L ? -32 : 32);
      *c = uint8_t(std::clamp(v, 0, 255));
    }
    pos_ += up_ ? 1 : -1;
    if (up_ && pos_ > 14) {
      pos_ = 14;
      up_ = false;
    } else if (!up_ && pos_ <= 0) {
      pos_ = 0;
      up_ = true;
    } else {
      static const int kTail[6] = {100, 60, 30, 15, 5, 0};
      for (int i = 0; i < 6; ++i) {
        int j = up_ ? pos_ - i : pos_ + i;
        if (j >= 0 && j <= 14) {
          frame_[j] = Rgb{uint8_t(color_.r * kTail[i] / 100), uint8_t(color_.g * kTail[i] / 100),
                          uint8_t(color_.b * kTail[i] / 100)};
        }
      }
    }
    Leds shown;
    for (int i = 0; i < 15; ++i) {
      shown[i] = Rgb{uint8_t(frame_[i].r * brightness / 100), uint8_t(frame_[i].g * brightness / 100),
                     uint8_t(frame_[i].b * brightness / 100)};
    }
    return shown;
  }
  Rgb color() const { return color_; }

private:
  unsigned short state_[3] = {0x330E, 3591 & 0xFFFF, 3591 >> 16};
  Rgb color_{128, 128, 128};
  int pos_ = 0;
  bool up_ = true;
  Leds frame_{};
};

Rgb percent(Rgb c, int p) {
  return Rgb{uint8_t(c.r * p / 100), uint8_t(c.g * p / 100), uint8_t(c.b * p / 100)};
}

struct Animation : app_test::App {
  // Starts the application and the strip, then runs the animation until `until` after the tick
  // started. Returns the frames of the moves (the strip driver's dark first frame dropped).
  std::vector<vboard::Frame> run_ball(Picos until) {
    WS2812init();
    EXPECT_FALSE(board.core.run(BouncingBall, tick0_ + until - board.sched.now()));
    EXPECT_EQ(board.strip.violation_count(), 0u);
    auto frames = board.strip.frames();
    EXPECT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().leds, Leds{});
    frames.erase(frames.begin());
    return frames;
  }
};

TEST_F(Animation, BallRunsUpAndBackOneMoveEveryFiveTicks) {
  start();
  auto frames = run_ball(2990 * kMs);
  // Moves on ticks 1, 6, ..., 296: two whole cycles of 29 moves and two more.
  ASSERT_EQ(frames.size(), 60u);
  for (size_t k = 0; k < frames.size(); ++k) {
    Picos tick = tick0_ + (1 + 5 * k) * kTick;
    EXPECT_GT(frames[k].time, tick) << "move " << k + 1;
    EXPECT_LT(frames[k].time, tick + 1 * kMs) << "move " << k + 1;
  }

  ReferenceBall ref;
  for (size_t k = 0; k < frames.size(); ++k) {
    ASSERT_EQ(frames[k].leds, ref.move(50)) << "move " << k + 1;
  }

  // Landmarks of the path, at strip brightness 50.
  auto at = [&](size_t move) { return frames[move - 1].leds; };
  auto ref_color = [](size_t move) {
    ReferenceBall r;
    for (size_t k = 0; k < move; ++k) {
      r.move(50);
    }
    return r.color();
  };
  // Move 1: head on LED 1, LED 0 at 60 %, the rest dark; each channel 128 +- 32.
  Rgb head = at(1)[1];
  for (uint8_t c : {head.r, head.g, head.b}) {
    EXPECT_TRUE(c == 96 * 50 / 100 || c == 160 * 50 / 100) << int(c);
  }
  EXPECT_EQ(at(1)[1], percent(ref_color(1), 50));
  EXPECT_EQ(at(1)[0], percent(percent(ref_color(1), 60), 50));
  for (int i = 2; i < 15; ++i) {
    EXPECT_EQ(at(1)[i], Rgb{}) << i;
  }
  // Move 14: head on LED 14, tail 13 to 10, LED 9 dark; move 15 turns and draws nothing.
  for (int i = 0; i <= 9; ++i) {
    EXPECT_EQ(at(14)[i], Rgb{}) << "erased by the tail's end: " << i;
  }
  EXPECT_EQ(at(14)[13], percent(percent(ref_color(14), 60), 50));
  EXPECT_EQ(at(14)[10], percent(percent(ref_color(14), 5), 50));
  EXPECT_EQ(at(15), at(14));
  // Move 16: head on LED 13, LED 14 at 60 % of it; moves 28 and 29 leave the head on LED 1 and
  // turn; move 30 starts the next cycle on LED 1.
  auto brightest = [](const Leds &l) {
    return int(
        std::max_element(l.begin(), l.end(), [](Rgb a, Rgb b) { return a.r + a.g + a.b < b.r + b.g + b.b; }) -
        l.begin());
  };
  EXPECT_EQ(brightest(at(16)), 13);
  EXPECT_EQ(brightest(at(28)), 1);
  EXPECT_EQ(at(29), at(28));
  EXPECT_EQ(brightest(at(30)), 1);
  EXPECT_EQ(brightest(at(30 + 13)), 14);
}

// The count the tick starts from when the animation begins: a running count, one just below the
// wrap, and one whose next move time wraps at once.
struct AnimationFrom : Animation, ::testing::WithParamInterface<uint32_t> {};

TEST_P(AnimationFrom, TickerAlreadyRunningMovesAtOnceAndEveryFiveTicksAcrossTheWrap) {
  start();
  ticker = GetParam();
  Picos begun = board.sched.now();
  auto frames = run_ball(2 * vboard::kSecond);
  if (GetParam() > 0xFFFF0000u) {
    EXPECT_LT(ticker, 200u) << "the count has wrapped";
  }
  ASSERT_GE(frames.size(), 39u);
  EXPECT_LT(frames[0].time - begun, 1 * kMs) << "the first move at once";
  for (size_t k = 1; k + 1 < frames.size(); ++k) {
    Picos gap = frames[k + 1].time - frames[k].time;
    EXPECT_GT(gap, 50 * kMs - 100 * vboard::kUs) << k;
    EXPECT_LT(gap, 50 * kMs + 100 * vboard::kUs) << k;
  }
  ReferenceBall ref;
  for (size_t k = 0; k < frames.size(); ++k) {
    ASSERT_EQ(frames[k].leds, ref.move(50)) << "move " << k + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, AnimationFrom, ::testing::Values(3u, 0xFFFFFFCEu, 0xFFFFFFFDu));

} // namespace
