// The strip driver through the chip models: the serial image as it leaves SSI2, the WS2812 bit
// timing on PB7 as the strip's LEDs measure it, and the completion handler's paths.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "driverlib/gpio.h"
#include "driverlib/hw_gpio.h"
#include "driverlib/hw_ints.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/hw_ssi.h"
#include "driverlib/hw_udma.h"
#include "driverlib/interrupt.h"
#include "driverlib/ssi.h"
#include "driverlib/sysctl.h"
#include "driverlib/udma.h"
#include "machine/board.h"
#include "support/native_board.h"
#include "ws2812.h"

namespace {

using vboard::kMs;
using vboard::kNs;
using vboard::kUs;
using vboard::Picos;
using vboard::Rgb;

constexpr uint32_t kClock80MHz = 0xC1000540; // PLL, 16 MHz crystal, divide 400 MHz by 5
constexpr uint32_t kCh13 = 1u << 13;

// The four SSI bytes of one colour byte, built bit by bit: every colour bit becomes a nibble,
// 1000 for a 0 and 1100 for a 1, most significant bit first.
std::array<uint8_t, 4> Encoded(uint8_t c) {
  std::array<uint8_t, 4> out{};
  for (int bit = 0; bit < 8; ++bit) {
    uint8_t nibble = ((c >> (7 - bit)) & 1) ? 0xC : 0x8;
    out[bit / 2] |= uint8_t(nibble << ((bit % 2) ? 0 : 4));
  }
  return out;
}

// The image a frame of wire colours (what each LED is sent) must give.
std::vector<uint8_t> ImageOf(const std::array<Rgb, LEDS_PHYS> &sent) {
  std::vector<uint8_t> img;
  for (const Rgb &c : sent) {
    for (uint8_t v : {c.g, c.r, c.b}) {
      auto e = Encoded(v);
      img.insert(img.end(), e.begin(), e.end());
    }
  }
  img.resize(WS2812_DMABUF_LEN, 0x00);
  return img;
}

struct Ws2812 : ::testing::Test {
  NativeBoard board;
  vboard::Handler vectors[NUM_INTERRUPTS] = {};
  std::vector<std::pair<uint16_t, Picos>> wire; // frames leaving SSI2
  std::vector<std::pair<bool, Picos>> trace;    // PB4 levels

  void SetUp() override {
    vectors[INT_SSI2] = SSI2IRQandler;
    board.core.set_vectors(vectors, NUM_INTERRUPTS);
    board.ssi2.on_transmit([this](uint16_t d, Picos t) { wire.push_back({d, t}); });
    board.gpiob.pin(4).connect([this](const vboard::Edge *edges, size_t count) {
      for (size_t i = 0; i < count; ++i) {
        trace.push_back({edges[i].level, edges[i].when});
      }
    });
  }

  void Init() {
    SysCtlClockSet(kClock80MHz);
    WS2812init();
    ASSERT_TRUE(WaitIdle());
  }
  // Until the strip is free and every byte has left the shifter.
  bool WaitIdle(Picos limit = 10 * kMs) {
    return board.core.run_until([this] { return ledBusy == 0 && !board.ssi2.busy(); }, limit);
  }
  bool WaitFrames(uint64_t n) {
    return board.core.run_until([&] { return board.strip.frame_count() >= n; }, 10 * kMs);
  }
  std::vector<uint8_t> Sent(size_t from) const {
    std::vector<uint8_t> v;
    for (size_t i = from; i < wire.size(); ++i) {
      v.push_back(uint8_t(wire[i].first));
    }
    return v;
  }
  tDMAControlTable *Entry() { return static_cast<tDMAControlTable *>(uDMAControlBaseGet()) + 13; }
  // The image's address, from the transfer WS2812startDMA programmed (it ends at byte 204).
  uint32_t ImageAddr() { return Entry()->pvSrcEndAddr - (WS2812_DMABUF_LEN - 1); }
  static void ClearFrame() {
    for (int i = 0; i < LEDS_PHYS; ++i) {
      ws2812ledRGB[i] = {0, 0, 0};
      ws2812ledHasOVR[i] = 0;
    }
  }
};

// ---- Encoding and composition: the image as it leaves SSI2, case by case.

struct LedSet {
  int led;
  uint8_t r, g, b;
};
struct Bytes {
  int offset;
  std::vector<uint8_t> bytes;
};
struct Case {
  const char *name;
  uint16_t brightness;
  uint32_t counter;
  std::vector<LedSet> frame;
  std::vector<int> flags;
  std::vector<LedSet> sent;     // colours the LEDs must be sent; the others 0
  std::vector<Bytes> bytes;     // literal image bytes
  std::vector<int> flags_after; // flags still set afterwards
};

TEST_F(Ws2812, ImageEncodesTheFrameWithBrightnessAndOverlay) {
  const std::vector<Case> cases = {
      {"all off",
       100,
       0,
       {},
       {},
       {},
       {{0, std::vector<uint8_t>(180, 0x88)}, {180, std::vector<uint8_t>(25, 0)}},
       {}},
      {"red at 100 %",
       100,
       0,
       {{0, 255, 0, 0}},
       {},
       {{0, 255, 0, 0}},
       {{0, {0x88, 0x88, 0x88, 0x88, 0xCC, 0xCC, 0xCC, 0xCC, 0x88, 0x88, 0x88, 0x88}}},
       {}},
      {"green 0xA5", 100, 0, {{0, 0, 0xA5, 0}}, {}, {{0, 0, 0xA5, 0}}, {{0, {0xC8, 0xC8, 0x8C, 0x8C}}}, {}},
      {"blue 0x7F on the last LED",
       100,
       0,
       {{14, 0, 0, 0x7F}},
       {},
       {{14, 0, 0, 0x7F}},
       {{176, {0x8C, 0xCC, 0xCC, 0xCC}}, {180, std::vector<uint8_t>(25, 0)}},
       {}},
      {"white at 50 %",
       50,
       0,
       {{3, 255, 255, 255}},
       {},
       {{3, 127, 127, 127}},
       {{36, {0x8C, 0xCC, 0xCC, 0xCC, 0x8C, 0xCC, 0xCC, 0xCC, 0x8C, 0xCC, 0xCC, 0xCC}}},
       {}},
      {"128 at 60 % truncates", 60, 0, {{1, 128, 128, 60}}, {}, {{1, 76, 76, 36}}, {}, {}},
      {"1 %: below 100 gives 0",
       1,
       0,
       {{2, 99, 128, 255}, {5, 60, 100, 199}},
       {},
       {{2, 0, 1, 2}, {5, 0, 1, 1}},
       {},
       {}},
      {"overlay while the counter runs",
       50,
       150,
       {{7, 10, 20, 30}, {8, 200, 100, 50}},
       {7},
       {{7, 0, 255, 0}, {8, 100, 50, 25}},
       {{84, {0xCC, 0xCC, 0xCC, 0xCC}}, {88, std::vector<uint8_t>(8, 0x88)}},
       {7}},
      {"overlay is never scaled", 1, 1, {{14, 255, 255, 255}}, {14}, {{14, 0, 255, 0}}, {}, {14}},
      {"counter 0: frame colour, flag cleared", 50, 0, {{7, 10, 20, 30}}, {7}, {{7, 5, 10, 15}}, {}, {}},
      {"counter running, no flag",
       100,
       200,
       {{0, 1, 2, 3}, {14, 4, 5, 6}},
       {},
       {{0, 1, 2, 3}, {14, 4, 5, 6}},
       {},
       {}},
      {"several flags, one overlay colour each",
       100,
       3,
       {{0, 9, 9, 9}, {1, 9, 9, 9}},
       {0, 2},
       {{0, 0, 255, 0}, {1, 9, 9, 9}, {2, 0, 255, 0}},
       {},
       {0, 2}},
  };

  Init();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ClearFrame();
    for (const LedSet &l : c.frame) {
      ws2812ledRGB[l.led] = {l.r, l.g, l.b};
    }
    for (int f : c.flags) {
      ws2812ledHasOVR[f] = 1;
    }
    masterBrightness = c.brightness;
    ws2812ovrlayCounter = c.counter;

    size_t from = wire.size();
    ASSERT_EQ(WS2812update(), 0);
    ASSERT_TRUE(WaitIdle());
    std::vector<uint8_t> sent = Sent(from);

    std::array<Rgb, LEDS_PHYS> expect{};
    for (const LedSet &l : c.sent) {
      expect[l.led] = Rgb{l.r, l.g, l.b};
    }
    ASSERT_EQ(sent, ImageOf(expect));
    for (const Bytes &b : c.bytes) {
      EXPECT_EQ(std::vector<uint8_t>(sent.begin() + b.offset, sent.begin() + b.offset + long(b.bytes.size())),
                b.bytes)
          << "at byte " << b.offset;
    }
    for (int i = 0; i < LEDS_PHYS; ++i) {
      bool flagged = std::find(c.flags_after.begin(), c.flags_after.end(), i) != c.flags_after.end();
      EXPECT_EQ(ws2812ledHasOVR[i] != 0, flagged) << "flag of LED " << i;
    }
  }
}

// ---- End to end: what the strip shows and the timing on the line.

// The strip's latch is no event (nothing stops at it in a plain run), but a run that waits on a
// condition checks it there: the wait for a frame ends at the frame's own time.
TEST_F(Ws2812, AWaitForAFrameEndsWhereTheFrameLatches) {
  SysCtlClockSet(kClock80MHz);
  WS2812init();
  for (uint64_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(WaitFrames(n));
    EXPECT_EQ(board.sched.now(), board.strip.frames().back().time);
    ASSERT_TRUE(WaitIdle());
    WS2812update();
  }
}

TEST_F(Ws2812, InitSendsOneDarkFrameThenFreesTheStrip) {
  SysCtlClockSet(kClock80MHz);
  Picos start = board.sched.now();
  WS2812init();
  EXPECT_EQ(ledBusy, 1);
  ASSERT_TRUE(board.core.run_until([] { return ledBusy == 0; }, 5 * kMs));
  Picos free_at = board.sched.now();
  EXPECT_GT(free_at - start, 450 * kUs);
  EXPECT_LT(free_at - start, 520 * kUs);
  ASSERT_TRUE(WaitFrames(1));

  const vboard::Frame &f = board.strip.frames().at(0);
  EXPECT_EQ(f.bits, LEDS_PHYS * 24);
  for (const Rgb &c : f.leds) {
    EXPECT_EQ(c, (Rgb{0, 0, 0}));
  }
  EXPECT_EQ(f.violation_count, 0u);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Sent(0), ImageOf({}));
  EXPECT_EQ(board.core.entries(INT_SSI2), 1u);
  // The trace pin: the start-up pulse, then one pulse for the completion.
  ASSERT_EQ(trace.size(), 4u);
  EXPECT_TRUE(trace[0].first);
  EXPECT_TRUE(trace[2].first);
  EXPECT_LT(trace[1].second, start + 100 * kUs);
  EXPECT_GE(trace[2].second, free_at - 5 * kUs);
}

TEST_F(Ws2812, FrameReachesTheStripWithWs2812Timing) {
  Init();
  // The dividers the driver programmed: 80 MHz / (2 * (1 + 11)).
  EXPECT_EQ(HWREG(SSI2_BASE + SSI_O_CPSR), 2u);
  EXPECT_EQ((HWREG(SSI2_BASE + SSI_O_CR0) & SSI_CR0_SCR_M) >> SSI_CR0_SCR_S, 11u);
  EXPECT_EQ(board.ssi2.bit_time(), 300 * kNs);

  std::array<Rgb, LEDS_PHYS> colours{};
  for (int i = 0; i < LEDS_PHYS; ++i) {
    colours[i] = Rgb{uint8_t(17 * i), uint8_t(255 - 13 * i), uint8_t(0xA5 ^ i)};
    ws2812ledRGB[i] = {colours[i].r, colours[i].g, colours[i].b};
  }
  masterBrightness = 100;
  uint64_t frames_before = board.strip.frame_count();
  uint64_t irqs_before = board.core.entries(INT_SSI2);
  size_t from = wire.size();

  ASSERT_EQ(WS2812update(), 0);
  EXPECT_EQ(ledBusy, 1);
  ASSERT_TRUE(board.core.run_until([] { return ledBusy == 0; }, 5 * kMs));
  Picos busy_fell = board.sched.now();
  // ledBusy falls in the completion interrupt, when the controller has handed over the last
  // byte: the FIFO still holds the end of the reset gap.
  EXPECT_EQ(board.core.entries(INT_SSI2), irqs_before + 1);
  EXPECT_TRUE(board.ssi2.busy());
  EXPECT_EQ(board.udma.completion_status() & kCh13, 0u);
  ASSERT_TRUE(WaitIdle());
  Picos first = wire.at(from).second;
  Picos idle = board.sched.now();
  EXPECT_NEAR(double(idle - first), double(492 * kUs), 100e3); // 205 bytes of 8 bits at 300 ns
  // Left then: the 8 bytes in the FIFO and the rest of the one being shifted.
  EXPECT_GE(idle - busy_fell, 8 * 2400 * kNs);
  EXPECT_LE(idle - busy_fell, 9 * 2400 * kNs);

  ASSERT_TRUE(WaitFrames(frames_before + 1));
  const vboard::Frame &f = board.strip.frames().back();
  EXPECT_EQ(f.leds, colours);
  EXPECT_EQ(f.bits, LEDS_PHYS * 24);
  EXPECT_EQ(f.violation_count, 0u) << (f.violations.empty() ? "" : f.violations[0].what);
  EXPECT_EQ(f.time, f.last_edge + 50 * kUs); // ws2812: latched after 50 us low
  // 0 bits: 300 ns high, 900 ns low; 1 bits: 600 / 600; every bit 1.2 us.
  EXPECT_EQ(f.t0h.min, 300 * kNs);
  EXPECT_EQ(f.t0h.max, 300 * kNs);
  EXPECT_EQ(f.t0l.min, 900 * kNs);
  EXPECT_EQ(f.t0l.max, 900 * kNs);
  EXPECT_EQ(f.t1h.min, 600 * kNs);
  EXPECT_EQ(f.t1h.max, 600 * kNs);
  EXPECT_EQ(f.t1l.min, 600 * kNs);
  EXPECT_EQ(f.t1l.max, 600 * kNs);
  EXPECT_EQ(f.period.min, 1200 * kNs);
  EXPECT_EQ(f.period.max, 1200 * kNs);
  EXPECT_EQ(f.t0h.count + f.t1h.count, uint64_t(LEDS_PHYS * 24));
  // The LED data, 180 bytes, ends with the low time of the last bit: LED 14's blue, 0xAB, ends
  // with a 1, 600 ns low.
  EXPECT_EQ(f.first_edge, first);
  EXPECT_EQ(f.last_edge - f.first_edge, 180 * 2400 * kNs - 600 * kNs);
}

TEST_F(Ws2812, TheSameFrameAgainstEachPartsTimingTable) {
  struct PartCase {
    const char *part;
    bool violations;
    const char *what;
    Picos reset;
  };
  const PartCase parts[] = {
      {"ws2812", false, "", 50 * kUs},
      {"sk6812", false, "", 80 * kUs},
      {"ws2812b-v5", false, "", 280 * kUs},
      // WS2812B wants a 1 high for at least 650 ns: the 600 ns of this line rate is short.
      {"ws2812b", true, "T1H 600 ns outside 650 ns..950 ns", 50 * kUs},
  };
  Init();
  for (int i = 0; i < LEDS_PHYS; ++i) {
    ws2812ledRGB[i] = {uint8_t(i * 16), 0x55, 0xF0};
  }
  masterBrightness = 100;
  for (const PartCase &p : parts) {
    SCOPED_TRACE(p.part);
    auto part = vboard::Strip::part_from_name(p.part);
    ASSERT_TRUE(part.has_value());
    board.strip.set_part(*part);
    uint64_t n = board.strip.frame_count();
    ASSERT_EQ(WS2812update(), 0);
    ASSERT_TRUE(WaitIdle());
    ASSERT_TRUE(WaitFrames(n + 1));
    const vboard::Frame &f = board.strip.frames().back();
    EXPECT_EQ(f.time - f.last_edge, p.reset);
    EXPECT_EQ(f.leds[3], (Rgb{48, 0x55, 0xF0})); // 600 ns reads as a 1 on every part
    EXPECT_EQ(f.violation_count != 0, p.violations);
    if (p.violations) {
      ASSERT_FALSE(f.violations.empty());
      EXPECT_EQ(f.violations[0].what, p.what);
      EXPECT_EQ(f.violations[0].led, 0);
    }
  }
  EXPECT_FALSE(vboard::Strip::part_from_name("ws2813").has_value());
}

// ---- The completion handler and the transmission start.

TEST_F(Ws2812, StartWhileBusyIsRefusedAndProgramsNothing) {
  Init();
  ASSERT_EQ(WS2812startDMA(), 0);
  EXPECT_EQ(ledBusy, 1);
  board.core.idle(100 * kUs);
  // Hold the controller so that the entry only changes if the start writes it.
  HWREG(UDMA_CFG) = 0;
  tDMAControlTable *e = Entry();
  tDMAControlTable before;
  std::memcpy((void *)&before, (const void *)e, sizeof before);
  uint32_t enabled = HWREG(UDMA_ENASET);
  ASSERT_TRUE(enabled & kCh13);

  EXPECT_EQ(WS2812startDMA(), 1);
  EXPECT_EQ(ledBusy, 1);
  EXPECT_EQ(std::memcmp((const void *)&before, (const void *)e, sizeof before), 0);
  EXPECT_EQ(HWREG(UDMA_ENASET), enabled);
  uDMAEnable();
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(board.core.entries(INT_SSI2), 2u); // the init frame and this one, nothing more
}

TEST_F(Ws2812, StartProgramsTheWholeImageInOneTransfer) {
  Init();
  board.core.idle(kMs);
  // Stop the controller so that the programmed transfer stays as it was set.
  HWREG(UDMA_CFG) = 0;
  ASSERT_EQ(WS2812startDMA(), 0);
  tDMAControlTable *e = Entry();
  EXPECT_EQ(e->pvSrcEndAddr - ImageAddr(), uint32_t(WS2812_DMABUF_LEN - 1));
  EXPECT_EQ(e->pvDstEndAddr, SSI2_BASE + SSI_O_DR);
  EXPECT_EQ(e->ulControl, UDMA_SIZE_8 | UDMA_SRC_INC_8 | UDMA_DST_INC_NONE | UDMA_ARB_4 |
                              (uint32_t(WS2812_DMABUF_LEN - 1) << 4) | UDMA_MODE_BASIC);
  EXPECT_TRUE(HWREG(UDMA_ENASET) & kCh13);
  EXPECT_EQ(HWREG(UDMA_CHMAP1) & 0x00F00000, 0x00200000u); // channel 13: SSI2 transmit
  EXPECT_TRUE(HWREG(UDMA_PRIOSET) & kCh13);
  EXPECT_EQ(HWREG(UDMA_USEBURSTSET) & kCh13, 0u);
  EXPECT_EQ(HWREG(UDMA_REQMASKSET) & kCh13, 0u);
}

TEST_F(Ws2812, UpdateWhileBusyLeavesTheImageAndFlagsAlone) {
  Init();
  for (int i = 0; i < LEDS_PHYS; ++i) {
    ws2812ledRGB[i] = {0x10, 0x20, 0x30};
  }
  masterBrightness = 100;
  uint64_t n = board.strip.frame_count();
  size_t from = wire.size();
  ASSERT_EQ(WS2812update(), 0);
  board.core.idle(50 * kUs); // the controller is part-way through the image

  for (int i = 0; i < LEDS_PHYS; ++i) {
    ws2812ledRGB[i] = {0xFF, 0xFF, 0xFF};
  }
  ws2812ledHasOVR[4] = 1; // counter 0: a composed frame would clear it
  EXPECT_EQ(WS2812update(), 1);
  EXPECT_EQ(ws2812ledHasOVR[4], 1);
  ASSERT_TRUE(WaitIdle());
  ASSERT_TRUE(WaitFrames(n + 1));
  std::array<Rgb, LEDS_PHYS> first{};
  first.fill(Rgb{0x10, 0x20, 0x30});
  EXPECT_EQ(board.strip.frames().back().leds, first);
  EXPECT_EQ(Sent(from), ImageOf(first));
  EXPECT_EQ(board.strip.frame_count(), n + 1);
}

TEST_F(Ws2812, HandlerSendsTheRestOfTheImageAfterAShortTransfer) {
  Init();
  std::array<Rgb, LEDS_PHYS> colours{};
  for (int i = 0; i < LEDS_PHYS; ++i) {
    colours[i] = Rgb{uint8_t(i), uint8_t(0x80 | i), uint8_t(0xF0 - i)};
    ws2812ledRGB[i] = {colours[i].r, colours[i].g, colours[i].b};
  }
  masterBrightness = 100;
  // Compose the frame with the controller stopped, then hand over only the first 100 bytes.
  HWREG(UDMA_CFG) = 0;
  ASSERT_EQ(WS2812update(), 0);
  uint32_t image = ImageAddr();
  uDMAChannelTransferSet(13 | UDMA_PRI_SELECT, UDMA_MODE_BASIC, (void *)(uintptr_t)image,
                         (void *)(uintptr_t)(SSI2_BASE + SSI_O_DR), 100);
  uint64_t n = board.strip.frame_count();
  size_t from = wire.size();
  uint64_t irqs = board.core.entries(INT_SSI2);
  uDMAEnable();

  // The first completion finds 105 bytes after byte 99 and sends them from byte 100.
  ASSERT_TRUE(board.core.run_until([&] { return board.core.entries(INT_SSI2) == irqs + 1; }, 5 * kMs));
  EXPECT_EQ(ledBusy, 1);
  tDMAControlTable *e = Entry();
  EXPECT_EQ(e->pvSrcEndAddr, image + WS2812_DMABUF_LEN - 1);
  EXPECT_EQ((e->ulControl & UDMA_CHCTL_XFERSIZE_M) >> UDMA_CHCTL_XFERSIZE_S, 104u);
  EXPECT_EQ(e->ulControl & UDMA_CHCTL_XFERMODE_M, uint32_t(UDMA_MODE_BASIC));
  EXPECT_EQ(e->pvDstEndAddr, SSI2_BASE + SSI_O_DR);

  // The second one finds nothing left.
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(board.core.entries(INT_SSI2), irqs + 2);
  EXPECT_EQ(Sent(from), ImageOf(colours));
  ASSERT_TRUE(WaitFrames(n + 1));
  EXPECT_EQ(board.strip.frames().back().leds, colours);
  EXPECT_EQ(board.strip.frames().back().violation_count, 0u);
}

TEST_F(Ws2812, HandlerSendsALongRemainderInPiecesOf1024) {
  Init();
  for (int i = 0; i < LEDS_PHYS; ++i) {
    ws2812ledRGB[i] = {uint8_t(i * 7), uint8_t(i * 11), uint8_t(i * 13)};
  }
  masterBrightness = 100;
  HWREG(UDMA_CFG) = 0;
  ASSERT_EQ(WS2812update(), 0); // a distinct image, not sent
  uint32_t image = ImageAddr();
  uint32_t last = image + WS2812_DMABUF_LEN - 1;
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(uintptr_t(image));
  tDMAControlTable *e = Entry();
  // A finished transfer whose end pointer lies 1204 bytes before the image's last byte: run a
  // one-byte transfer with interrupts masked, then move its end pointer there. The controller is
  // then held, so that nothing is read from below the image.
  IntMasterDisable();
  ASSERT_EQ(ledBusy, 1);
  uDMAChannelTransferSet(13 | UDMA_PRI_SELECT, UDMA_MODE_BASIC, (void *)(uintptr_t)image,
                         (void *)(uintptr_t)(SSI2_BASE + SSI_O_DR), 1);
  uDMAChannelEnable(13);
  uDMAEnable();
  ASSERT_TRUE(uDMAIntStatus() & kCh13);
  HWREG(UDMA_CFG) = 0;
  e->pvSrcEndAddr = last - 1204;
  uint64_t irqs = board.core.entries(INT_SSI2);
  IntMasterEnable();

  ASSERT_EQ(board.core.entries(INT_SSI2), irqs + 1);
  EXPECT_EQ((e->ulControl & UDMA_CHCTL_XFERSIZE_M) >> UDMA_CHCTL_XFERSIZE_S, 1023u);
  EXPECT_EQ(e->pvSrcEndAddr, last - 180);
  EXPECT_TRUE(uDMAChannelIsEnabled(13));
  EXPECT_EQ(ledBusy, 1);

  // Let that piece end after its last item alone (the byte at its end pointer, image byte 24):
  // the next piece is the 180 bytes from byte 25 to the end.
  e->ulControl = e->ulControl & ~(uint32_t)UDMA_CHCTL_XFERSIZE_M;
  size_t from = wire.size();
  uDMAEnable();
  ASSERT_TRUE(board.core.run_until([&] { return board.core.entries(INT_SSI2) == irqs + 2; }, kMs));
  EXPECT_EQ(e->pvSrcEndAddr, last);
  EXPECT_EQ(ledBusy, 1);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(board.core.entries(INT_SSI2), irqs + 3);
  // On the wire: byte 24, then the 180 bytes of the last piece.
  EXPECT_EQ(Sent(from), std::vector<uint8_t>(bytes + 24, bytes + WS2812_DMABUF_LEN));
}

TEST_F(Ws2812, HandlerWithChannelBitClearOnlyDropsTheTracePin) {
  Init();
  GPIOPinWrite(GPIO_PORTB_BASE, GPIO_PIN_4, GPIO_PIN_4);
  ledBusy = 1; // as if a transfer were running
  uint32_t enabled = HWREG(UDMA_ENASET);
  size_t edges = trace.size();
  ASSERT_NE(SSIIntStatus(SSI2_BASE, false), 0u);
  board.nvic.set_pending(INT_SSI2);
  board.core.idle(10 * kUs);
  EXPECT_EQ(board.core.entries(INT_SSI2), 2u);
  EXPECT_EQ(GPIOPinRead(GPIO_PORTB_BASE, GPIO_PIN_4), 0);
  ASSERT_EQ(trace.size(), edges + 1); // one fall, no rise
  EXPECT_FALSE(trace.back().first);
  EXPECT_EQ(ledBusy, 1);
  EXPECT_EQ(HWREG(UDMA_ENASET), enabled);
}

TEST_F(Ws2812, HandlerWithRawStatusZeroLeavesTheCompletionForALaterEntry) {
  Init();
  uint32_t image = ImageAddr();
  // Hold the port and empty its receive side: with SSI2 disabled the transmit FIFO fills and the
  // raw status drops to 0 (transmit FIFO more than half full, nothing received, nothing latched).
  SSIDisable(SSI2_BASE);
  uint32_t rx;
  while (SSIDataGetNonBlocking(SSI2_BASE, &rx)) {
  }
  SSIIntClear(SSI2_BASE, SSI_RXTO | SSI_RXOR);
  for (int i = 0; i < 5; ++i) {
    SSIDataPut(SSI2_BASE, 0);
  }
  ASSERT_EQ(SSIIntStatus(SSI2_BASE, false), 0u);
  GPIOPinWrite(GPIO_PORTB_BASE, GPIO_PIN_4, GPIO_PIN_4);
  size_t edges = trace.size();
  uint64_t irqs = board.core.entries(INT_SSI2);
  // Re-enable the port 20 us from now, from outside the firmware.
  Picos resume = board.sched.now() + 20 * kUs;
  board.sched.at(resume,
                 [this] { board.ssi2.write(SSI_O_CR1, board.ssi2.read(SSI_O_CR1, 4) | SSI_CR1_SSE, 4); });

  // The last 3 bytes of the image: they fit in the FIFO, so the channel completes at once.
  ledBusy = 1;
  uDMAChannelTransferSet(13 | UDMA_PRI_SELECT, UDMA_MODE_BASIC,
                         (void *)(uintptr_t)(image + WS2812_DMABUF_LEN - 3),
                         (void *)(uintptr_t)(SSI2_BASE + SSI_O_DR), 3);
  uDMAChannelEnable(13);
  ASSERT_TRUE(board.core.run_until([] { return ledBusy == 0; }, kMs));
  // Every entry before the port resumed returned at once: the trace pin stayed high, the
  // completion stayed pending and the strip busy.
  EXPECT_GE(board.sched.now(), resume);
  EXPECT_GT(board.core.entries(INT_SSI2), irqs + 1);
  ASSERT_GE(trace.size(), edges + 1);
  EXPECT_FALSE(trace[edges].first);
  EXPECT_GE(trace[edges].second, resume); // the first change of PB4 came after the port resumed
  EXPECT_EQ(board.udma.completion_status() & kCh13, 0u);
}

// ---- The strip model's checks, with pulses placed by hand on PB7.

struct StripLine : Ws2812 {
  Picos t = 0;
  void SetUp() override {
    Ws2812::SetUp();
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
    GPIOPinTypeSSI(GPIO_PORTB_BASE, GPIO_PIN_7);
    GPIOPadConfigSet(GPIO_PORTB_BASE, GPIO_PIN_7, GPIO_STRENGTH_8MA_SC, GPIO_PIN_TYPE_OD);
    GPIOPinConfigure(GPIO_PB7_SSI2TX);
    t = board.sched.now() + kUs;
  }
  // One pulse: high for `high`, then low for `low` (SSI2's transmit signal, function 2).
  void Pulse(Picos high, Picos low) {
    const vboard::Edge edges[] = {{t, true}, {t + high, false}};
    board.gpiob.drive_alt_edges(7, 2, edges, 2);
    t += high + low;
  }
  void Zeros(int n) {
    for (int i = 0; i < n; ++i) {
      Pulse(300 * kNs, 900 * kNs);
    }
  }
};

TEST_F(StripLine, PulsesJustInsideAndJustOutsideEachPartsLimits) {
  struct Case {
    const char *part;
    Picos high, low;
    bool one;         // how the LED reads it
    const char *what; // the violation, or "" for none
  };
  const Case cases[] = {
      {"ws2812", 200 * kNs, 900 * kNs, false, ""},
      {"ws2812", 199 * kNs, 900 * kNs, false, "T0H 199 ns outside 200 ns..500 ns"},
      {"ws2812", 300 * kNs, 950 * kNs, false, ""},
      {"ws2812", 300 * kNs, 951 * kNs, false, "T0L 951 ns outside 650 ns..950 ns"},
      {"ws2812", 850 * kNs, 450 * kNs, true, ""},
      {"ws2812", 851 * kNs, 450 * kNs, true, "T1H 851 ns outside 550 ns..850 ns"},
      {"ws2812", 600 * kNs, 449 * kNs, true, "T1L 449 ns outside 450 ns..750 ns"},
      {"ws2812", 520 * kNs, 700 * kNs, false, "T0H 520 ns outside 200 ns..500 ns"}, // below the threshold
      {"ws2812", 530 * kNs, 700 * kNs, true, "T1H 530 ns outside 550 ns..850 ns"},  // above it
      {"ws2812b", 650 * kNs, 600 * kNs, true, ""},
      {"ws2812b", 550 * kNs, 1000 * kNs, false, ""},
      {"ws2812b", 650 * kNs, 601 * kNs, true, "T1L 601 ns outside 300 ns..600 ns"},
      {"ws2812b-v5", 381 * kNs, 900 * kNs, false, "T0H 381 ns outside 220 ns..380 ns"},
      {"ws2812b-v5", 1000 * kNs, 1000 * kNs, true, ""},
      {"sk6812", 450 * kNs, 600 * kNs, true, ""},
      {"sk6812", 150 * kNs, 1050 * kNs, false, ""},
      {"sk6812", 150 * kNs, 1051 * kNs, false, "T0L 1051 ns outside 750 ns..1050 ns"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.part << " " << uint64_t(c.high / kNs) << "/"
                                    << uint64_t(c.low / kNs));
    board.strip.set_part(*vboard::Strip::part_from_name(c.part));
    uint64_t n = board.strip.frame_count();
    Pulse(c.high, c.low); // green bit 7 of LED 0
    Zeros(23);
    t += 300 * kUs;
    ASSERT_TRUE(WaitFrames(n + 1));
    const vboard::Frame &f = board.strip.frames().back();
    EXPECT_EQ(f.bits, 24);
    EXPECT_EQ(f.leds[0].g, c.one ? 0x80 : 0x00);
    if (*c.what == 0) {
      EXPECT_EQ(f.violation_count, 0u) << (f.violations.empty() ? "" : f.violations[0].what);
    } else {
      ASSERT_EQ(f.violation_count, 1u);
      EXPECT_EQ(f.violations[0].what, c.what);
      EXPECT_EQ(f.violations[0].led, 0);
      EXPECT_EQ(f.violations[0].bit, 0);
    }
  }
}

TEST_F(StripLine, ResetGapLatchesOnlyWhenLongEnoughForThePart) {
  struct Case {
    const char *part;
    Picos gap; // low time after the last bit of LED 0
    bool latches;
  };
  const Case cases[] = {
      {"ws2812", 49 * kUs, false}, {"ws2812", 50 * kUs, true},       {"sk6812", 79 * kUs, false},
      {"sk6812", 80 * kUs, true},  {"ws2812b-v5", 279 * kUs, false}, {"ws2812b-v5", 280 * kUs, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.part << " " << uint64_t(c.gap / kUs) << " us");
    board.strip.set_part(*vboard::Strip::part_from_name(c.part));
    uint64_t n = board.strip.frame_count();
    Zeros(23);
    Pulse(300 * kNs, c.gap);     // low for `gap` after its falling edge
    Pulse(600 * kNs, 600 * kNs); // LED 1 (or LED 0 again after a latch): first bit a 1
    Zeros(23);
    t += 400 * kUs;
    ASSERT_TRUE(WaitFrames(n + 1));
    board.core.idle(t - board.sched.now());
    const auto &frames = board.strip.frames();
    if (c.latches) {
      ASSERT_EQ(board.strip.frame_count(), n + 2);
      EXPECT_EQ(frames[frames.size() - 2].bits, 24);
      EXPECT_EQ(frames.back().bits, 24);
      EXPECT_EQ(frames.back().leds[0].g, 0x80);
    } else {
      ASSERT_EQ(board.strip.frame_count(), n + 1);
      EXPECT_EQ(frames.back().bits, 48);
      EXPECT_EQ(frames.back().leds[1].g, 0x80);
      EXPECT_EQ(frames.back().leds[0].g, 0x00);
    }
  }
}

TEST_F(StripLine, AnLedThatGetsPartOfItsBitsKeepsItsColour) {
  // LED 0 all ones, LED 1 only 10 bits.
  for (int i = 0; i < 24; ++i) {
    Pulse(600 * kNs, 600 * kNs);
  }
  Zeros(10);
  t += 100 * kUs;
  ASSERT_TRUE(WaitFrames(1));
  const vboard::Frame &f = board.strip.frames().back();
  EXPECT_EQ(f.leds[0], (Rgb{255, 255, 255}));
  EXPECT_EQ(f.leds[1], (Rgb{0, 0, 0}));
  ASSERT_EQ(f.violation_count, 1u);
  EXPECT_EQ(f.violations[0].led, 1);
  EXPECT_EQ(f.violations[0].bit, 10);
}

} // namespace
