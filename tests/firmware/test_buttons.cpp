// The button debouncer through the pins: the board's buttons pull PF4 and PF0 low against the
// pads' weak pull-ups, and ButtonsPoll reports what is held after four agreeing samples.
#include <gtest/gtest.h>

#include <random>

#include "drivers/buttons.h"
#include "machine/board.h"
#include "support/native_board.h"

namespace {

using Button = vboard::Buttons::Button;
using vboard::kMs;

struct ButtonsTest : ::testing::Test {
  NativeBoard board;
  struct Poll {
    unsigned char result, delta, raw;
  };
  // One poll, a tick's time after the previous one.
  Poll poll() {
    board.core.idle(10 * kMs);
    Poll p{};
    p.result = ButtonsPoll(&p.delta, &p.raw);
    return p;
  }
  void contact(Button b, bool closed) {
    if (closed) {
      board.buttons.press(b);
    } else {
      board.buttons.release(b);
    }
  }
};

TEST_F(ButtonsTest, RightButtonWithOneBounceFollowsTheWorkedSequence) {
  ButtonsInit();
  // The right button's contact per poll (left released throughout), and what each poll returns.
  struct {
    bool closed;
    unsigned char result, delta, raw;
  } const table[] = {
      {false, 0xEE, 0x00, 0xEE}, {true, 0xEE, 0x00, 0xEF},  {false, 0xEE, 0x00, 0xEE}, // bounce
      {true, 0xEE, 0x00, 0xEF},  {true, 0xEE, 0x00, 0xEF},  {true, 0xEE, 0x00, 0xEF},
      {true, 0xEF, 0x01, 0xEF},  {true, 0xEF, 0x00, 0xEF},  {false, 0xEF, 0x00, 0xEE}, // released
      {false, 0xEF, 0x00, 0xEE}, {false, 0xEF, 0x00, 0xEE}, {false, 0xEE, 0x01, 0xEE},
  };
  int n = 1;
  for (const auto &row : table) {
    contact(Button::kRight, row.closed);
    Poll p = poll();
    EXPECT_EQ(p.result, row.result) << "poll " << n;
    EXPECT_EQ(p.delta, row.delta) << "poll " << n;
    EXPECT_EQ(p.raw, row.raw) << "poll " << n;
    // A press is seen by the predicates of the interface on the poll that accepts it.
    EXPECT_EQ(BUTTON_PRESSED(RIGHT_BUTTON, p.result, p.delta), n == 7) << n;
    EXPECT_EQ(BUTTON_RELEASED(RIGHT_BUTTON, p.result, p.delta), n == 12) << n;
    ++n;
  }
}

TEST_F(ButtonsTest, InitTakesThePinsAsTheyAreWithoutDebouncing) {
  unsigned char delta = 0xFF;
  board.buttons.press(Button::kLeft);
  board.core.idle(10 * kMs);
  ButtonsInit();
  // The left button was held while ButtonsInit ran: pressed from the first poll, no change.
  EXPECT_EQ(ButtonsPoll(&delta, nullptr), 0xFE);
  EXPECT_EQ(delta, 0x00);
  // Released, both pins read high through the weak pull-ups (PF0's settings were committed).
  board.buttons.release(Button::kLeft);
  board.core.idle(1 * kMs);
  EXPECT_EQ(GPIOPinRead(BUTTONS_GPIO_BASE, ALL_BUTTONS), ALL_BUTTONS);
  board.buttons.press(Button::kRight);
  board.buttons.press(Button::kLeft);
  board.core.idle(1 * kMs);
  EXPECT_EQ(GPIOPinRead(BUTTONS_GPIO_BASE, ALL_BUTTONS), 0);
}

// A reference debouncer: per button, the debounced level follows the sample once four polls in a
// row have seen the new level.
struct Reference {
  bool pressed[2] = {false, false};
  int count[2] = {0, 0};
  unsigned char poll(bool down_left, bool down_right, unsigned char *delta) {
    const bool down[2] = {down_left, down_right};
    const unsigned char bit[2] = {LEFT_BUTTON, RIGHT_BUTTON};
    *delta = 0;
    for (int i = 0; i < 2; ++i) {
      if (down[i] == pressed[i]) {
        count[i] = 0;
      } else if (++count[i] == 4) {
        count[i] = 0;
        pressed[i] = down[i];
        *delta |= bit[i];
      }
    }
    return 0xEE | (pressed[0] ? LEFT_BUTTON : 0) | (pressed[1] ? RIGHT_BUTTON : 0);
  }
};

TEST_F(ButtonsTest, DebouncedStateMatchesAReferenceUnderRandomBounce) {
  ButtonsInit();
  std::mt19937 rng(20240611);
  Reference ref;
  for (int round = 0; round < 40; ++round) {
    // Each round: both buttons bounce differently; presses and releases at random moments, some
    // shorter than the debounce time.
    board.buttons.set_bounce(
        vboard::Buttons::Bounce{std::uniform_int_distribution<uint64_t>(1 * kMs, 25 * kMs)(rng),
                                std::uniform_int_distribution<unsigned>(0, 10)(rng), rng()});
    for (Button b : {Button::kLeft, Button::kRight}) {
      vboard::Picos at = board.sched.now() + std::uniform_int_distribution<uint64_t>(0, 200 * kMs)(rng);
      vboard::Picos hold = std::uniform_int_distribution<uint64_t>(5 * kMs, 300 * kMs)(rng);
      board.buttons.hold(b, at, hold);
    }
    for (int i = 0; i < 60; ++i) {
      Poll p = poll();
      // The sample the poll took, as it reports it.
      bool left = (p.raw & LEFT_BUTTON) != 0, right = (p.raw & RIGHT_BUTTON) != 0;
      unsigned char ref_delta = 0;
      unsigned char ref_result = ref.poll(left, right, &ref_delta);
      ASSERT_EQ(p.result, ref_result) << "round " << round << " poll " << i;
      ASSERT_EQ(p.delta, ref_delta) << "round " << round << " poll " << i;
      ASSERT_EQ(p.raw | ALL_BUTTONS, 0xFF) << "the six other bits are always 1";
      ASSERT_EQ(left, board.buttons.contact_closed(Button::kLeft)) << round << " " << i;
      ASSERT_EQ(right, board.buttons.contact_closed(Button::kRight)) << round << " " << i;
    }
    // Settled contacts: the debounced state is the buttons' own.
    for (Button b : {Button::kLeft, Button::kRight}) {
      EXPECT_FALSE(board.buttons.pressed(b));
    }
    EXPECT_EQ(poll().result, 0xEE) << "round " << round;
  }
}

} // namespace
