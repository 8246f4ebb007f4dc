// The Thumb decoding behind the emulated core's instruction count and idle fast-forward: what a
// block holds, and which memory a spinning loop reads (a wrong answer there would let
// fast-forward skip over a change the loop would have seen).
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "machine/emulated/thumb.h"

namespace {

using vboard::thumb::Range;
using vboard::thumb::reads_of_pass;
using Decoded = vboard::thumb::Run;
using vboard::thumb::kBackBranch;
using vboard::thumb::kEndsBlock;
using vboard::thumb::kFloat;
using vboard::thumb::kSpins;
using vboard::thumb::kStores;
using vboard::thumb::kSystem;

// Code at 0x100, halfword by halfword, and constant words of flash.
struct Code {
  std::vector<uint16_t> hw;
  std::map<uint32_t, uint32_t> flash;
  uint16_t at(uint32_t a) const { return hw.at((a - 0x100) / 2); }
  uint32_t size() const { return uint32_t(hw.size() * 2); }
  Decoded decode() const {
    return vboard::thumb::decode(0x100, size(), [this](uint32_t a) { return at(a); });
  }
  std::optional<std::vector<Range>> reads(std::array<uint32_t, 15> regs) const {
    return reads_of_pass(
        {{0x100, size()}}, regs, [this](uint32_t a) { return at(a); },
        [this](uint32_t a) -> std::optional<uint32_t> {
          if (a < 0x40000) { // flash
            auto it = flash.find(a);
            return it == flash.end() ? 0 : it->second;
          }
          return std::nullopt;
        });
  }
};

TEST(Thumb, CountsInstructionsAndTellsWhatTheyDo) {
  struct Case {
    const char *what;
    std::vector<uint16_t> hw;
    uint32_t instructions;
    uint8_t flags;
  };
  const Case cases[] = {
      // A branch back to the block's own start makes it a loop of one block.
      {"ldr.w, subs, cmp, ble back", {0xF8DB, 0x2000, 0x1B92, 0x2A00, 0xDDFA}, 4,
       kBackBranch | kSpins | kEndsBlock},
      {"nop, bne back past the start", {0xBF00, 0xD1FC}, 2, kBackBranch | kEndsBlock},
      {"cmp, bne forward", {0x2A00, 0xD101}, 2, kEndsBlock},
      {"b to itself", {0xE7FE}, 1, kBackBranch | kSpins | kEndsBlock},
      {"b.w back", {0xF7FF, 0xBFFE}, 1, kBackBranch | kSpins | kEndsBlock},
      {"str r1, [r0]", {0x6001}, 1, kStores},
      {"strb r1, [r0, r2]", {0x5481}, 1, kStores},
      {"ldrsb r1, [r0, r2]", {0x5681}, 1, 0},
      {"push {r4, lr}", {0xB510}, 1, kStores},
      {"strd r2, r3, [r0]", {0xE9C0, 0x2300}, 1, kStores},
      {"ldrd r2, r3, [r0]", {0xE9D0, 0x2300}, 1, 0},
      {"pop.w {r4, pc}", {0xE8BD, 0x8010}, 1, kEndsBlock},
      {"str.w r1, [r0], #4", {0xF840, 0x1B04}, 1, kStores},
      {"ldr.w r1, [r0], #4", {0xF850, 0x1B04}, 1, 0},
      {"vadd.f32 s0, s0, s1", {0xEE30, 0x0A20}, 1, kFloat | kStores},
      {"cpsie i", {0xB662}, 1, kSystem | kEndsBlock},
      {"msr basepri, r0", {0xF380, 0x8811}, 1, kSystem | kEndsBlock},
      {"svc #0", {0xDF00}, 1, kSystem | kEndsBlock},
      {"wfi", {0xBF30}, 1, kSystem | kEndsBlock},
      // What writes the PC ends a block of its own; a block that ends otherwise was cut short.
      {"bx lr", {0x4770}, 1, kEndsBlock},
      {"cbz r0, forward", {0xB108}, 1, kEndsBlock},
      {"mov pc, r1", {0x468F}, 1, kEndsBlock},
      {"add r0, r1", {0x4408}, 1, 0},
      {"bl", {0xF000, 0xF801}, 1, kEndsBlock},
      {"ldr pc, [sp], #4", {0xF85D, 0xFB04}, 1, kEndsBlock},
      {"ldr.w r0, [r1]", {0xF8D1, 0x0000}, 1, 0},
      {"tbb [pc, r0]", {0xE8DF, 0xF000}, 1, kEndsBlock},
      {"mrs r0, primask", {0xF3EF, 0x8010}, 1, 0},
      {"dsb", {0xF3BF, 0x8F4F}, 1, 0},
      {"isb", {0xF3BF, 0x8F6F}, 1, kEndsBlock},
  };
  for (const auto &c : cases) {
    Decoded r = Code{c.hw, {}}.decode();
    EXPECT_EQ(r.instructions, c.instructions) << c.what;
    EXPECT_EQ(r.flags, c.flags) << c.what;
  }
  // The first floating-point instruction is found behind others.
  Decoded r = Code{{0x2A00, 0xEE30, 0x0A20}, {}}.decode();
  EXPECT_EQ(r.first_float, 0x102u);
}

TEST(Thumb, TellsWhichRegistersABlockMayWrite) {
  // What the idle fast-forward compares a loop's passes on: a register written but left out would
  // let two different passes look the same. The answer errs towards yes; SP is always in it.
  struct Case {
    const char *what;
    std::vector<uint16_t> hw;
    uint16_t written;  // must be in the answer
    uint16_t only_read; // may be left out, and is
  };
  const Case cases[] = {
      {"ldr.w r2, [fp], subs r2, r2, r6, cmp r2, #0, ble", {0xF8DB, 0x2000, 0x1B92, 0x2A00, 0xDDFA}, 1u << 2,
       1u << 6},
      {"ldr r3, [r2, #4], cbz", {0x6853, 0xB100}, 1u << 3, 1u << 2},
      {"ldmia r0!, {r1, r2}", {0xC806}, (1u << 0) | (1u << 1) | (1u << 2), 1u << 3},
      {"ldr.w r1, [r0], #4", {0xF850, 0x1B04}, (1u << 0) | (1u << 1), 1u << 2},
      {"umull r3, r4, r1, r2", {0xFBA1, 0x3402}, (1u << 3) | (1u << 4), 1u << 5},
      {"mov r8, r1", {0x4688}, 1u << 8, 1u << 1},
      {"mrs r0, primask", {0xF3EF, 0x8010}, 1u << 0, 1u << 1},
      {"pop {r4}", {0xBC10}, 1u << 4, 1u << 5},
  };
  for (const auto &c : cases) {
    Decoded r = Code{c.hw, {}}.decode();
    EXPECT_EQ(r.writes & (c.written | 1u << 13), c.written | 1u << 13) << c.what;
    EXPECT_EQ(r.writes & c.only_read, 0u) << c.what;
  }
}

TEST(Thumb, FindsWhatASpinningLoopReads) {
  std::array<uint32_t, 15> regs{};
  // while ((int)(ticker - t) <= 0): ldr.w r2, [fp]; subs r2, r2, r6; cmp r2, #0; ble back
  regs[11] = 0x20000100;
  auto ticker = Code{{0xF8DB, 0x2000, 0x1B92, 0x2A00, 0xDDFA}, {}}.reads(regs);
  ASSERT_TRUE(ticker.has_value());
  EXPECT_EQ(*ticker, (std::vector<Range>{{0x20000100, 4}}));

  // while (ledBusy): ldr r3, [pc, #120] (the variable's address, from flash); ldrb r3, [r3];
  // cmp r3, #0; bne back
  auto busy = Code{{0x4B1E, 0x781B, 0x2B00, 0xD1FB}, {{0x17C, 0x20000204}}}.reads({});
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(*busy, (std::vector<Range>{{0x20000204, 1}}));

  // A load from flash is no read that can change.
  auto constant = Code{{0x4B1E, 0x681B, 0x2B00, 0xD1FB}, {{0x17C, 0x00000400}}}.reads({});
  ASSERT_TRUE(constant.has_value());
  EXPECT_TRUE(constant->empty());
}

TEST(Thumb, GivesUpWhereItCannotFollowTheRegisters) {
  std::array<uint32_t, 15> regs{};
  regs[3] = 0x20000000;
  // adds r3, #4 then ldr r0, [r3]: the base is no longer known.
  EXPECT_FALSE((Code{{0x3304, 0x6818, 0xE7FC}, {}}.reads(regs).has_value()));
  // A call leaves the pass.
  EXPECT_FALSE((Code{{0xF000, 0xF800, 0xE7FC}, {}}.reads(regs).has_value()));
  // A load into a register that later serves as a base: the second address is unknown.
  EXPECT_FALSE((Code{{0x681B, 0x6818, 0xE7FC}, {}}.reads(regs).has_value()));
}

} // namespace
