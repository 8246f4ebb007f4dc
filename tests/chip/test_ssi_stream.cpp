// SSI2 fed by uDMA channel 13 as a stream (the frames worked out without an event each) against
// the byte path (one event per frame): the same transfer, with register reads and writes landing
// in the middle of it, must show the same everywhere: every read's answer, the transmit pin's edges
// with their times, the interrupt line, the control word, the strip's frames. And the stream's
// frames handed to the strip whole (nobody watching the pin's edges one by one) against the same
// stream with a watcher that makes the pin's edges: the same frames, violations and times.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driverlib/gpio.h"
#include "driverlib/hw_gpio.h"
#include "driverlib/hw_ints.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/hw_ssi.h"
#include "driverlib/hw_udma.h"
#include "driverlib/ssi.h"
#include "driverlib/sysctl.h"
#include "driverlib/udma.h"
#include "machine/board.h"
#include "support/native_board.h"

namespace {

using vboard::kUs;
using vboard::Picos;

alignas(1024) tDMAControlTable g_table[64];
uint8_t g_image[96];

constexpr uint32_t kDr = SSI2_BASE + SSI_O_DR;

// What a run shows.
struct Seen {
  std::vector<std::pair<bool, Picos>> pin, irq;
  std::vector<std::string> reads;
  std::vector<std::string> frames;
  uint64_t events = 0;
  uint64_t runs = 0; // batches the pin's watcher took as runs of frames
};

// How the pin is watched: by a sink of edges (the pin's edges are made for everyone), or by one that
// also takes the frames whole (nothing needs the edges: the strip takes the frames as they are).
enum class Watch { kEdges, kRuns };

// An action at a time after the channel was enabled; it may note what it reads.
struct Step {
  Picos at;
  std::function<void(Seen &)> act;
};

void note(Seen &s, const char *what, uint32_t value) {
  s.reads.push_back(std::string(what) + "=" + std::to_string(value));
}

// The registers software polls while a transfer runs.
void poll(Seen &s) {
  note(s, "SR", HWREG(SSI2_BASE + SSI_O_SR));
  note(s, "RIS", HWREG(SSI2_BASE + SSI_O_RIS));
  note(s, "ENA", HWREG(UDMA_ENASET));
  note(s, "CHIS", HWREG(UDMA_CHIS));
  note(s, "XFER", g_table[13].ulControl); // the control word, as the controller wrote it back
}

// The strip driver's setup (SSI2 on PB7, open drain, uDMA channel 13 from g_image into the data
// register), the transfer started, the steps taken, and a millisecond more.
Seen Transfer(bool streaming, const std::vector<Step> &steps, Watch watch = Watch::kEdges,
              vboard::Strip::Part part = vboard::Strip::Part::kWs2812) {
  Seen seen;
  NativeBoard board;
  board.diag.set_quiet(true);
  board.ssi2.set_streaming(streaming);
  board.strip.set_part(part);
  auto edges = [&](const vboard::Edge *e, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      seen.pin.push_back({e[i].level, e[i].when});
    }
  };
  if (watch == Watch::kEdges) {
    board.gpiob.pin(7).connect(edges);
  } else {
    board.gpiob.pin(7).connect(edges, [&](const vboard::FrameRun &run) {
      ++seen.runs;
      std::vector<vboard::Edge> e;
      run.edges(e);
      edges(e.data(), e.size());
    });
  }
  board.ssi2.irq.connect([&](bool level) { seen.irq.push_back({level, board.sched.now()}); });
  for (size_t i = 0; i < sizeof g_image; ++i) {
    g_image[i] = i < 72 ? uint8_t(i % 3 == 0 ? 0x88 : i % 3 == 1 ? 0xC8 : 0x8C) : 0;
  }
  SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
  SysCtlPeripheralEnable(SYSCTL_PERIPH_SSI2);
  SysCtlPeripheralEnable(SYSCTL_PERIPH_UDMA);
  GPIOPinTypeSSI(GPIO_PORTB_BASE, GPIO_PIN_7);
  GPIOPadConfigSet(GPIO_PORTB_BASE, GPIO_PIN_7, GPIO_STRENGTH_8MA_SC, GPIO_PIN_TYPE_OD);
  GPIOPinConfigure(GPIO_PB7_SSI2TX);
  SSIDisable(SSI2_BASE);
  SSIConfigSetExpClk(SSI2_BASE, SysCtlClockGet(), SSI_FRF_MOTO_MODE_1, SSI_MODE_MASTER, 3200000, 8);
  uDMAEnable();
  uDMAControlBaseSet(g_table);
  uDMAChannelAssign(UDMA_CH13_SSI2TX);
  uDMAChannelControlSet(13, UDMA_SIZE_8 | UDMA_SRC_INC_8 | UDMA_DST_INC_NONE | UDMA_ARB_4);
  uDMAChannelTransferSet(13, UDMA_MODE_BASIC, g_image, (void *)(uintptr_t)kDr, sizeof g_image);
  SSIDMAEnable(SSI2_BASE, SSI_DMA_TX);
  SSIEnable(SSI2_BASE);
  const uint64_t events = board.sched.events_run();
  uDMAChannelEnable(13);
  const Picos t0 = board.sched.now();
  for (const Step &s : steps) {
    if (t0 + s.at > board.sched.now()) {
      board.core.idle(t0 + s.at - board.sched.now());
    }
    s.act(seen);
  }
  board.core.idle(1000 * kUs);
  seen.events = board.sched.events_run() - events;
  for (const vboard::Frame &f : board.strip.frames()) {
    std::string text = std::to_string(uint64_t(f.time)) + "/" + std::to_string(f.bits) + "/" +
                       std::to_string(f.violation_count);
    {
      // In detail: the edges' times, every colour, the pulse statistics, each violation.
      text +=
          " edges " + std::to_string(uint64_t(f.first_edge)) + ".." + std::to_string(uint64_t(f.last_edge));
      for (const vboard::Rgb &c : f.leds) {
        text += " " + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
      }
      for (const vboard::PulseStats *p : {&f.t0h, &f.t0l, &f.t1h, &f.t1l, &f.period}) {
        text += " [" + std::to_string(uint64_t(p->min)) + " " + std::to_string(uint64_t(p->max)) + " " +
                std::to_string(p->count) + "]";
      }
      for (const vboard::Violation &v : f.violations) {
        text += " {" + std::to_string(uint64_t(v.time)) + " " + std::to_string(v.led) + " " +
                std::to_string(v.bit) + " " + v.what + "}";
      }
    }
    seen.frames.push_back(text);
  }
  return seen;
}

// Polls every `every` from `from` to `to`.
std::vector<Step> Polls(Picos from, Picos to, Picos every) {
  std::vector<Step> steps;
  for (Picos t = from; t <= to; t += every) {
    steps.push_back({t, poll});
  }
  return steps;
}

std::vector<Step> With(std::vector<Step> steps, std::vector<Step> more) {
  steps.insert(steps.end(), more.begin(), more.end());
  std::stable_sort(steps.begin(), steps.end(), [](const Step &a, const Step &b) { return a.at < b.at; });
  return steps;
}

struct Scenario {
  const char *name;
  std::vector<Step> steps;
};

std::vector<Scenario> Scenarios() {
  // A frame of 96 bytes at 2.5 us each: about 240 us. Polls at an odd period land inside bytes.
  const std::vector<Step> polls = Polls(3 * kUs, 300 * kUs, 7 * kUs + 300 * vboard::kNs);
  return {
      {"register reads only", polls},
      {"receive FIFO read empty part way", With(polls, {{61 * kUs,
                                                         [](Seen &s) {
                                                           for (int i = 0; i < 9; ++i) {
                                                             note(s, "DR", HWREG(kDr));
                                                           }
                                                         }}})},
      {"channel disabled and enabled again",
       With(polls, {{80 * kUs, [](Seen &) { uDMAChannelDisable(13); }},
                    {150 * kUs, [](Seen &) { uDMAChannelEnable(13); }}})},
      // Bursts of 16 into a FIFO of 8 lose what does not fit: after the gap the channel's first
      // burst overruns the FIFO it finds half empty.
      {"channel enabled again with bursts of 16",
       With(polls, {{80 * kUs, [](Seen &) { uDMAChannelDisable(13); }},
                    {150 * kUs,
                     [](Seen &) {
                       g_table[13].ulControl = (g_table[13].ulControl & ~(0xFu << 14)) | (4u << 14);
                       uDMAChannelEnable(13);
                     }}})},
      {"port disabled and enabled again", With(polls, {{90 * kUs, [](Seen &) { SSIDisable(SSI2_BASE); }},
                                                       {130 * kUs, [](Seen &) { SSIEnable(SSI2_BASE); }}})},
      {"bit rate changed", With(polls, {{100 * kUs, [](Seen &) { HWREG(SSI2_BASE + SSI_O_CPSR) = 4; }}})},
      {"pin taken from the port and given back",
       With(polls, {{70 * kUs, [](Seen &) { HWREG(GPIO_PORTB_BASE + GPIO_O_AFSEL) &= ~GPIO_PIN_7; }},
                    {120 * kUs, [](Seen &) { HWREG(GPIO_PORTB_BASE + GPIO_O_AFSEL) |= GPIO_PIN_7; }}})},
      {"completion cleared and interrupts cleared",
       With(polls, {{230 * kUs,
                     [](Seen &s) {
                       note(s, "MIS", SSIIntStatus(SSI2_BASE, true));
                       uDMAIntClear(1u << 13);
                       SSIIntClear(SSI2_BASE, SSI_RXOR | SSI_RXTO);
                     }}})},
      {"receive overrun cleared part way",
       With(polls, {{100 * kUs, [](Seen &) { SSIIntClear(SSI2_BASE, SSI_RXOR); }}})},
      {"transmit interrupt unmasked",
       With(polls, {{50 * kUs, [](Seen &) { SSIIntEnable(SSI2_BASE, SSI_TXFF); }}})},
      // The channel reads each item as its request comes, not before: the bytes still to be read
      // at 120 us are the new ones (a low gap, then frames that change the line up to the end, also
      // those the FIFO sends after the channel's last item).
      {"the processor rewrites the image's end part way",
       With(polls, {{120 * kUs,
                     [](Seen &) {
                       for (size_t i = 60; i < sizeof g_image; ++i) {
                         g_image[i] = i < 76 ? 0 : i % 2 ? 0xEE : 0xE8;
                       }
                     }}})},
      // After a stretch without accesses (more frames than the FIFO holds), so that the frame in
      // the shifter at the switch came from the channel.
      {"loopback switched on part way",
       With(With(Polls(3 * kUs, 20 * kUs, 7 * kUs + 300 * vboard::kNs), Polls(60 * kUs, 300 * kUs, 7 * kUs)),
            {{50 * kUs,
              [](Seen &s) {
                // The receive FIFO emptied first: what comes back from here on is kept.
                for (int i = 0; i < 9; ++i) {
                  note(s, "DR", HWREG(kDr));
                }
                HWREG(SSI2_BASE + SSI_O_CR1) |= SSI_CR1_LBM;
              }},
             {75 * kUs,
              [](Seen &s) {
                for (int i = 0; i < 9; ++i) {
                  note(s, "DR", HWREG(kDr));
                }
              }}})},
      {"the processor writes the data register", With(polls, {{236 * kUs,
                                                               [](Seen &) {
                                                                 for (int i = 0; i < 10; ++i) {
                                                                   HWREG(kDr) = 0xCC;
                                                                 }
                                                               }}})},
  };
}

TEST(SsiStream, ShowsWhatTheBytePathShowsWhateverLandsInTheTransfer) {
  for (const Scenario &sc : Scenarios()) {
    SCOPED_TRACE(sc.name);
    Seen bytes = Transfer(false, sc.steps);
    Seen stream = Transfer(true, sc.steps);
    EXPECT_EQ(stream.reads, bytes.reads);
    EXPECT_EQ(stream.pin, bytes.pin);
    EXPECT_EQ(stream.irq, bytes.irq);
    EXPECT_EQ(stream.frames, bytes.frames);
    ASSERT_FALSE(bytes.pin.empty());
    ASSERT_FALSE(bytes.frames.empty());
  }
}

// Events due at the very time a frame starts, scheduled before that frame's own event would have
// been, run before the frame starts, on both paths: the pin's edges and what those events do come
// in the same order.
TEST(SsiStream, EventsAtAFramesStartRunInTheOrderTheyWereScheduled) {
  auto run = [](bool streaming) {
    std::vector<std::string> log;
    NativeBoard board;
    board.diag.set_quiet(true);
    board.ssi2.set_streaming(streaming);
    board.gpiob.pin(7).connect([&](const vboard::Edge *e, size_t n) {
      for (size_t i = 0; i < n; ++i) {
        log.push_back("edge " + std::to_string(uint64_t(e[i].when)));
      }
    });
    bool first = true;
    board.ssi2.on_transmit([&](uint16_t, Picos start) {
      if (!first) {
        return;
      }
      first = false;
      // At the start of frames 2, 5, 9, ... of the transfer: scheduled now, long before.
      const Picos frame = 8 * board.ssi2.bit_time();
      for (int k = 2; k < 90; k += 3) {
        Picos at = start + Picos(k) * frame;
        board.sched.at(at, [&log, at] { log.push_back("event " + std::to_string(uint64_t(at))); });
      }
    });
    for (size_t i = 0; i < sizeof g_image; ++i) {
      g_image[i] = 0x88;
    }
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_SSI2);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_UDMA);
    GPIOPinTypeSSI(GPIO_PORTB_BASE, GPIO_PIN_7);
    GPIOPinConfigure(GPIO_PB7_SSI2TX);
    SSIConfigSetExpClk(SSI2_BASE, SysCtlClockGet(), SSI_FRF_MOTO_MODE_1, SSI_MODE_MASTER, 3200000, 8);
    uDMAEnable();
    uDMAControlBaseSet(g_table);
    uDMAChannelAssign(UDMA_CH13_SSI2TX);
    uDMAChannelControlSet(13, UDMA_SIZE_8 | UDMA_SRC_INC_8 | UDMA_DST_INC_NONE | UDMA_ARB_4);
    uDMAChannelTransferSet(13, UDMA_MODE_BASIC, g_image, (void *)(uintptr_t)kDr, sizeof g_image);
    SSIDMAEnable(SSI2_BASE, SSI_DMA_TX);
    SSIEnable(SSI2_BASE);
    uDMAChannelEnable(13);
    board.core.idle(1000 * kUs);
    return log;
  };
  std::vector<std::string> bytes = run(false);
  EXPECT_EQ(run(true), bytes);
  EXPECT_GT(bytes.size(), 300u);
}

// The strip takes the stream's frames whole where nobody watches the pin's edges: every scenario
// above (gaps part way when the channel or the port stops, a new bit rate in the middle of a frame,
// the pin taken away) against each part's timing table (the 600 ns high of a 1 is a violation for
// some, the reset gap too short for another) gives the frames, violations and times that the
// pin's edges give; the edges the runs stand for are the edges themselves.
TEST(SsiStream, FramesTakenWholeGiveWhatThePinsEdgesGive) {
  using Part = vboard::Strip::Part;
  for (Part part : {Part::kWs2812, Part::kWs2812b, Part::kWs2812bV5, Part::kSk6812}) {
    for (const Scenario &sc : Scenarios()) {
      SCOPED_TRACE(std::string(sc.name) + " on " + std::string(vboard::Strip::part_name(part)));
      Seen edges = Transfer(true, sc.steps, Watch::kEdges, part);
      Seen runs = Transfer(true, sc.steps, Watch::kRuns, part);
      EXPECT_EQ(runs.frames, edges.frames);
      EXPECT_EQ(runs.pin, edges.pin);
      EXPECT_EQ(runs.irq, edges.irq);
      EXPECT_EQ(runs.reads, edges.reads);
      EXPECT_EQ(edges.runs, 0u);
      EXPECT_GT(runs.runs, 0u);
      ASSERT_FALSE(edges.frames.empty());
    }
  }
}

// The bit and frame times on the pin follow every setting they depend on, each change in turn:
// the prescaler, the serial clock rate, the phase (SPH 0 adds the frame select's period), the
// processor clock, and the port's clock source (the precision oscillator runs on at 16 MHz).
TEST(SsiStream, TheLineTimesFollowEverySettingTheyDependOn) {
  NativeBoard board;
  board.diag.set_quiet(true);
  std::vector<vboard::Edge> pin;
  board.gpiob.pin(7).connect([&](const vboard::Edge *e, size_t n) { pin.insert(pin.end(), e, e + n); });
  SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
  SysCtlPeripheralEnable(SYSCTL_PERIPH_SSI2);
  GPIOPinTypeSSI(GPIO_PORTB_BASE, GPIO_PIN_7);
  GPIOPinConfigure(GPIO_PB7_SSI2TX);
  constexpr uint32_t kCr0 = SSI2_BASE + SSI_O_CR0;
  HWREG(SSI2_BASE + SSI_O_CPSR) = 2;
  HWREG(kCr0) = (4u << 8) | SSI_CR0_SPH | 7; // 8-bit frames, SCR 4
  HWREG(SSI2_BASE + SSI_O_CR1) = SSI_CR1_SSE;
  struct Change {
    const char *what;
    std::function<void()> act;
    Picos bit;
    int frame_bits;
  };
  const Change changes[] = {
      {"as set up: 16 MHz / (2 * 5)", [] {}, 625 * vboard::kNs, 8},
      {"prescaler 4", [] { HWREG(SSI2_BASE + SSI_O_CPSR) = 4; }, 1250 * vboard::kNs, 8},
      {"serial clock rate 1", [] { HWREG(kCr0) = (1u << 8) | SSI_CR0_SPH | 7; }, 500 * vboard::kNs, 8},
      {"phase 0", [] { HWREG(kCr0) = (1u << 8) | 7; }, 500 * vboard::kNs, 9},
      {"processor clock 80 MHz", [&] { board.sched.set_cpu_hz(80'000'000); }, 100 * vboard::kNs, 9},
      {"precision oscillator", [] { HWREG(SSI2_BASE + SSI_O_CC) = SSI_CC_CS_PIOSC; }, 500 * vboard::kNs, 9},
  };
  for (const Change &c : changes) {
    SCOPED_TRACE(c.what);
    c.act();
    pin.clear();
    HWREG(kDr) = 0x80;
    HWREG(kDr) = 0x80;
    board.core.idle(100 * kUs);
    // Each frame: its first bit high, then low; the second frame's rise a frame after the first's.
    ASSERT_EQ(pin.size(), 4u);
    EXPECT_EQ(pin[1].when - pin[0].when, c.bit);
    EXPECT_EQ(pin[2].when - pin[0].when, Picos(c.frame_bits) * c.bit);
  }
}

TEST(SsiStream, APlainTransferCostsAFewEventsInsteadOfOnePerFrame) {
  const std::vector<Step> none;
  Seen bytes = Transfer(false, none);
  Seen stream = Transfer(true, none);
  EXPECT_EQ(stream.pin, bytes.pin);
  EXPECT_EQ(stream.frames, bytes.frames);
  EXPECT_GE(bytes.events, sizeof g_image);
  EXPECT_LE(stream.events, 8u);
}

} // namespace
