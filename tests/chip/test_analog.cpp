// The ADCs, the analog comparators and the I2C controllers at register level: sequencer
// priorities, conversion times with averaging, differential and single-ended codes, the always
// trigger, comparator edges and triggers, I2C loopback between a module's master and slave.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "driverlib/hw_memmap.h"
#include "driverlib/sysctl.h"
#include "machine/board.h"
#include "support/native_board.h"

namespace {

using vboard::Adc;
using vboard::kUs;

constexpr uint32_t kActss = 0x000, kRis = 0x004, kOstat = 0x010, kEmux = 0x014, kSspri = 0x020, kPssi = 0x028,
                   kSac = 0x030;
constexpr uint32_t ssmux(int n) { return 0x040 + 0x20 * uint32_t(n); }
constexpr uint32_t ssctl(int n) { return 0x044 + 0x20 * uint32_t(n); }
constexpr uint32_t ssfifo(int n) { return 0x048 + 0x20 * uint32_t(n); }
constexpr uint32_t kEnd = 0x2, kIe = 0x4, kDiff = 0x1;

struct Analog : ::testing::Test {
  NativeBoard board;
  void SetUp() override {
    for (uint32_t p : std::initializer_list<uint32_t>{SYSCTL_PERIPH_ADC0, SYSCTL_PERIPH_ADC1,
                                                      SYSCTL_PERIPH_COMP0, SYSCTL_PERIPH_I2C0}) {
      SysCtlPeripheralEnable(p);
    }
  }
  void set(uint32_t base, uint32_t off, uint32_t v) { HWREG(base + off) = v; }
  uint32_t get(uint32_t base, uint32_t off) { return HWREG(base + off); }
};

TEST_F(Analog, CodesOfPinsPairsAndTheSensor) {
  struct {
    const char *pin;
    double volts;
    uint32_t code;
  } const table[] = {
      {"PE3", 0.0, 0}, {"AIN0", 3.3, 4095}, {"pe3", 5.0, 4095}, {"PE3", -0.2, 0}, {"PE3", 0.825, 1024},
  };
  set(ADC0_BASE, kActss, 1u << 3);
  for (const auto &c : table) {
    ASSERT_TRUE(board.set_analog(c.pin, c.volts));
    set(ADC0_BASE, ssctl(3), kIe | kEnd);
    set(ADC0_BASE, kPssi, 1u << 3);
    board.core.idle(2 * kUs);
    EXPECT_EQ(get(ADC0_BASE, ssfifo(3)), c.code) << c.pin << " " << c.volts;
  }
  // A differential pair: AIN2 (PE1) against AIN3 (PE0); equal voltages are mid-scale.
  board.set_analog("PE1", 2.0);
  board.set_analog("PE0", 1.175);
  set(ADC0_BASE, ssmux(3), 1); // pair 1
  set(ADC0_BASE, ssctl(3), kDiff | kIe | kEnd);
  set(ADC0_BASE, kPssi, 1u << 3);
  board.core.idle(2 * kUs);
  EXPECT_EQ(get(ADC0_BASE, ssfifo(3)), 2048u + 512u);
  // The sensor follows the chip's temperature.
  board.set_analog("TEMP", 85.0);
  set(ADC0_BASE, ssctl(3), 0x8 | kIe | kEnd);
  set(ADC0_BASE, kPssi, 1u << 3);
  board.core.idle(2 * kUs);
  EXPECT_EQ(get(ADC0_BASE, ssfifo(3)), Adc::temperature_code(85.0));
  EXPECT_EQ(Adc::temperature_code(85.0), 1034u);
  // An empty FIFO read is an underflow.
  EXPECT_EQ(get(ADC0_BASE, ssfifo(3)), 0u);
  EXPECT_EQ(get(ADC0_BASE, 0x018), 1u << 3);
  // A name with no analog function.
  EXPECT_FALSE(board.set_analog("PF4", 1.0));
}

TEST_F(Analog, SequencersRunInPriorityOrderEachStepASampleTime) {
  // Sequencers 0 (two steps) and 2 (one step), both triggered at once; sequencer 2 first by
  // priority. Each step takes 1 us at 1 Msps, 4 us with averaging by 4.
  set(ADC0_BASE, kSspri, (2u << 0) | (1u << 4) | (0u << 8) | (3u << 12));
  set(ADC0_BASE, ssctl(0), (kIe | kEnd) << 4);
  set(ADC0_BASE, ssctl(2), kIe | kEnd);
  set(ADC0_BASE, kActss, 0x5);
  set(ADC0_BASE, kSac, 2);
  set(ADC0_BASE, kPssi, 0x5);
  EXPECT_NE(get(ADC0_BASE, kActss) & 0x10000, 0u); // BUSY
  board.core.idle(3 * kUs);
  EXPECT_EQ(get(ADC0_BASE, kRis), 0u);
  board.core.idle(2 * kUs);
  EXPECT_EQ(get(ADC0_BASE, kRis), 0x4u); // sequencer 2 done after 4 us
  board.core.idle(6 * kUs);
  EXPECT_EQ(get(ADC0_BASE, kRis), 0x4u); // sequencer 0 has two steps of 4 us to go
  board.core.idle(2 * kUs);
  EXPECT_EQ(get(ADC0_BASE, kRis), 0x5u);
  EXPECT_EQ(get(ADC0_BASE, kActss) & 0x10000, 0u);
  EXPECT_EQ(get(ADC0_BASE, 0x04C) & 0x100, 0u); // SS0's FIFO holds its two samples
}

TEST_F(Analog, DigitalComparatorBandsAndModes) {
  // COMP0 1000, COMP1 3000; samples low (0.5 V: 620), mid (1.65 V: 2048), high (3.0 V: 3723).
  enum Level { L, M, H };
  const double volts[] = {0.5, 1.65, 3.0};
  struct Case {
    unsigned mode, band;
    std::vector<Level> samples;
    std::vector<int> fires;
  } const cases[] = {
      {0, 0, {L, L, M, L}, {1, 1, 0, 1}},       // always, low band
      {1, 0, {L, L, M, L}, {1, 0, 0, 1}},       // once: again only after leaving the band
      {2, 0, {L, M, M, H, M}, {1, 1, 1, 0, 0}}, // hysteresis-always: until COMP1 is reached
      {3, 0, {L, M, L, H, L}, {1, 0, 0, 0, 1}}, // hysteresis-once
      {0, 1, {L, M, H, M}, {0, 1, 0, 1}},       // always, mid band
      {0, 2, {H, M}, {1, 0}},                   // always, high band
      {2, 2, {H, M, L, M}, {1, 1, 0, 0}},       // hysteresis-always, high band: until below COMP0
  };
  constexpr uint32_t kDcisc = 0x034, kDcric = 0xD00, kDcctl0 = 0xE00, kDccmp0 = 0xE40, kIm = 0x008;
  set(ADC0_BASE, 0x050 + 0x60, 1); // SSOP3: step 0 to a digital comparator
  set(ADC0_BASE, 0x054 + 0x60, 0); // SSDC3: comparator 0
  set(ADC0_BASE, ssctl(3), kIe | kEnd);
  set(ADC0_BASE, kDccmp0, 1000 | (3000u << 16));
  set(ADC0_BASE, kIm, 1u << 19); // DCONSS3: the comparators' interrupt on sequencer 3's line
  set(ADC0_BASE, kActss, 1u << 3);
  for (const Case &c : cases) {
    set(ADC0_BASE, kDcctl0, 0x10 | (c.band << 2) | c.mode);
    set(ADC0_BASE, kDcric, 1); // the comparator's state afresh
    std::vector<int> fires;
    for (Level l : c.samples) {
      board.set_analog("PE3", volts[l]);
      set(ADC0_BASE, kPssi, 1u << 3);
      board.core.idle(2 * kUs);
      bool fired = get(ADC0_BASE, kDcisc) & 1;
      EXPECT_EQ(board.adc0.irq[3].level(), fired);
      EXPECT_EQ((get(ADC0_BASE, kRis) >> 16) & 1, fired ? 1u : 0u);
      fires.push_back(fired ? 1 : 0);
      set(ADC0_BASE, kDcisc, 1);
    }
    EXPECT_EQ(fires, c.fires) << "mode " << c.mode << " band " << c.band;
  }
  // The samples went to the comparator, none to the FIFO.
  EXPECT_NE(get(ADC0_BASE, 0x04C + 0x60) & 0x100, 0u);
}

TEST_F(Analog, AlwaysTriggerFillsTheFifoThenOverflows) {
  set(ADC1_BASE, ssctl(3), kEnd);
  set(ADC1_BASE, kEmux, 0xFu << 12);
  set(ADC1_BASE, kActss, 1u << 3);
  board.core.idle(5 * kUs);
  EXPECT_EQ(get(ADC1_BASE, kOstat), 1u << 3); // one entry, converted again and again
  set(ADC1_BASE, kOstat, 1u << 3);
  (void)get(ADC1_BASE, ssfifo(3));
  board.core.idle(5 * kUs);
  EXPECT_EQ(get(ADC1_BASE, kOstat), 1u << 3);
  // It goes on for as long as it runs, without an event every microsecond for nobody.
  uint64_t before = board.sched.events_run();
  board.core.idle(1000 * kUs);
  EXPECT_LT(board.sched.events_run() - before, 10u);
}

TEST_F(Analog, ComparatorEdgesInterruptAndTriggerTheAdc) {
  constexpr uint32_t kAcris = 0x004, kAcinten = 0x008, kAcstat0 = 0x020, kAcctl0 = 0x024, kAcctl1 = 0x044,
                     kAcstat1 = 0x040;
  // Comparator 0 on its pins, interrupt on rising edges, ADC trigger on falling edges.
  set(COMP_BASE, kAcctl0, (2u << 2) | (1u << 5) | 0x800);
  set(COMP_BASE, kAcinten, 1);
  set(ADC0_BASE, ssctl(3), kIe | kEnd);
  set(ADC0_BASE, kEmux, 0x1u << 12);
  set(ADC0_BASE, kActss, 1u << 3);
  board.set_analog("C0-", 1.0);
  board.set_analog("C0+", 1.2);
  EXPECT_EQ(get(COMP_BASE, kAcstat0), 0x2u);
  // (Comparator 1, as after reset, senses a low output level: its raw status is set too.)
  EXPECT_EQ(get(COMP_BASE, kAcris), 0x3u);
  EXPECT_TRUE(board.comp.irq[0].level());
  set(COMP_BASE, 0x000, 1); // clear
  EXPECT_FALSE(board.comp.irq[0].level());
  board.core.idle(2 * kUs);
  EXPECT_EQ(get(ADC0_BASE, kRis), 0u); // a rising edge does not trigger
  board.set_analog("C0+", 0.8);
  EXPECT_EQ(get(COMP_BASE, kAcris) & 0x1, 0u); // a falling edge does not interrupt
  board.core.idle(2 * kUs);
  EXPECT_EQ(get(ADC0_BASE, kRis), 1u << 3);
  // Inverted, comparator 1 on C0+ against its C1- pin; its output reaches PF1 as C1o.
  set(COMP_BASE, kAcctl1, (1u << 9) | 0x2);
  board.set_analog("C1-", 0.5);
  EXPECT_EQ(get(COMP_BASE, kAcstat1), 0x0u); // 0.8 V > 0.5 V, inverted
  EXPECT_FALSE(board.comp.out[1].level());
  board.set_analog("C1-", 1.0);
  EXPECT_TRUE(board.comp.out[1].level());
}

TEST_F(Analog, I2cLoopbackBetweenTheModulesMasterAndSlave) {
  constexpr uint32_t kMsa = 0x000, kMcs = 0x004, kMdr = 0x008, kMcr = 0x020, kSoar = 0x800, kScsr = 0x804,
                     kSdr = 0x808;
  set(I2C0_MASTER_BASE, kMcr, 0x10 | 0x20 | 0x1); // master, slave, loopback
  set(I2C0_MASTER_BASE, kSoar, 0x3C);
  set(I2C0_MASTER_BASE, kScsr, 1);
  // Master transmit: the slave sees the byte and holds the clock until it reads it.
  set(I2C0_MASTER_BASE, kMsa, 0x3C << 1);
  set(I2C0_MASTER_BASE, kMdr, 0xA5);
  set(I2C0_MASTER_BASE, kMcs, 0x7);
  board.core.idle(board.i2c0.byte_time() * 2 + 1 * kUs);
  EXPECT_EQ(get(I2C0_MASTER_BASE, kMcs) & 0x1, 1u); // stretched
  EXPECT_EQ(get(I2C0_MASTER_BASE, kScsr), 0x5u);    // RREQ, first byte
  EXPECT_EQ(get(I2C0_MASTER_BASE, kSdr), 0xA5u);
  EXPECT_EQ(get(I2C0_MASTER_BASE, kMcs), 0x20u); // done, no error, idle
  // Master receive: the slave is asked for a byte.
  set(I2C0_MASTER_BASE, kMsa, (0x3C << 1) | 1);
  set(I2C0_MASTER_BASE, kMcs, 0x7);
  board.core.idle(board.i2c0.byte_time() * 2 + 1 * kUs);
  EXPECT_EQ(get(I2C0_MASTER_BASE, kScsr) & 0x2, 0x2u); // TREQ
  set(I2C0_MASTER_BASE, kSdr, 0x5A);
  EXPECT_EQ(get(I2C0_MASTER_BASE, kMdr), 0x5Au);
  // Another address: nobody answers, and without STOP the master keeps the bus.
  set(I2C0_MASTER_BASE, kMsa, 0x3D << 1);
  set(I2C0_MASTER_BASE, kMcs, 0x3);
  board.core.idle(board.i2c0.byte_time() + 1 * kUs);
  EXPECT_EQ(get(I2C0_MASTER_BASE, kMcs), 0x46u); // ERROR, ADRACK, BUSBSY
  set(I2C0_MASTER_BASE, kMcs, 0x4);              // STOP alone
  board.core.idle(board.i2c0.byte_time());
  EXPECT_EQ(get(I2C0_MASTER_BASE, kMcs) & 0x60, 0x20u);
  // 100 kbit/s at 16 MHz (TPR 7): nine bits take 90 us.
  set(I2C0_MASTER_BASE, 0x00C, 7);
  EXPECT_EQ(board.i2c0.byte_time(), 90 * kUs);
}

} // namespace
