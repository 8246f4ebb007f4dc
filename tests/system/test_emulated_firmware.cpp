// The shipped image, build/bin/firmware.elf, on the emulated core: the same scenarios as on the
// native core give the same frames on the strip and the same bytes on the console; start-up as the
// reset handler leaves memory and the FPU; the fallback handlers; idle fast-forward changes nothing.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/native_board.h"
#include "machine/board.h"
#include "machine/emulated/emulated_core.h"
#include "support/greeting.h"
#include "driverlib/hw_ints.h"
#include "startup_gcc.h"

namespace {

using vboard::Board;
using vboard::EmulatedCore;
using vboard::kMs;
using vboard::kSecond;
using vboard::Picos;

const char *const kImage = LEDLIGHT_BIN_DIR "/firmware.elf";

// What a user of the board sees of a run.
struct Seen {
  std::vector<std::array<vboard::Rgb, 15>> frames;
  std::vector<Picos> frame_times;
  std::vector<uint8_t> console;
  std::vector<Picos> console_times;
  std::vector<vboard::RgbLed::Color> led; // the board LED's colours, each change once
  uint64_t strip_violations = 0;
  uint64_t fast_forwards = 0;
};

using Setup = std::function<void(Board &)>;

// Samples the board LED every millisecond, keeping each colour once per change.
class LedWatch {
public:
  LedWatch(Board &board, Seen &seen) : board_(board), seen_(seen) {
    board_.sched.after(1 * kMs, [this] { sample(); });
  }

private:
  void sample() {
    auto c = board_.rgb_led.color();
    if (seen_.led.empty() || !(seen_.led.back() == c)) {
      seen_.led.push_back(c);
    }
    board_.sched.after(1 * kMs, [this] { sample(); });
  }
  Board &board_;
  Seen &seen_;
};

void collect(const Board &board, Seen &seen) {
  for (const auto &f : board.strip.frames()) {
    seen.frames.push_back(f.leds);
    seen.frame_times.push_back(f.time);
  }
  for (const auto &b : board.console.received()) {
    seen.console.push_back(b.value);
    seen.console_times.push_back(b.start);
  }
  seen.strip_violations = board.strip.violation_count();
}

Seen on_native(Picos span, const Setup &setup) {
  Seen seen;
  NativeBoard board;
  board.diag.set_quiet(true);
  setup(board);
  LedWatch led(board, seen);
  board.core.set_vectors(g_pfnVectors, NUM_INTERRUPTS);
  board.core.run(ResetISR, span);
  EXPECT_FALSE(board.core.fault()) << *board.core.fault();
  collect(board, seen);
  return seen;
}

Seen on_emulated(Picos span, const Setup &setup, bool fast_forward = true) {
  Seen seen;
  NativeBoard board;
  board.diag.set_quiet(true);
  setup(board);
  LedWatch led(board, seen);
  EmulatedCore core(board);
  core.set_fast_forward(fast_forward);
  core.load(kImage);
  core.run(span);
  EXPECT_FALSE(core.fault()) << *core.fault();
  collect(board, seen);
  seen.fast_forwards = core.stats().fast_forwards;
  return seen;
}

void expect_same(const Seen &native, const Seen &emulated) {
  EXPECT_EQ(native.console, emulated.console);
  EXPECT_EQ(native.frames.size(), emulated.frames.size());
  size_t n = std::min(native.frames.size(), emulated.frames.size());
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(native.frames[i], emulated.frames[i]) << "frame " << i;
  }
  EXPECT_EQ(native.led, emulated.led);
  EXPECT_EQ(emulated.strip_violations, 0u);
}

// ---- The native core's scenarios, on the real image.

TEST(EmulatedFirmware, GreetingIsTheNativeCoresByteForByte) {
  auto native = on_native(60 * kMs, [](Board &) {});
  auto emulated = on_emulated(60 * kMs, [](Board &) {});
  std::string text(emulated.console.begin(), emulated.console.end());
  EXPECT_EQ(text, greeting::kOnWire);
  EXPECT_EQ(native.console, emulated.console);
}

TEST(EmulatedFirmware, FirstSecondOfFramesIsTheNativeCores) {
  auto native = on_native(1025 * kMs, [](Board &) {});
  auto emulated = on_emulated(1025 * kMs, [](Board &) {});
  ASSERT_GE(emulated.frames.size(), 20u);
  expect_same(native, emulated);
}

TEST(EmulatedFirmware, ButtonPressGivesTheNativeCoresMarkerAndColours) {
  auto press = [](Board &b) { b.buttons.hold(vboard::Buttons::Button::kRight, 1 * kSecond, 100 * kMs); };
  auto native = on_native(3525 * kMs, press);
  auto emulated = on_emulated(3525 * kMs, press);
  bool marker = false;
  for (const auto &f : emulated.frames) {
    marker = marker || f[8] == vboard::Rgb{0, 255, 0};
  }
  EXPECT_TRUE(marker) << "the right button's green marker at 60 %";
  expect_same(native, emulated);
}

TEST(EmulatedFirmware, AutomaticWheelTurnsAsOnTheNativeCore) {
  auto native = on_native(3525 * kMs, [](Board &) {});
  auto emulated = on_emulated(3525 * kMs, [](Board &) {});
  // One colour until the wheel starts at tick 301, then a new one on every tick.
  EXPECT_GT(emulated.led.size(), 40u);
  expect_same(native, emulated);
}

// ---- Start-up.

// The reset handler's work, seen when main is about to run: the initialised data holds its image
// from flash, the zero-filled data is zero, the FPU is open (and was closed before).
TEST(EmulatedStartup, MainBeginsWithDataCopiedBssClearedAndTheFpuOpen) {
  NativeBoard board;
  EmulatedCore core(board);
  core.load(kImage);
  const auto &img = core.image();
  ASSERT_TRUE(core.run_to(img.address_of("ResetISR"), 1 * kMs));
  EXPECT_EQ(board.scb.cpacr(), 0u) << "the FPU is closed out of reset";
  ASSERT_TRUE(core.run_to(img.address_of("main"), 10 * kMs)) << "stopped in " << core.where();
  EXPECT_EQ(board.scb.cpacr(), 0x00F00000u);
  EXPECT_FALSE(core.fault());

  uint32_t etext = img.address_of("_etext"), data = img.address_of("_data"), edata = img.address_of("_edata");
  uint32_t bss = img.address_of("_bss"), ebss = img.address_of("_ebss");
  ASSERT_LT(data, edata) << "the image has initialised data";
  ASSERT_LT(bss, ebss);
  for (uint32_t a = data; a < edata; a += 4) {
    ASSERT_EQ(core.peek(a, 4), core.peek(etext + (a - data), 4)) << "initialised word at " << a;
  }
  for (uint32_t a = bss; a < ebss; a += 4) {
    ASSERT_EQ(core.peek(a, 4), 0u) << "zero-filled word at " << a;
  }
  // By name: the strip's brightness and the manual colour table.
  EXPECT_EQ(core.peek(img.address_of("masterBrightness"), 2), 50u);
  uint32_t table = img.address_of("fManualColors");
  const float expected[7] = {0.0f, 0.214f, 0.428f, 0.642f, 0.856f, 1.07f, 1.284f};
  for (int i = 0; i < 7; ++i) {
    uint32_t bits = core.peek(table + 4 * uint32_t(i), 4);
    float f;
    std::memcpy(&f, &bits, 4);
    EXPECT_EQ(f, expected[i]) << i;
  }
  EXPECT_EQ(core.word("ticker"), 0u);
  EXPECT_EQ(core.peek(img.address_of("ledBusy"), 1), 0u);
}

// ---- Fallback handlers: an interrupt without a handler, and faults, stop the system where the
// vector table says.

struct Stopping {
  const char *what;
  std::function<void(Board &, EmulatedCore &)> cause; // at 500 ms into the run
  int exception;                                      // the one the processor ends in
  const char *handler;
  uint32_t cfsr;      // fault status bits expected
  uint32_t bfar_page; // the 4 KB block the faulting address lies in, if the fault reports one
};

void PrintTo(const Stopping &c, std::ostream *os) { *os << c.what; }

class EmulatedStops : public ::testing::TestWithParam<Stopping> {};

TEST_P(EmulatedStops, InTheHandlerTheTableNames) {
  const Stopping &c = GetParam();
  NativeBoard board;
  board.diag.set_quiet(true);
  EmulatedCore core(board);
  core.load(kImage);
  core.run(500 * kMs);
  ASSERT_FALSE(core.fault());
  size_t frames_before = board.strip.frames().size();
  c.cause(board, core);
  core.run(500 * kMs);
  EXPECT_EQ(core.where(), c.handler);
  EXPECT_EQ(core.ipsr(), uint32_t(c.exception));
  EXPECT_EQ(core.entries(c.exception), 1u);
  EXPECT_FALSE(core.locked_up());
  EXPECT_EQ(board.scb.cfsr() & c.cfsr, c.cfsr);
  if (c.bfar_page != 0) {
    EXPECT_EQ(board.scb.read(0x38, 4) & ~0xFFFu, c.bfar_page) << "BFAR";
  }
  // Nothing else of the firmware runs: no more frames after the one that may have been on its way.
  EXPECT_LE(board.strip.frames().size(), frames_before + 1);
  if (c.exception == FAULT_HARD) {
    ASSERT_TRUE(core.fault());
    EXPECT_EQ(board.scb.hfsr() & 0x40000000u, 0x40000000u) << "escalated to a hard fault";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmulatedStops,
    ::testing::Values(Stopping{"interrupt without handler",
                               [](Board &b, EmulatedCore &) {
                                 b.bus.write(0xE000E100, 1u << (INT_GPIOB - 16), 4);
                                 b.nvic.set_pending(INT_GPIOB);
                               },
                               INT_GPIOB, "IntDefaultHandler", 0, 0},
                      Stopping{"access to a peripheral whose clock is off",
                               [](Board &b, EmulatedCore &) {
                                 // Port F (the buttons, polled every tick) loses its clock.
                                 b.bus.write(0x400FE608, b.bus.read(0x400FE608, 4) & ~0x20u, 4);
                               },
                               FAULT_HARD, "FaultISR", 0x00008200 /* PRECISERR, BFARVALID */, 0x40025000},
                      Stopping{"undefined instruction",
                               [](Board &, EmulatedCore &core) {
                                 core.poke(core.image().address_of("WS2812update"), 0xDE00 /* UDF #0 */, 2);
                               },
                               FAULT_HARD, "FaultISR", 0x00010000 /* UNDEFINSTR */, 0},
                      Stopping{"floating point while CPACR denies it",
                               [](Board &b, EmulatedCore &) { b.bus.write(0xE000ED88, 0, 4); }, FAULT_HARD,
                               "FaultISR", 0x00080000 /* NOCP */, 0}),
    [](const auto &info) {
      std::string n = info.param.what;
      for (char &ch : n) {
        ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      }
      return n;
    });

// ---- Idle fast-forward changes nothing a user could see, to the picosecond.

TEST(EmulatedFastForward, OnAndOffGiveTheSameRun) {
  auto setup = [](Board &b) {
    b.buttons.hold(vboard::Buttons::Button::kLeft, 700 * kMs, 900 * kMs);
    b.console.type("hi\r", 200 * kMs);
  };
  auto with = on_emulated(3200 * kMs, setup, true);
  auto without = on_emulated(3200 * kMs, setup, false);
  ASSERT_GE(with.frames.size(), 60u);
  EXPECT_GT(with.fast_forwards, 1000u);
  EXPECT_EQ(without.fast_forwards, 0u);
  EXPECT_EQ(with.frames, without.frames);
  EXPECT_EQ(with.frame_times, without.frame_times);
  EXPECT_EQ(with.console, without.console);
  EXPECT_EQ(with.console_times, without.console_times);
  EXPECT_EQ(with.led, without.led);
}

} // namespace
