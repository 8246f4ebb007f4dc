// The whole firmware from reset on the native core, as a user of the board would see it: the
// console's bytes on the wire, the frames the strip latches, the board LED, the buttons.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/native_board.h"
#include "machine/board.h"
#include "support/link_regions.h"
#include "driverlib/hw_ints.h"
#include "startup_gcc.h"
#include "support/greeting.h"

namespace {

using vboard::kMs;
using vboard::kSecond;
using vboard::kUs;
using vboard::Picos;
using vboard::Rgb;

const Rgb kGreen{0, 255, 0};

struct FromReset : ::testing::Test {
  NativeBoard board;
  void SetUp() override { board.core.set_vectors(g_pfnVectors, NUM_INTERRUPTS); }
  // The firmware runs from its reset handler; it never returns, so each test runs it once.
  void run_for(Picos span) { EXPECT_FALSE(board.core.run(ResetISR, span)); }
  const std::vector<vboard::Frame> &frames() { return board.strip.frames(); }
};

TEST_F(FromReset, ConsoleGreetsWithTheFiveTextsAndTranslatedLineEnds) {
  run_for(100 * kMs);
  EXPECT_EQ(board.console.text(), greeting::kOnWire);
  // Sent back to back at 115200 baud while the start-up went on: 124 characters in about 11 ms.
  const auto &bytes = board.console.received();
  ASSERT_EQ(bytes.size(), 124u);
  for (size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_FALSE(bytes[i].framing_error) << i;
    if (i > 0) {
      EXPECT_GE(bytes[i].start - bytes[i - 1].start, board.console.char_time()) << i;
    }
  }
  EXPECT_LT(bytes.back().start, 15 * kMs);
}

// Whatever reset it was (external pin, power-on, watchdog, software), the console shows the same
// texts, and the firmware clears the causes it read. One cause per process: the host's firmware
// statics start fresh only once.
struct ResetCause : FromReset, ::testing::WithParamInterface<uint32_t> {};

TEST_P(ResetCause, GreetsAlikeAndClearsTheCause) {
  board.sysctl.set_reset_cause(GetParam());
  board.reset();
  ASSERT_EQ(board.sysctl.reset_cause() & GetParam(), GetParam());
  run_for(100 * kMs);
  EXPECT_EQ(board.console.text(), greeting::kOnWire);
  EXPECT_EQ(board.sysctl.reset_cause(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ResetCause, ::testing::Values(0x01u, 0x02u, 0x08u, 0x10u),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                           switch (info.param) {
                           case 0x01:
                             return std::string("external");
                           case 0x02:
                             return std::string("power_on");
                           case 0x08:
                             return std::string("watchdog");
                           default:
                             return std::string("software");
                           }
                         });

// The ball's colour after its first drift: 128 plus or minus 32 per channel, from the firmware's
// seed 3591, drawn in the order red, green, blue.
Rgb first_ball_colour() {
  unsigned short state[3] = {0x330E, 3591 & 0xFFFF, 3591 >> 16};
  auto step = [&state] { return nrand48(state) - 1073741823L < 0 ? -32 : 32; };
  int r = 128 + step(), g = 128 + step(), b = 128 + step();
  return Rgb{uint8_t(r), uint8_t(g), uint8_t(b)};
}

Rgb scaled(Rgb c, int percent) {
  return Rgb{uint8_t(c.r * percent / 100), uint8_t(c.g * percent / 100), uint8_t(c.b * percent / 100)};
}

int brightest(const vboard::Frame &f) {
  int best = 0;
  for (int i = 1; i < 15; ++i) {
    auto sum = [&f](int k) { return f.leds[k].r + f.leds[k].g + f.leds[k].b; };
    if (sum(i) > sum(best)) {
      best = i;
    }
  }
  return best;
}

TEST_F(FromReset, StripStartsDarkThenShowsTheBallEvery50Ms) {
  run_for(3 * kSecond);
  const auto &f = frames();
  ASSERT_GE(f.size(), 55u);

  // The driver's first frame: every LED off.
  for (const Rgb &c : f[0].leds) {
    EXPECT_EQ(c, Rgb{});
  }
  // The first move on the first tick: head on LED 1, LED 0 at 60 %, at the strip's 50 %.
  Rgb ball = first_ball_colour();
  EXPECT_LT(f[1].time - f[0].time, 15 * kMs);
  EXPECT_EQ(f[1].leds[1], scaled(ball, 50));
  EXPECT_EQ(f[1].leds[0], scaled(scaled(ball, 60), 50));
  for (int i = 2; i < 15; ++i) {
    EXPECT_EQ(f[1].leds[i], Rgb{}) << i;
  }

  // Then one frame every 5 ticks; the head runs up to LED 14, turns and comes back.
  for (size_t i = 2; i < f.size(); ++i) {
    Picos gap = f[i].time - f[i - 1].time;
    EXPECT_NEAR(double(gap), double(50 * kMs), double(100 * kUs)) << "frame " << i;
  }
  for (int move = 1; move <= 14; ++move) {
    EXPECT_EQ(brightest(f[move]), move) << "move " << move;
  }
  EXPECT_EQ(f[15].leds, f[14].leds) << "the turning move draws nothing";
  EXPECT_EQ(brightest(f[16]), 13);

  // The strip's default part takes every pulse of the 3.33 Mbit/s encoding.
  EXPECT_EQ(board.strip.violation_count(), 0u);
}

TEST_F(FromReset, RightButtonShowsTheGreenMarkerAtTheNewLevelForTwoSeconds) {
  board.buttons.hold(vboard::Buttons::Button::kRight, 1 * kSecond, 100 * kMs);
  run_for(4 * kSecond);

  // 50 % up to 60 %: the marker on LED 60 x 14 / 100 = 8.
  std::optional<Picos> first, last;
  for (const auto &f : frames()) {
    for (int i = 0; i < 15; ++i) {
      if (i != 8) {
        EXPECT_NE(f.leds[i], kGreen) << "LED " << i << " at " << uint64_t(f.time / kUs) << " us";
      }
    }
    if (f.leds[8] == kGreen) {
      first = first.value_or(f.time);
      last = f.time;
    }
  }
  ASSERT_TRUE(first.has_value()) << "no marker shown";
  // Four debounced polls after the press, then at the next animation step.
  EXPECT_GE(*first, 1030 * kMs);
  EXPECT_LE(*first, 1100 * kMs);
  // Shown on every frame for 200 ticks, then the LED's own colour again.
  EXPECT_GE(*last - *first, 1900 * kMs);
  EXPECT_LE(*last - *first, 2000 * kMs);
  for (const auto &f : frames()) {
    if (f.time >= *first && f.time <= *last) {
      EXPECT_EQ(f.leds[8], kGreen) << uint64_t(f.time / kUs) << " us";
    }
  }
}

TEST_F(FromReset, BoardLedTurnsByItself301TicksAfterTheTickStarts) {
  std::optional<Picos> first_tick, first_change;
  std::optional<vboard::RgbLed::Color> start_colour;
  board.core.set_hook([&] {
    if (!first_tick && board.core.entries(FAULT_SYSTICK) > 0) {
      first_tick = board.sched.now();
      start_colour = board.rgb_led.color();
    }
    if (start_colour && !first_change && !(board.rgb_led.color() == *start_colour)) {
      first_change = board.sched.now();
    }
  });
  run_for(3200 * kMs);
  ASSERT_TRUE(first_tick && first_change);
  EXPECT_NE(start_colour->r + start_colour->g + start_colour->b, 0) << "the LED is lit from the start";
  // The first tick comes one period after the tick starts; the wheel moves on tick 301.
  EXPECT_NEAR(double(*first_change - *first_tick), double(3000 * kMs), double(1 * kMs));
}

TEST_F(FromReset, InterruptWithoutAHandlerStopsTheSystemInTheDefaultHandler) {
  // GPIO port B's interrupt, enabled and pending half a second in: nothing of the firmware runs
  // after it, so the strip gets no more frames.
  board.sched.at(500 * kMs, [this] {
    board.bus.write(0xE000E100, 1u << (INT_GPIOB - 16), 4);
    board.nvic.set_pending(INT_GPIOB);
  });
  run_for(1 * kSecond);
  EXPECT_EQ(board.core.entries(INT_GPIOB), 1u);
  EXPECT_TRUE(board.nvic.active(INT_GPIOB));
  ASSERT_FALSE(frames().empty());
  EXPECT_LT(frames().back().time, 510 * kMs);
  // No tick after it either: about 50 up to the half second, none of the next 50.
  EXPECT_LE(board.core.entries(FAULT_SYSTICK), 51u);
}

// The reset handler's copy of the initialised data and clear of the zero-filled data, on the
// regions the host build gives it, with the floating-point unit switched on before main.
struct ResetHandler : FromReset {
  static constexpr uint32_t kJunk = 0xDEADBEEF;
  struct MainReached {};
  // Runs the reset handler up to the moment the floating-point unit is on, the last thing before it
  // calls main.
  void run_up_to_main() {
    board.scb.reset();
    board.core.set_hook([this] {
      if (board.scb.fpu_enabled()) {
        throw MainReached{};
      }
    });
    EXPECT_THROW(board.core.run(ResetISR, 1 * kMs), MainReached) << "the FPU was never enabled";
    board.core.set_hook({});
    EXPECT_EQ(board.scb.cpacr(), 0x00F00000u);
  }
};

TEST_F(ResetHandler, CopiesAndClearsTheirRegionsAndNothingElse) {
  namespace lr = link_regions;
  struct Case {
    unsigned data_from, data_to, bss_from, bss_to;
  };
  // Whole regions, empty ones (start equal to end), and regions inside the arrays.
  for (Case c : {Case{0, lr::kWords, 0, lr::kWords}, Case{3, 3, 5, 5}, Case{2, 5, 1, 7}}) {
    SCOPED_TRACE(testing::Message() << "data " << c.data_from << ".." << c.data_to << ", bss " << c.bss_from
                                    << ".." << c.bss_to);
    for (unsigned i = 0; i < lr::kWords; ++i) {
      lr::data[i] = lr::bss[i] = kJunk;
    }
    g_pulLinkEtext = lr::image + c.data_from;
    g_pulLinkData = lr::data + c.data_from;
    g_pulLinkEdata = lr::data + c.data_to;
    g_pulLinkBss = lr::bss + c.bss_from;
    g_pulLinkEbss = lr::bss + c.bss_to;
    run_up_to_main();
    for (unsigned i = 0; i < lr::kWords; ++i) {
      bool in_data = i >= c.data_from && i < c.data_to, in_bss = i >= c.bss_from && i < c.bss_to;
      EXPECT_EQ(lr::data[i], in_data ? lr::image[i] : kJunk) << "data word " << i;
      EXPECT_EQ(lr::bss[i], in_bss ? 0u : kJunk) << "bss word " << i;
    }
  }
}

} // namespace
