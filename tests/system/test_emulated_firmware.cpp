// The shipped image, build/bin/firmware.elf, on the emulated core: each scenario, run on both cores
// through the core interface, gives the same frames on the strip, the same bytes on the console and
// the same colours of the board LED; start-up as the reset handler leaves memory and the FPU; the
// fallback handlers; idle fast-forward changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driverlib/hw_ints.h"
#include "machine/board.h"
#include "machine/core.h"
#include "machine/emulated/emulated_core.h"
#include "machine/native_core.h"
#include "support/firmware_rig.h"
#include "support/greeting.h"

namespace {

using vboard::Board;
using vboard::Core;
using vboard::EmulatedCore;
using vboard::kMs;
using vboard::kSecond;
using vboard::NativeCore;
using vboard::Picos;

// What a user of the board sees of a run.
struct Seen {
  std::vector<std::array<vboard::Rgb, 15>> frames;
  std::vector<Picos> frame_times;
  std::vector<uint8_t> console;
  std::vector<Picos> console_times;
  std::vector<vboard::RgbLed::Color> led; // the board LED's colours, each change once
  uint64_t strip_violations = 0;
  uint64_t fast_forwards = 0; // the emulated core's idle fast-forward jumps
  uint64_t cycles = 0, instructions = 0; // the emulated core's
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

const char *const kCores[] = {"native", "emulated"};

// A run of `span` from reset on the core named `core_name`, on a board that `setup` has prepared.
Seen run_on(std::string_view core_name, Picos span, const Setup &setup, bool fast_forward = true,
           bool register_file = true) {
  Seen seen;
  vboard::Rig rig(firmware_request(core_name, fast_forward));
  if (rig.emulated() != nullptr) {
    rig.emulated()->use_register_file(register_file);
  }
  Board &board = rig.board();
  board.diag.set_quiet(true);
  setup(board);
  LedWatch led(board, seen);
  Core *core = &rig.core();
  EXPECT_EQ(core->name(), core_name);
  core->run(span);
  EXPECT_FALSE(core->fault()) << *core->fault();
  collect(board, seen);
  if (rig.emulated() != nullptr) {
    seen.fast_forwards = rig.emulated()->stats().fast_forwards;
    seen.cycles = rig.emulated()->cycles();
    seen.instructions = rig.emulated()->instructions();
  }
  return seen;
}

// The console's bytes.
void same_console(const Seen &native, const Seen &emulated) { EXPECT_EQ(native.console, emulated.console); }

// The console's bytes, every frame on the strip and every colour of the board LED.
void same_everything(const Seen &native, const Seen &emulated) {
  same_console(native, emulated);
  EXPECT_EQ(native.frames.size(), emulated.frames.size());
  size_t n = std::min(native.frames.size(), emulated.frames.size());
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(native.frames[i], emulated.frames[i]) << "frame " << i;
  }
  EXPECT_EQ(native.led, emulated.led);
}

// ---- The same scenario on both cores: what each shows, and that they show the same.

struct Scenario {
  const char *name;
  Picos span;
  Setup setup;
  std::function<void(const Seen &)> shows; // on either core
  void (*same)(const Seen &native, const Seen &emulated);
};

void PrintTo(const Scenario &c, std::ostream *os) { *os << c.name; }

class BothCores : public ::testing::TestWithParam<Scenario> {};

TEST_P(BothCores, ShowTheSame) {
  const Scenario &c = GetParam();
  Seen seen[std::size(kCores)];
  for (size_t i = 0; i < std::size(kCores); ++i) {
    SCOPED_TRACE(kCores[i]);
    seen[i] = run_on(kCores[i], c.span, c.setup);
    c.shows(seen[i]);
    EXPECT_EQ(seen[i].strip_violations, 0u);
  }
  c.same(seen[0], seen[1]);
}

void no_setup(Board &) {}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, BothCores,
    ::testing::Values(
        // The greeting, byte for byte (the frames of the first 60 ms end with one on its way).
        Scenario{"greeting", 60 * kMs, no_setup,
                 [](const Seen &s) {
                   EXPECT_EQ(std::string(s.console.begin(), s.console.end()), greeting::kOnWire);
                 },
                 same_console},
        Scenario{"first_second_of_frames", 1025 * kMs, no_setup,
                 [](const Seen &s) { EXPECT_GE(s.frames.size(), 20u); }, same_everything},
        Scenario{"right_button_press", 3525 * kMs,
                 [](Board &b) { b.buttons.hold(vboard::Buttons::Button::kRight, 1 * kSecond, 100 * kMs); },
                 [](const Seen &s) {
                   bool marker = false;
                   for (const auto &f : s.frames) {
                     marker = marker || f[8] == vboard::Rgb{0, 255, 0};
                   }
                   EXPECT_TRUE(marker) << "the right button's green marker at 60 %";
                 },
                 same_everything},
        // One colour until the wheel starts at tick 301, then a new one on every tick.
        Scenario{"automatic_wheel", 3525 * kMs, no_setup, [](const Seen &s) { EXPECT_GT(s.led.size(), 40u); },
                 same_everything}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Start-up.

// The reset handler's work, seen when main is about to run: the initialised data holds its image
// from flash, the zero-filled data is zero, the FPU is open (and was closed before).
TEST(EmulatedStartup, MainBeginsWithDataCopiedBssClearedAndTheFpuOpen) {
  vboard::Rig rig(firmware_request(EmulatedCore::kName));
  Board &board = rig.board();
  EmulatedCore &core = *rig.emulated();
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

// A run to an address stops there also when the block hook would take its quick path (a function
// the idle foreground calls over and over, long after start-up), and the run goes on from there as
// if it had never stopped.
TEST(EmulatedStartup, RunToAnAddressStopsAtAFunctionTheLoopCallsAndTheRunGoesOnUnchanged) {
  vboard::Rig straight_rig(firmware_request(EmulatedCore::kName));
  EmulatedCore &straight = *straight_rig.emulated();
  straight.run(300 * kMs);
  vboard::Rig rig(firmware_request(EmulatedCore::kName));
  EmulatedCore &core = *rig.emulated();
  core.run(300 * kMs);
  ASSERT_EQ(core.cycles(), straight.cycles());
  for (const char *name : {"CmdPoll", "ButtonsPoll", "CmdPoll"}) {
    uint64_t before = core.instructions();
    ASSERT_TRUE(core.run_to(core.image().address_of(name), 100 * kMs)) << name << ", stopped in " << core.where();
    EXPECT_EQ(core.where(), name);
    EXPECT_GT(core.instructions(), before) << name;
  }
  core.run(600 * kMs - rig.board().sched.now());
  straight.run(600 * kMs - straight_rig.board().sched.now());
  EXPECT_EQ(core.cycles(), straight.cycles());
  EXPECT_EQ(core.instructions(), straight.instructions());
  const auto &a = rig.board().strip.frames(), &b = straight_rig.board().strip.frames();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].time, b[i].time) << "frame " << i;
  }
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
  vboard::Rig rig(firmware_request(EmulatedCore::kName));
  Board &board = rig.board();
  board.diag.set_quiet(true);
  EmulatedCore &core = *rig.emulated();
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
  auto with = run_on("emulated", 3200 * kMs, setup, true);
  auto without = run_on("emulated", 3200 * kMs, setup, false);
  ASSERT_GE(with.frames.size(), 60u);
  EXPECT_GT(with.fast_forwards, 1000u);
  EXPECT_EQ(without.fast_forwards, 0u);
  EXPECT_EQ(with.frames, without.frames);
  EXPECT_EQ(with.frame_times, without.frame_times);
  EXPECT_EQ(with.console, without.console);
  EXPECT_EQ(with.console_times, without.console_times);
  EXPECT_EQ(with.led, without.led);
}

// ---- The core's registers kept straight in the emulator's register file, or taken through its
// calls: the same run to the cycle.

TEST(EmulatedRegisterFile, OnAndOffGiveTheSameRun) {
  auto setup = [](Board &b) {
    b.buttons.hold(vboard::Buttons::Button::kLeft, 700 * kMs, 900 * kMs);
    b.console.type("hi\r", 200 * kMs);
  };
  auto with = run_on("emulated", 1500 * kMs, setup, true, true);
  auto without = run_on("emulated", 1500 * kMs, setup, true, false);
  ASSERT_GE(with.frames.size(), 25u);
  EXPECT_EQ(with.cycles, without.cycles);
  EXPECT_EQ(with.instructions, without.instructions);
  EXPECT_EQ(with.fast_forwards, without.fast_forwards);
  EXPECT_EQ(with.frames, without.frames);
  EXPECT_EQ(with.frame_times, without.frame_times);
  EXPECT_EQ(with.console, without.console);
  EXPECT_EQ(with.console_times, without.console_times);
  EXPECT_EQ(with.led, without.led);
}

} // namespace
