// What a debugger does to the emulated core: breakpoints, single steps and watchpoints stop the
// shipped firmware where they should, and a run with such halts is the run without them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "machine/board.h"
#include "machine/emulated/emulated_core.h"
#include "machine/emulated/thumb.h"
#include "support/firmware_rig.h"

namespace {

using vboard::EmulatedCore;
using vboard::kMs;
using vboard::Picos;
using Kind = EmulatedCore::DebugStop::Kind;
using vboard::emulated::Access;
using vboard::emulated::Reg;


// What a run leaves that anyone could see: the frames and the console's characters with their
// times, the count of instructions and the time.
struct Seen {
  std::vector<std::pair<Picos, std::string>> frames;
  std::vector<std::pair<Picos, uint8_t>> console;
  uint64_t instructions;
  Picos now;
  bool operator==(const Seen &) const = default;
};

struct Firmware {
  vboard::Rig rig{firmware_request(EmulatedCore::kName)};
  vboard::Board &board = rig.board();
  EmulatedCore &core = *rig.emulated();
  std::vector<std::pair<Picos, uint8_t>> console;
  Firmware() {
    board.diag.set_quiet(true);
    board.console.on_byte([this](uint8_t c, Picos t) { console.emplace_back(t, c); });
  }
  // Where a function's code starts.
  uint32_t at(const char *function) const { return core.image().address_of(function) & ~1u; }
  // The address of the instruction after the one at `addr`.
  uint32_t next(uint32_t addr) const {
    return addr + (vboard::thumb::is_wide(uint16_t(core.peek(addr, 2))) ? 4 : 2);
  }
  Seen seen() const {
    Seen s{{}, console, core.instructions(), board.sched.now()};
    for (const auto &f : board.strip.frames()) {
      std::string leds;
      for (const auto &c : f.leds) {
        leds += std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + " ";
      }
      s.frames.emplace_back(f.time, leds);
    }
    return s;
  }
};

// Runs the firmware for `span`; `on_halt` is called whenever a run ended before its end, with
// the core halted, and may step it. Returns what the run left.
Seen run_halting(Picos span, const std::function<void(Firmware &)> &setup,
                 const std::function<void(Firmware &)> &on_halt, int *halts = nullptr) {
  Firmware fw;
  if (setup) {
    setup(fw);
  }
  int n = 0;
  while (fw.board.sched.now() < span) {
    fw.core.run(span - fw.board.sched.now());
    if (fw.core.debug_stop().kind != Kind::kNone && fw.board.sched.now() < span) {
      ++n;
      on_halt(fw);
    }
  }
  if (halts != nullptr) {
    *halts = n;
  }
  return fw.seen();
}

TEST(EmulatedDebug, HaltsLeaveTheRunAsItWouldHaveBeen) {
  // As a debugger continues from a breakpoint: off it by steps (with it taken out), then on;
  // `range` steps on through the function it is in.
  auto step_off = [](int steps, const char *range = nullptr) {
    return [steps, range](Firmware &fw) {
      uint32_t pc = uint32_t(fw.core.reg(Reg::kPc));
      fw.core.remove_breakpoint(pc);
      for (int i = 0; i < steps; ++i) {
        fw.core.step(vboard::kSecond);
      }
      if (range) {
        auto f = *fw.core.image().symbol(range);
        fw.core.step_range(f.start(), f.start() + f.size, vboard::kSecond);
      }
      fw.core.add_breakpoint(pc);
    };
  };
  struct Case {
    const char *what;
    std::function<uint32_t(const Firmware &)> where; // the breakpoint
    std::function<void(Firmware &)> on_halt;
  };
  const Case cases[] = {
      {"at the entry of WS2812update", [](const Firmware &fw) { return fw.at("WS2812update"); }, step_off(1)},
      {"inside its first block, stepping on",
       [](const Firmware &fw) { return fw.next(fw.at("WS2812update")); }, step_off(25)},
      {"before a store to the UART",
       [](const Firmware &fw) { return fw.next(fw.at("UARTCharPutNonBlocking")); }, step_off(1)},
      {"in the tick handler", [](const Firmware &fw) { return fw.next(fw.at("SysTickIntHandler")); },
       step_off(3)},
      {"range-stepping the strip's wait and update", [](const Firmware &fw) { return fw.at("ColorDrift"); },
       step_off(4, "BouncingBall")},
  };
  const Picos span = 250 * kMs;
  Seen plain = run_halting(span, {}, {});
  ASSERT_GT(plain.frames.size(), 5u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int halts = 0;
    Seen halted = run_halting(
        span, [&](Firmware &fw) { fw.core.add_breakpoint(c.where(fw)); }, c.on_halt, &halts);
    EXPECT_GE(halts, 5);
    EXPECT_EQ(halted, plain);
  }
}

// Runs until the breakpoint at `addr` (kept in place); returns whether it got there.
bool run_to_breakpoint(Firmware &fw, uint32_t addr) {
  fw.core.add_breakpoint(addr);
  fw.core.run(vboard::kSecond);
  return fw.core.debug_stop().kind == Kind::kBreakpoint && fw.core.reg(Reg::kPc) == addr;
}

TEST(EmulatedDebug, AStepRunsOneInstruction) {
  Firmware fw;
  uint32_t put = fw.at("UARTCharPutNonBlocking");
  ASSERT_TRUE(run_to_breakpoint(fw, put));
  uint32_t lr = uint32_t(fw.core.reg(Reg::kLr));
  // ldr, lsls, itte pl, strpl, movpl, movmi (skipped by its condition, a step all the same), bx lr.
  const uint32_t path[] = {put + 2, put + 4, put + 6, put + 8, put + 10, put + 12, lr & ~1u};
  for (uint32_t want : path) {
    uint64_t before = fw.core.instructions();
    fw.core.step(vboard::kSecond);
    EXPECT_EQ(fw.core.debug_stop().kind, Kind::kStep);
    EXPECT_EQ(fw.core.reg(Reg::kPc), want);
    EXPECT_EQ(fw.core.instructions(), before + 1);
  }
  EXPECT_EQ(fw.core.where(), "UARTPrimeTransmit");
}

TEST(EmulatedDebug, AStepLetsAPendingHandlerRunFirst) {
  Firmware fw;
  uint32_t update = fw.at("WS2812update");
  ASSERT_TRUE(run_to_breakpoint(fw, update));
  uint64_t ticks = fw.core.entries(vboard::kExcSystick);
  fw.board.bus.write(0xE000ED04, 1u << 26, 4); // ICSR: SysTick pending
  fw.core.step(vboard::kSecond);
  EXPECT_EQ(fw.core.debug_stop().kind, Kind::kStep);
  EXPECT_EQ(fw.core.entries(vboard::kExcSystick), ticks + 1);
  EXPECT_EQ(fw.core.reg(Reg::kPc), fw.next(update));
  EXPECT_EQ(fw.core.ipsr(), 0u);
}

TEST(EmulatedDebug, ARangeStepRunsOnWithinItsRangeThroughHandlers) {
  // From the return of the strip update into the animation, its first call out is the look at the
  // console; from the return of that, through the wait for the next move (ticks of the handler
  // come and go) to the next call out: the colour drift.
  Firmware fw;
  ASSERT_TRUE(run_to_breakpoint(fw, fw.at("WS2812update")));
  uint32_t back = uint32_t(fw.core.reg(Reg::kLr)) & ~1u;
  fw.core.remove_breakpoint(fw.at("WS2812update"));
  ASSERT_TRUE(run_to_breakpoint(fw, back));
  fw.core.remove_breakpoint(back);
  auto ball = *fw.core.image().symbol("BouncingBall");
  fw.core.step_range(ball.start(), ball.start() + ball.size, vboard::kSecond);
  EXPECT_EQ(fw.core.debug_stop().kind, Kind::kStep);
  EXPECT_EQ(fw.core.where(), "CmdPoll");
  uint32_t after_poll = fw.next(back);
  ASSERT_TRUE(run_to_breakpoint(fw, after_poll));
  fw.core.remove_breakpoint(after_poll);
  uint64_t ticks = fw.core.entries(vboard::kExcSystick);
  fw.core.step_range(ball.start(), ball.start() + ball.size, vboard::kSecond);
  EXPECT_EQ(fw.core.debug_stop().kind, Kind::kStep);
  EXPECT_EQ(fw.core.where(), "ColorDrift");
  EXPECT_EQ(fw.core.ipsr(), 0u);
  EXPECT_GE(fw.core.entries(vboard::kExcSystick), ticks + 3) << "the wait is four ticks long";
  // A breakpoint within the range ends it there.
  ASSERT_TRUE(run_to_breakpoint(fw, after_poll));
  fw.core.add_breakpoint(fw.next(after_poll));
  fw.core.step_range(ball.start(), ball.start() + ball.size, vboard::kSecond);
  EXPECT_EQ(fw.core.debug_stop().kind, Kind::kBreakpoint);
  EXPECT_EQ(fw.core.reg(Reg::kPc), fw.next(after_poll));
}

TEST(EmulatedDebug, WatchpointsStopAfterTheAccess) {
  struct Case {
    const char *what;
    const char *symbol; // of the watched data, or null for `addr`
    uint32_t addr, len;
    Access access;
    const char *stops_in;
  };
  const Case cases[] = {
      {"a write to masterBrightness on a button press", "masterBrightness", 0, 2, Access::kWrite,
       "AppButtonHandler"},
      {"a read of ledBusy", "ledBusy", 0, 1, Access::kRead, "BouncingBall"},
      {"a write to the UART's data register", nullptr, 0x4000C000, 4, Access::kWrite, "UARTPrimeTransmit"},
      {"any access to the UART's flag register (its set-up waits for it)", nullptr, 0x4000C018, 4,
       Access::kAccess, "UARTDisable"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Firmware fw;
    if (c.symbol) {
      fw.core.run(100 * kMs); // past the start-up's copy and clear of the data
    }
    fw.board.buttons.hold(vboard::Buttons::Button::kRight, 200 * kMs, 100 * kMs);
    uint32_t addr = c.symbol ? fw.core.image().address_of(c.symbol) : c.addr;
    uint32_t before = c.symbol ? fw.core.peek(addr, c.len) : 0;
    ASSERT_TRUE(fw.core.add_watchpoint(addr, c.len, c.access));
    fw.core.run(vboard::kSecond);
    ASSERT_EQ(fw.core.debug_stop().kind, Kind::kWatchpoint);
    EXPECT_EQ(fw.core.debug_stop().addr, addr);
    EXPECT_EQ(fw.core.debug_stop().access, c.access);
    EXPECT_EQ(fw.core.where(), c.stops_in);
    if (c.access == Access::kWrite && c.symbol) {
      EXPECT_NE(fw.core.peek(addr, c.len), before);
    }
    // The watchpoint gone, the run goes on to its end.
    fw.core.remove_watchpoint(addr, c.len, c.access);
    Picos now = fw.board.sched.now();
    fw.core.run(10 * kMs);
    EXPECT_EQ(fw.core.debug_stop().kind, Kind::kNone);
    EXPECT_GE(fw.board.sched.now(), now + 10 * kMs);
  }
  Firmware fw;
  EXPECT_FALSE(fw.core.add_watchpoint(fw.at("main"), 4, Access::kRead)) << "flash is not watched";
}

} // namespace
