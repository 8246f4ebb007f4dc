// The native core's limit: what a virtual second of the firmware's work costs its own host build
// when its register accesses land in a plain array (idle_chip.h) and nothing models the chip, and
// what the board's models add when they take the same accesses besides.
//
// The program is the firmware's seam itself (its register accesses and processor primitives link in
// place of the native core's; a firmware object's bus address is the native core's own): every
// register access reads or writes the array, and a busy-wait (CPUSpin) moves virtual time straight
// on to what would end it: the next SysTick (at the period the firmware set), or the end of the
// strip's transfer, 1 ms after the firmware enabled its uDMA channel (the 205 bytes take 0.51 ms on
// the line; when exactly changes no work). There the handler runs from the firmware's own vector
// table. So a virtual second of the idle animation is the firmware's 100 ticks and 20 frames and
// nothing else: the foreground's animation steps and frame encodings, the tick handler, the
// transfer's completion.
//
// With --presses the inputs of the table's "presses and typing" load come in as well (inputs.h):
// the buttons' pins read low while held, and each typed character arrives at the console's rate in
// UART0's data register with the receive interrupt (the one register here that does something when
// read: reading the data register empties the FIFO again).
//
// With --models each access goes to the board's bus as well, after the scheduler has run the board
// up to the access's time, and the wait runs the board's events up to the wake-up: the models do
// the work the firmware's traffic gives them (the transfer through uDMA, SSI2 and the strip among
// it, on whatever path the board takes when nothing watches the strip's line; with --presses the
// buttons and the console's line too), while the firmware still reads the array. The models' cost
// is the difference between the two runs.
//
// The firmware starts from its reset handler; the first virtual second (start-up and the first
// frames) is not timed.
//
//   limit_native [--seconds S] [--models] [--presses]     (default 10000 timed virtual s)
// prints the host time per virtual second in microseconds, then what it counted.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "driverlib/cpu.h"
#include "driverlib/hw_ints.h"
#include "driverlib/hw_nvic.h"
#include "driverlib/hw_types.h"
#include "driverlib/hw_uart.h"
#include "driverlib/hw_udma.h"
#include "idle_chip.h"
#include "inputs.h"
#include "machine/board.h"
#include "machine/host_image.h"
#include "machine/host_memory.h"

namespace {

using vboard::kMs;
using vboard::kNever;
using vboard::kSecond;
using vboard::Picos;

// The processor clock the firmware sets up (80 MHz from the PLL): SysTick counts it.
constexpr uint32_t kCpuHz = 80'000'000;
constexpr Picos kTransferTime = 1 * kMs;
constexpr Picos kWarmUp = 1 * kSecond;

// The console's characters, 8-N-1 at its rate: ten bit times each.
constexpr Picos kCharTime = 10 * kSecond / vboard::Console::kBaud;
constexpr uint32_t kConsoleData = UART0_BASE + UART_O_DR;

alignas(4) uint8_t g_peripherals[limits::kPeripherals.size];
alignas(4) uint8_t g_system_control[limits::kSystemControl.size];

// The array's bytes of an access; an address outside the chip's register windows ends the run with
// its address (the bus would fault).
uint8_t *reg_bytes(uint32_t addr, unsigned size) {
  if (addr - limits::kPeripherals.base <= limits::kPeripherals.size - size) {
    return g_peripherals + (addr - limits::kPeripherals.base);
  }
  if (addr - limits::kSystemControl.base <= limits::kSystemControl.size - size) {
    return g_system_control + (addr - limits::kSystemControl.base);
  }
  throw std::runtime_error("register access outside the chip's register windows: " + vboard::hex32(addr));
}

uint32_t reg(uint32_t addr) {
  uint32_t v;
  std::memcpy(&v, reg_bytes(addr, 4), 4);
  return v;
}
void set_reg(uint32_t addr, uint32_t v) { std::memcpy(reg_bytes(addr, 4), &v, 4); }

// Thrown out of the firmware's wait once the run is over.
struct Finished {};

struct Run {
  const vboard::Handler *vectors = nullptr;
  size_t vector_count = 0;
  vboard::Board *board = nullptr; // --models

  Picos now = 0, end = 0;
  bool ticking = false;
  Picos tick_period = 0, next_tick = 0;
  Picos transfer_end = kNever;
  bool primask = false;

  bool timing = false;
  std::chrono::steady_clock::time_point t0;
  uint64_t ticks = 0, transfers = 0; // in the timed part
  uint64_t strip_frames0 = 0, strip_violations0 = 0;

  // --presses: the inputs' moments in time order, a button's pin going low or high or a character
  // arriving on the console's line.
  struct Input {
    Picos at;
    uint32_t pin; // a button's pin (its bit); 0: a character
    bool down;
    char c;
  };
  std::vector<Input> inputs;
  size_t next_input = 0;
  uint64_t typed = 0, sent = 0; // characters typed and sent back, in the timed part

  void add_inputs(double seconds) {
    for (const limits::Press &p : limits::presses(seconds)) {
      uint32_t pin = p.button == vboard::Buttons::Button::kLeft ? LEFT_BUTTON : RIGHT_BUTTON;
      inputs.push_back({p.at, pin, true, 0});
      inputs.push_back({p.at + p.duration, pin, false, 0});
    }
    for (const limits::Line &l : limits::lines(seconds)) {
      for (size_t i = 0; i < l.text.size(); ++i) {
        inputs.push_back({l.at + Picos(i + 1) * kCharTime, 0, false, l.text[i]});
      }
    }
    std::stable_sort(inputs.begin(), inputs.end(),
                     [](const Input &a, const Input &b) { return a.at < b.at; });
  }

  // A character arrives: in the data register, the FIFO not empty, the receive interrupt raised; a
  // read of the data register takes it (the one register here that does something when read).
  void receive(char c) {
    set_reg(kConsoleData, uint8_t(c));
    set_reg(UART0_BASE + UART_O_FR, reg(UART0_BASE + UART_O_FR) & ~UART_FR_RXFE);
    set_reg(UART0_BASE + UART_O_MIS, UART_INT_RX);
    ++typed;
  }
  void took_character() {
    set_reg(UART0_BASE + UART_O_FR, reg(UART0_BASE + UART_O_FR) | UART_FR_RXFE);
    set_reg(UART0_BASE + UART_O_MIS, 0);
  }

  void advance(Picos t) {
    now = t;
    if (!timing && now >= kWarmUp) {
      timing = true;
      ticks = transfers = typed = sent = 0;
      if (board != nullptr) {
        strip_frames0 = board->strip.frame_count();
        strip_violations0 = board->strip.violation_count();
      }
      t0 = std::chrono::steady_clock::now();
    }
    if (now >= end) {
      throw Finished{};
    }
    if (board != nullptr) {
      board->sched.run_until(now);
    }
  }

  bool enabled(int exception) const {
    int irq = exception - 16;
    return (reg(NVIC_EN0 + 4 * uint32_t(irq / 32)) >> (irq % 32) & 1) != 0;
  }

  void enter(int exception) {
    if (size_t(exception) >= vector_count || vectors[exception] == nullptr) {
      throw std::runtime_error("exception " + std::to_string(exception) + " has no handler");
    }
    vectors[exception]();
  }

  // The firmware waits: on to the next thing that ends a wait, and its handler.
  void wait() {
    if (primask) {
      throw std::runtime_error("the firmware waits with interrupts masked");
    }
    if (!ticking && (reg(NVIC_ST_CTRL) & (NVIC_ST_CTRL_ENABLE | NVIC_ST_CTRL_INTEN)) ==
                        (NVIC_ST_CTRL_ENABLE | NVIC_ST_CTRL_INTEN)) {
      ticking = true;
      tick_period = vboard::ClockRate(kCpuHz).time((reg(NVIC_ST_RELOAD) & 0xFFFFFF) + 1);
      next_tick = now + tick_period;
    }
    bool transfer = transfer_end != kNever && enabled(WS2812_INT_SSI);
    Picos next = ticking ? next_tick : kNever;
    if (transfer && transfer_end < next) {
      next = transfer_end;
    }
    if (next_input < inputs.size() && inputs[next_input].at < next) {
      const Input in = inputs[next_input++];
      advance(in.at);
      if (in.pin != 0) {
        const uint32_t pins = BUTTONS_GPIO_BASE + GPIO_O_DATA + (ALL_BUTTONS << 2);
        set_reg(pins, in.down ? reg(pins) & ~in.pin : reg(pins) | in.pin);
      } else if (enabled(INT_UART0)) {
        receive(in.c);
        enter(INT_UART0);
      }
      return;
    }
    if (transfer && (!ticking || transfer_end <= next_tick)) {
      advance(transfer_end);
      transfer_end = kNever;
      ++transfers;
      enter(WS2812_INT_SSI);
    } else if (ticking) {
      advance(next_tick);
      next_tick += tick_period;
      ++ticks;
      enter(FAULT_SYSTICK);
    } else {
      throw std::runtime_error("the firmware waits with nothing to end the wait");
    }
  }
};

Run g_run;

} // namespace

// ---- The firmware's seam.

namespace vboard::seam {

uint32_t read(uint32_t addr, unsigned size) {
  uint32_t v = 0;
  std::memcpy(&v, reg_bytes(addr, size), size);
  if (addr == kConsoleData) {
    g_run.took_character();
  }
  if (g_run.board != nullptr) {
    (void)g_run.board->bus.read(addr, size);
  }
  return v;
}

void write(uint32_t addr, uint32_t value, unsigned size) {
  std::memcpy(reg_bytes(addr, size), &value, size);
  if (addr == UDMA_ENASET && (value >> WS2812_DMA_CH & 1) != 0) {
    g_run.transfer_end = g_run.now + kTransferTime;
  } else if (addr == kConsoleData) {
    ++g_run.sent;
  }
  if (g_run.board != nullptr) {
    g_run.board->bus.write(addr, value, size);
  }
}

} // namespace vboard::seam

uint32_t CPUcpsid(void) { return std::exchange(g_run.primask, true) ? 1 : 0; }
uint32_t CPUcpsie(void) { return std::exchange(g_run.primask, false) ? 1 : 0; }
uint32_t CPUprimask(void) { return g_run.primask ? 1 : 0; }
void CPUwfi(void) { g_run.wait(); }
void CPUSpin(void) { g_run.wait(); }
void CPUCycles(uint32_t ulCycles) { g_run.advance(g_run.now + vboard::ClockRate(kCpuHz).time(ulCycles)); }

int main(int argc, char **argv) {
  double seconds = 10000;
  bool models = false, presses = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      char *end = nullptr;
      seconds = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(seconds >= 1 && seconds <= 1e7)) {
        std::fprintf(stderr, "limit_native: --seconds takes a number of virtual seconds from 1 to 1e7\n");
        return 2;
      }
    } else if (std::strcmp(argv[i], "--models") == 0) {
      models = true;
    } else if (std::strcmp(argv[i], "--presses") == 0) {
      presses = true;
    } else {
      std::fprintf(stderr, "usage: limit_native [--seconds S] [--models] [--presses]\n");
      return 2;
    }
  }

  for (const limits::Preset &p : limits::kIdleChip) {
    for (uint32_t i = 0; i < p.count; ++i) {
      set_reg(p.addr + 4 * i, p.value);
    }
  }
  std::unique_ptr<vboard::Board> board;
  vboard::HostMemory memory;
  if (models) {
    board = std::make_unique<vboard::Board>();
    board->diag.set_quiet(true);
    board->bus.set_memory(&memory);
    g_run.board = board.get();
  }
  const vboard::HostImage image = vboard::firmware_host_build().image;
  g_run.vectors = image.vectors;
  g_run.vector_count = image.vector_count;
  g_run.end = kWarmUp + Picos(seconds * double(kSecond));
  if (presses) {
    const double all = double(g_run.end) / double(kSecond);
    g_run.add_inputs(all);
    if (board != nullptr) {
      for (const limits::Press &p : limits::presses(all)) {
        board->buttons.hold(p.button, p.at, p.duration);
      }
      for (const limits::Line &l : limits::lines(all)) {
        board->console.type(l.text, l.at);
      }
    }
  }

  try {
    image.reset();
    std::fprintf(stderr, "limit_native: the firmware's reset handler returned\n");
    return 1;
  } catch (const Finished &) {
  } catch (const std::exception &e) {
    std::fprintf(stderr, "limit_native: %s\n", e.what());
    return 1;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_run.t0).count();

  // The firmware did what it does in a virtual second, every second: 100 ticks and 20 frames (the
  // count may be one short where the last one fell at the end).
  const double timed = double(g_run.end - kWarmUp) / double(kSecond);
  const uint64_t frames =
      board != nullptr ? board->strip.frame_count() - g_run.strip_frames0 : g_run.transfers;
  if (double(g_run.ticks) + 1 < timed * 100 || double(g_run.transfers) + 1 < timed * 20 ||
      double(frames) + 1 < timed * 20 || g_run.sent < g_run.typed || (presses && g_run.typed == 0)) {
    std::fprintf(stderr,
                 "limit_native: the firmware did not run as it should (%llu ticks, %llu transfers, %llu "
                 "frames, %llu characters typed and %llu sent in %g virtual s)\n",
                 (unsigned long long)g_run.ticks, (unsigned long long)g_run.transfers,
                 (unsigned long long)frames, (unsigned long long)g_run.typed, (unsigned long long)g_run.sent,
                 timed);
    return 1;
  }
  // The models took the frames as the strip does on the board: every bit of every LED, in time. (Not
  // the start-up's first frame: the array has the PLL locked at once, the models some time later, so
  // that frame leaves at the oscillator's rate.)
  const uint64_t violations = board != nullptr ? board->strip.violation_count() - g_run.strip_violations0 : 0;
  if (board != nullptr && (violations != 0 || board->strip.frames().back().bits != 15 * 24)) {
    std::fprintf(stderr,
                 "limit_native: the strip did not take the frames as on the board (%llu violations, %d bits "
                 "in the last frame)\n",
                 (unsigned long long)violations, board->strip.frames().back().bits);
    return 1;
  }
  std::printf(
      "%.4f us of host time per virtual second: the firmware against a register array%s, %s (%g virtual s "
      "in %.3f s; %llu ticks, %llu frames, %llu characters typed)\n",
      wall / timed * 1e6, models ? " and the board's models" : "",
      presses ? "presses and typing" : "idle animation", timed, wall, (unsigned long long)g_run.ticks,
      (unsigned long long)frames, (unsigned long long)g_run.typed);
  return 0;
}
