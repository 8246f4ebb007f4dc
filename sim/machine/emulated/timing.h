// The processor's cycle costs, in one place: what each kind of instruction takes on the Cortex-M4F,
// what exception entry and return take, and what the chip's flash adds at fast clocks. docs/timing.md
// lists the same figures with what is taken from the processor's and the chip's documentation and
// what is assumed.
#pragma once

#include <cstdint>

namespace vboard::emulated::timing {

// Pipeline refill after a write to the PC (a taken branch, BX, POP or LDR into the PC): the
// processor's range is 1 to 3 cycles, by the target's alignment and width and whether the branch
// was predicted early; taken as 1.
inline constexpr uint32_t kRefill = 1;

// Data processing, moves, compares, shifts, extends, bit-field, saturating and most DSP
// instructions, MUL, the long multiplies and multiply-accumulates, hints, barriers, MSR, MRS, CPS.
inline constexpr uint32_t kAlu = 1;
// MLA and MLS.
inline constexpr uint32_t kMulAccumulate = 2;
// A single load or store (LDR, STR, their byte, halfword and exclusive forms, VLDR, VSTR): 2, or 1
// when it pipelines behind a load single whose result its address does not use.
inline constexpr uint32_t kLoadStore = 2;
inline constexpr uint32_t kPipelined = 1;
// LDRD, STRD: 1 + 2.
inline constexpr uint32_t kDual = 3;
// LDM, STM, PUSH, POP, VLDM, VSTM, VPUSH, VPOP: 1 + one per register (a double register counts 2).
inline constexpr uint32_t kMultipleBase = 1;
// TBB, TBH: 2 + the refill.
inline constexpr uint32_t kTableBranch = 2;
// The floating-point unit: VMLA, VMLS, VNMLA, VNMLS, VFMA, VFMS, VFNMA, VFNMS 3; VDIV and VSQRT 14;
// the rest (VADD, VSUB, VMUL, VNMUL, VABS, VNEG, VCMP, VCVT, VMOV, VMRS, VMSR) 1.
inline constexpr uint32_t kFpMulAccumulate = 3;
inline constexpr uint32_t kFpDivide = 14;

// UDIV and SDIV: 2 to 12 cycles, ending early by the size of the result. Here: 2 plus one cycle
// per 3.2 significant bits of the quotient's magnitude (so a quotient of 0 takes 2 and one of 32
// bits 12). When the quotient cannot be read back after the block that holds the divide (its
// register was overwritten in that block), the middle of the range.
inline constexpr uint32_t kDivideMin = 2;
inline constexpr uint32_t kDivideMax = 12;
inline constexpr uint32_t kDivideUnknown = 7;
constexpr uint32_t divide_cycles(uint32_t quotient_magnitude) {
  uint32_t bits = quotient_magnitude == 0 ? 0 : 32 - uint32_t(__builtin_clz(quotient_magnitude));
  return kDivideMin + (bits * (kDivideMax - kDivideMin) + 31) / 32;
}

// Exceptions: entry (stacking the basic frame and the vector fetch) 12 cycles; return (unstacking)
// 10 (the processor's figure is "about 10"); a tail-chain 6 in place of a return and an entry. An
// exception that becomes pending while another's entry is under way and that preempts it takes
// over the entry (late arrival): its handler starts when the entry ends, for no cycles more.
inline constexpr uint32_t kEntry = 12;
inline constexpr uint32_t kReturn = 10;
inline constexpr uint32_t kTailChain = 6;
// S0-S15 and FPSCR: 17 words, a cycle each, stacked at entry (no lazy stacking), or when the
// handler's first floating-point instruction runs (lazy stacking), and unstacked at the return of
// a frame whose floating-point state was saved.
inline constexpr uint32_t kFpState = 17;

// Flash: without wait states up to 40 MHz. Above that it runs at half the clock behind a prefetch
// buffer of 64-bit lines: sequential code runs without wait states, a taken branch into flash whose
// target lies outside the lines at hand (the branch's own, the one before it, which a short loop
// goes back to, and the one after, which is being fetched) waits one cycle, and so does a
// PC-relative load of a constant. Loads from flash through other addressing are not told apart
// from loads from SRAM. SRAM has no wait states.
inline constexpr uint32_t kFlashFullSpeedHz = 40'000'000;
inline constexpr uint32_t kFlashWait = 1;
constexpr bool flash_waits(uint32_t hz) { return hz > kFlashFullSpeedHz; }
// Whether a branch at `pc` to `target` finds its target in the prefetch buffer.
constexpr bool in_prefetch_buffer(uint32_t pc, uint32_t target) {
  uint32_t line = pc & ~7u;
  return target + 8 >= line && target < line + 16;
}

} // namespace vboard::emulated::timing
