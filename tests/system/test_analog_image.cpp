// The ADC, the analog comparator, the I2C master and the timers as a register-level program on the
// emulated core uses them (tests/target/analog_image.cpp), each result against what the datasheet
// says it must be.
#include <gtest/gtest.h>

#include "chip/adc.h"
#include "machine/board.h"
#include "machine/emulated/emulated_core.h"
#include "support/native_board.h"

namespace {

TEST(AnalogImage, ConversionsComparisonsAndABareI2cBus) {
  NativeBoard board;
  vboard::EmulatedCore core{board};
  board.diag.set_quiet(true);
  board.reset();
  ASSERT_TRUE(board.set_analog("PE3", 1.65));
  ASSERT_TRUE(board.set_analog("C0-", 1.0));
  core.load(LEDLIGHT_BIN_DIR "/test-image-analog.elf");
  ASSERT_TRUE(core.run_until([&] { return core.word("g_ulResult") == 1; }, 50 * vboard::kMs))
      << core.where() << " " << core.fault().value_or("");
  EXPECT_FALSE(core.fault());
  // Half the 3.3 V reference is half the 4096 codes.
  EXPECT_EQ(core.word("g_ulAin0"), 2048u);
  // TEMP = 147.5 - 75 * 3.3 * code / 4096 at 25 degrees: code 2027.
  EXPECT_EQ(core.word("g_ulTemp"), 2027u);
  EXPECT_NEAR(147.5 - 75.0 * 3.3 * core.word("g_ulTemp") / 4096, 25.0, 0.1);
  // Sequencer 1's four entries were full when the second run began: overflow, FIFO full.
  EXPECT_EQ(core.word("g_ulOverflow"), 0x2u);
  EXPECT_NE(core.word("g_ulFullStatus") & 0x1000, 0u);
  // Five timer-triggered conversions, each with its interrupt.
  EXPECT_EQ(core.word("g_ulAdcIrqs"), 5u);
  EXPECT_EQ(core.word("g_ulAdcLast"), 2048u);
  // VIREF 1.5 V above C0- at 1 V: OVAL set; 0.75 V below it: clear.
  EXPECT_EQ(core.word("g_ulCompHigh"), 0x2u);
  EXPECT_EQ(core.word("g_ulCompLow"), 0x0u);
  // Nobody acknowledges the address: ERROR and ADRACK, and the STOP leaves the bus idle.
  EXPECT_EQ(core.word("g_ulI2cStatus"), 0x26u);
  // The wide timer counting up meets its match at 250 once a period.
  EXPECT_EQ(core.word("g_ulMatches"), 3u);
  EXPECT_GE(core.word("g_ulMatchValue"), 250u);
  EXPECT_LT(core.word("g_ulMatchValue"), 400u);
}

} // namespace
