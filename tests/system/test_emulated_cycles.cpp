// The emulated core's cycle counts against the processor's, on the sequences of
// tests/target/cycles_image.cpp: the cycles from each sequence's start label to its end label.
#include <gtest/gtest.h>

#include <string>

#include "machine/board.h"
#include "machine/emulated/emulated_core.h"
#include "support/native_board.h"

namespace {

using vboard::EmulatedCore;
using Kind = EmulatedCore::DebugStop::Kind;

struct Sequence {
  const char *name;
  uint64_t cycles;
  uint64_t cycles_80mhz = 0; // where the flash's wait states change it (else 0)
};

// In the order the image runs them.
constexpr Sequence kSequences[] = {
    {"branch_taken", 4},       // MOVS, CMP, B<cond> taken: 1 + 1 + (1 + refill)
    {"branch_not_taken", 5},   // MOVS, CMP, B<cond> not taken, NOP, NOP
    {"load_pipelined", 3},     // LDR, LDR pipelined behind it
    {"load_use", 4},           // LDR, LDR from the address just loaded: no pipelining
    {"load_then_alu", 3},      // LDR, ADDS of the loaded value
    {"store", 3},              // STR, NOP
    {"ldm_1", 2},              // 1 + 1 register
    {"ldm_8", 9},              // 1 + 8 registers
    {"push_pop_4", 10},        // (1 + 4) twice
    {"mul", 1},                //
    {"mla_umull", 3},          // MLA 2, UMULL 1
    {"udiv_zero_quotient", 4}, // the shortest divide, 2, and a taken B
    {"udiv_full_quotient", 14}, // the longest, 12, and a taken B
    {"sdiv_negative", 7},      // -1000 / 3: a 9-bit quotient, 5, and a taken B
    {"udiv_by_zero", 4},       // quotient 0
    // 100 passes of UDIV of 0xFFFFFFFF by 100 down to 1 (quotients of 26 to 32 bits), B, SUBS, BNE.
    {"udiv_loop", 1614},
    {"vdiv", 14},              //
    {"vsqrt", 14},             //
    {"vmla", 3},               //
    {"vldm_4", 5},             // 1 + 4 registers
    {"vadd_vmul", 2},          //
    {"far_branch", 2, 3},      // B.W (1 + refill); at 80 MHz its target misses the prefetch buffer
    {"literal_load", 2, 3},    // LDR of a constant; at 80 MHz from flash with a wait state
    {"delay_100", 400},        // MOVS, then 100 passes of NOP, SUBS, BNE: 4 cycles a pass, the last not taken
    {"entry", 16},             // STR, ISB (1 + refill), the entry 12
    {"tail_chain", 7},         // BX LR, the tail-chain 6
    {"return", 12},            // BX LR, the return 10, NOP
    {"fp_entry", 16},          // as the entry: the floating-point state is stacked lazily
    {"lazy_save", 18},         // VADD and the deferred save of S0-S15 and FPSCR, 17
    {"fp_return", 29},         // BX LR, the return 10 with the floating-point state's 17, NOP
};

struct CyclesImage : ::testing::Test {
  NativeBoard board;
  EmulatedCore core{board};

  void SetUp() override {
    board.diag.set_quiet(true);
    board.reset();
    core.load(LEDLIGHT_BIN_DIR "/test-image-cycles.elf");
  }
  // Runs to the label, returns the cycle count there.
  uint64_t run_to_label(const std::string &label) {
    uint32_t addr = core.image().address_of(label) & ~1u;
    if (core.reg(vboard::emulated::Reg::kPc) == addr) {
      return core.cycles(); // one sequence's end is the next one's start
    }
    core.add_breakpoint(addr);
    core.run(vboard::kSecond);
    core.remove_breakpoint(addr);
    EXPECT_EQ(core.debug_stop().kind, Kind::kBreakpoint) << label;
    EXPECT_EQ(core.reg(vboard::emulated::Reg::kPc), addr) << label;
    return core.cycles();
  }
};

TEST_F(CyclesImage, SequencesTakeTheProcessorsCycles) {
  for (uint32_t hz : {16'000'000u, 80'000'000u}) {
    SCOPED_TRACE(hz);
    SetUp();
    board.sched.set_cpu_hz(hz);
    for (const Sequence &s : kSequences) {
      SCOPED_TRACE(s.name);
      std::string start = std::string("cyc_") + s.name;
      uint64_t at_start = run_to_label(start);
      uint64_t at_end = run_to_label(start + "_end");
      EXPECT_EQ(at_end - at_start, hz > 40'000'000 && s.cycles_80mhz ? s.cycles_80mhz : s.cycles);
    }
    core.run(vboard::kSecond / 1000);
    EXPECT_EQ(core.word("g_ulDone"), 1u);
    EXPECT_FALSE(core.fault());
  }
}

TEST_F(CyclesImage, TimeIsTheCyclesAtTheClock) {
  // The whole run without breakpoints: virtual time follows the cycles at the clock, and the
  // instructions are fewer than the cycles.
  core.run(vboard::kSecond / 1000);
  ASSERT_EQ(core.word("g_ulDone"), 1u);
  double cycles_in_time = double(board.sched.now()) * board.sched.cpu_hz() / double(vboard::kSecond);
  EXPECT_NEAR(double(core.cycles()), cycles_in_time, 40);
  EXPECT_LT(core.instructions() + 300, core.cycles());
}

TEST_F(CyclesImage, TheCountIsTheSameWhicheverWayTheBlockHookGoes) {
  // Halting at every sequence sends each block start through the block hook's closer look; a run
  // straight through, with and without fast-forward, takes its quick path wherever it can. A
  // divide's cycles by its quotient are charged either way.
  auto cycles_at_end = [this](bool halts, bool fast_forward) {
    SetUp(); // a load resets the processor, not its count
    uint64_t start = core.cycles();
    core.set_fast_forward(fast_forward);
    if (halts) {
      for (const Sequence &s : kSequences) {
        run_to_label(std::string("cyc_") + s.name);
      }
    }
    return run_to_label("cyc_fp_return_end") - start;
  };
  uint64_t halting = cycles_at_end(true, true);
  EXPECT_EQ(cycles_at_end(false, true), halting);
  EXPECT_EQ(cycles_at_end(false, false), halting);
}

TEST_F(CyclesImage, AnInterruptArrivingDuringAnEntryTakesItOver) {
  // Interrupt 0 is entered at the cycle after the ISB; interrupt 3, of a higher priority, becomes
  // pending 6 cycles into that entry. Its handler starts when the entry ends, and interrupt 0,
  // still pending, follows by a tail-chain when it returns.
  constexpr int kIrq0 = 16, kIrq3 = 19;
  board.nvic.set_priority_byte(kIrq0, 0x40);
  board.nvic.set_priority_byte(kIrq3, 0x20);
  uint64_t at_store = run_to_label("cyc_entry");
  board.sched.after(board.sched.cycles(2 + 2 + 6), [this] { board.nvic.set_pending(19); });
  EXPECT_EQ(run_to_label("Irq3") - at_store, 2u + 2 + 12);
  EXPECT_EQ(core.ipsr(), uint32_t(kIrq3));
  EXPECT_TRUE(board.nvic.pending(kIrq0));
  EXPECT_FALSE(board.nvic.active(kIrq0)) << "interrupt 0 did not begin";
  uint64_t at_irq3 = run_to_label("cyc_entry_end");
  EXPECT_EQ(at_irq3 - at_store, 2u + 2 + 12 + 1 + 6) << "BX LR and the tail-chain";
  EXPECT_EQ(core.ipsr(), uint32_t(kIrq0));
  EXPECT_EQ(core.entries(kIrq0), 1u);
  EXPECT_EQ(core.entries(kIrq3), 1u);
}

} // namespace
