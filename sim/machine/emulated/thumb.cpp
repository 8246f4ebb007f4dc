#include "machine/emulated/thumb.h"

#include <utility>

#include "machine/emulated/timing.h"

namespace vboard::thumb {

namespace timing = emulated::timing;

namespace {

constexpr int32_t sign_extend(uint32_t v, int bits) {
  uint32_t m = 1u << (bits - 1);
  return int32_t((v ^ m) - m);
}

uint8_t classify16(uint16_t hw) {
  if ((hw & 0xF000) == 0x5000) {
    return ((hw >> 9) & 7) <= 2 ? kStores : 0; // STR, STRH, STRB (register); the rest load
  }
  switch (hw & 0xF800) {
  case 0x6000: // STR (immediate)
  case 0x7000: // STRB (immediate)
  case 0x8000: // STRH (immediate)
  case 0x9000: // STR (SP-relative)
  case 0xC000: // STMIA
    return kStores;
  }
  if ((hw & 0xFE00) == 0xB400) {
    return kStores; // PUSH
  }
  if ((hw & 0xFFE8) == 0xB660) {
    return kSystem; // CPSIE / CPSID
  }
  switch (hw & 0xFF00) {
  case 0xBE00: // BKPT
  case 0xDE00: // UDF
  case 0xDF00: // SVC
    return kSystem;
  }
  if (hw == 0xBF20 || hw == 0xBF30) {
    return kSystem; // WFE, WFI
  }
  return 0;
}

uint8_t classify32(uint16_t h1, uint16_t h2) {
  if ((h1 & 0xFE00) == 0xE800) {
    // Load/store multiple, dual, exclusive and table branch: bit 4 (L) clear means a store.
    return (h1 & 0x10) ? 0 : kStores;
  }
  if ((h1 & 0xFF10) == 0xF800) {
    return kStores; // STRB, STRH, STR, all addressing forms
  }
  if ((h1 & 0xEC00) == 0xEC00) {
    // Coprocessor space; CP10 and CP11 are the floating-point unit. Any other coprocessor traps.
    return (h2 & 0x0E00) == 0x0A00 ? uint8_t(kFloat | kStores) : uint8_t(kSystem);
  }
  if ((h1 & 0xFFE0) == 0xF380 && (h2 & 0xD000) == 0x8000) {
    return kSystem; // MSR
  }
  if ((h1 & 0xFFF0) == 0xF7F0 && (h2 & 0xF000) == 0xA000) {
    return kSystem; // UDF.W
  }
  return 0;
}

// Target of a branch at `pc`, if the instruction is B or B<cond>.
bool branch_target(uint32_t pc, uint16_t h1, uint16_t h2, bool wide, uint32_t &target) {
  if (!wide) {
    if ((h1 & 0xF000) == 0xD000 && (h1 & 0x0E00) != 0x0E00) {
      target = pc + 4 + uint32_t(sign_extend(h1 & 0xFF, 8) * 2);
      return true;
    }
    if ((h1 & 0xF800) == 0xE000) {
      target = pc + 4 + uint32_t(sign_extend(h1 & 0x7FF, 11) * 2);
      return true;
    }
    return false;
  }
  if ((h1 & 0xF800) != 0xF000) {
    return false;
  }
  uint32_t s = (h1 >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1, imm11 = h2 & 0x7FF;
  if ((h2 & 0xD000) == 0x8000 && ((h1 >> 7) & 7) != 7) { // B<cond>.W
    uint32_t imm6 = h1 & 0x3F;
    uint32_t off = (s << 20) | (j2 << 19) | (j1 << 18) | (imm6 << 12) | (imm11 << 1);
    target = pc + 4 + uint32_t(sign_extend(off, 21));
    return true;
  }
  if ((h2 & 0xD000) == 0x9000) { // B.W
    uint32_t i1 = 1 ^ (j1 ^ s), i2 = 1 ^ (j2 ^ s), imm10 = h1 & 0x3FF;
    uint32_t off = (s << 24) | (i1 << 23) | (i2 << 22) | (imm10 << 12) | (imm11 << 1);
    target = pc + 4 + uint32_t(sign_extend(off, 25));
    return true;
  }
  return false;
}

// Target of a BL at `pc`.
bool bl_target(uint32_t pc, uint16_t h1, uint16_t h2, bool wide, uint32_t &target) {
  if (!wide || (h1 & 0xF800) != 0xF000 || (h2 & 0xD000) != 0xD000) {
    return false;
  }
  uint32_t s = (h1 >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
  uint32_t i1 = 1 ^ (j1 ^ s), i2 = 1 ^ (j2 ^ s);
  uint32_t off = (s << 24) | (i1 << 23) | (i2 << 22) | ((h1 & 0x3FFu) << 12) | ((h2 & 0x7FFu) << 1);
  target = pc + 4 + uint32_t(sign_extend(off, 25));
  return true;
}

// Target of a CBZ or CBNZ at `pc`.
bool cb_target(uint32_t pc, uint16_t h1, bool wide, uint32_t &target) {
  if (wide || (h1 & 0xF500) != 0xB100) {
    return false;
  }
  target = pc + 4 + ((((h1 >> 9) & 1u) << 6) | (((h1 >> 3) & 0x1Fu) << 1));
  return true;
}

// The end of flash, for telling a branch target in flash.
constexpr uint32_t kFlashLimit = 0x00040000;

} // namespace

bool writes_pc(uint16_t h1, uint16_t h2) {
  if (!is_wide(h1)) {
    return (h1 & 0xF000) == 0xD000 ||                        // B<cond> (and UDF, SVC)
           (h1 & 0xF800) == 0xE000 ||                        // B
           (h1 & 0xF500) == 0xB100 ||                        // CBZ, CBNZ
           (h1 & 0xFF00) == 0x4700 ||                        // BX, BLX
           (h1 & 0xFF00) == 0xBD00 ||                        // POP with the PC
           ((h1 & 0xFD00) == 0x4400 && (h1 & 0x87) == 0x87); // ADD or MOV into the PC
  }
  if ((h1 & 0xF800) == 0xF000 && (h2 & 0x8000) != 0) {
    // Branches and miscellaneous control; of the latter MRS and the barriers other than ISB go on.
    bool branch = (h2 & 0x5000) != 0 || ((h1 >> 7) & 7) != 7;
    bool isb = h1 == 0xF3BF && (h2 & 0xFFF0) == 0x8F60;
    return branch || isb;
  }
  if ((h1 & 0xFE50) == 0xE810 && (h2 & 0x8000) != 0) {
    return true; // LDM, LDMDB, POP.W with the PC
  }
  if (((h1 & 0xFFF0) == 0xF850 || (h1 & 0xFFF0) == 0xF8D0) && (h2 >> 12) == 0xF) {
    return true; // LDR into the PC: register, immediate, literal
  }
  return (h1 & 0xFFF0) == 0xE8D0 && (h2 & 0xFFE0) == 0xF000; // TBB, TBH
}

namespace {

// What one instruction costs, as far as it is known from its encoding.
struct Cost {
  enum Kind : uint8_t { kOther, kLoad, kStore, kDivide } kind = kOther;
  uint32_t cycles = timing::kAlu; // a single load or store: when it does not pipeline
  bool literal = false;           // a PC-relative load (of a constant, in flash when the code is)
  uint8_t rt = kNoReg, rn = kNoReg, rm = kNoReg; // a load's result and address registers
  uint8_t rd = kNoReg;                           // a divide's quotient
};

Cost multiple(uint32_t registers) { return {Cost::kOther, timing::kMultipleBase + registers}; }

Cost single(Cost::Kind kind, unsigned rt, unsigned rn, unsigned rm = kNoReg) {
  Cost c{kind, timing::kLoadStore};
  c.rt = uint8_t(rt);
  c.rn = uint8_t(rn);
  c.rm = uint8_t(rm);
  c.literal = rn == 15;
  return c;
}

Cost cost16(uint16_t hw) {
  unsigned low = hw & 7, mid = (hw >> 3) & 7;
  if ((hw & 0xF800) == 0x4800) {
    return single(Cost::kLoad, (hw >> 8) & 7, 15); // LDR (literal)
  }
  if ((hw & 0xF000) == 0x5000) { // register offset
    return single(((hw >> 9) & 7) <= 2 ? Cost::kStore : Cost::kLoad, low, mid, (hw >> 6) & 7);
  }
  if ((hw & 0xE000) == 0x6000 || (hw & 0xF000) == 0x8000) { // immediate offset
    return single((hw & 0x0800) ? Cost::kLoad : Cost::kStore, low, mid);
  }
  if ((hw & 0xF000) == 0x9000) { // SP-relative
    return single((hw & 0x0800) ? Cost::kLoad : Cost::kStore, (hw >> 8) & 7, 13);
  }
  if ((hw & 0xF000) == 0xC000) { // STMIA, LDMIA
    return multiple(uint32_t(__builtin_popcount(hw & 0xFFu)));
  }
  if ((hw & 0xF600) == 0xB400) { // PUSH (with LR), POP (with PC)
    return multiple(uint32_t(__builtin_popcount(hw & 0x1FFu)));
  }
  return {};
}

Cost cost32(uint16_t h1, uint16_t h2) {
  unsigned rn = h1 & 0xF, rt = h2 >> 12, rd = (h2 >> 8) & 0xF;
  if ((h1 & 0xFE40) == 0xE800) { // LDM, STM (IA, DB)
    return multiple(uint32_t(__builtin_popcount(h2)));
  }
  if ((h1 & 0xFE40) == 0xE840) { // dual, exclusive, table branch
    unsigned op = h1 & 0xFFF0;
    if (op == 0xE840 || op == 0xE850 || op == 0xE8C0 || (op == 0xE8D0 && (h2 & 0xFFE0) != 0xF000)) {
      return single((h1 & 0x10) ? Cost::kLoad : Cost::kStore, rt, rn); // exclusives
    }
    if (op == 0xE8D0) {
      return {Cost::kOther, timing::kTableBranch}; // TBB, TBH
    }
    return {Cost::kOther, timing::kDual}; // LDRD, STRD
  }
  if ((h1 & 0xFE00) == 0xF800) { // load and store single, all widths and addressing forms
    bool reg_offset = (h1 & 0x0080) == 0 && rn != 15 && (h2 & 0x0FC0) == 0;
    return single((h1 & 0x10) ? Cost::kLoad : Cost::kStore, rt, rn, reg_offset ? (h2 & 0xF) : kNoReg);
  }
  if ((h1 & 0xFFF0) == 0xFB00) { // MUL, MLA, MLS (the DSP multiplies take one cycle)
    bool accumulates = (h2 & 0xF0) == 0x10 || ((h2 & 0xF0) == 0 && rt != 15);
    return {Cost::kOther, accumulates ? timing::kMulAccumulate : timing::kAlu};
  }
  if (((h1 & 0xFFF0) == 0xFB90 || (h1 & 0xFFF0) == 0xFBB0) && (h2 & 0xF0) == 0xF0) {
    Cost c{Cost::kDivide, timing::kDivideMin}; // SDIV, UDIV
    c.rd = uint8_t(rd | ((h1 & 0xFFF0) == 0xFB90 ? kSignedQuotient : 0));
    return c;
  }
  if ((h1 & 0xEE00) == 0xEC00 && (h2 & 0x0E00) == 0x0A00) { // floating-point loads, stores, moves
    if ((h1 & 0xFFE0) == 0xEC40) {
      return {Cost::kOther, 2}; // VMOV between two core registers and two singles or a double
    }
    if ((h1 & 0xFF20) == 0xED00) {
      return {Cost::kOther, timing::kLoadStore}; // VLDR, VSTR
    }
    return multiple(h2 & 0xFFu); // VLDM, VSTM, VPUSH, VPOP: the count is in words
  }
  if ((h1 & 0xEF00) == 0xEE00 && (h2 & 0x0E00) == 0x0A00 && (h2 & 0x10) == 0) { // FP data processing
    switch (h1 & 0xB0) {
    case 0x00: // VMLA, VMLS
    case 0x10: // VNMLA, VNMLS
    case 0x90: // VFNMA, VFNMS
    case 0xA0: // VFMA, VFMS
      return {Cost::kOther, timing::kFpMulAccumulate};
    case 0x80:
      return {Cost::kOther, timing::kFpDivide}; // VDIV
    case 0xB0:
      if ((h1 & 0xF) == 1 && (h2 & 0xC0) == 0xC0) {
        return {Cost::kOther, timing::kFpDivide}; // VSQRT
      }
      break;
    }
  }
  if (h1 == 0xF3BF && (h2 & 0xFFF0) == 0x8F60) {
    return {Cost::kOther, timing::kAlu + timing::kRefill}; // ISB refills the pipeline
  }
  return {};
}

// Whether an instruction may write register r (erring towards yes).
bool may_write(uint16_t h1, uint16_t h2, bool wide, unsigned r) {
  if (!wide) {
    if ((h1 & 0xF000) == 0xC000 || (h1 & 0xFE00) == 0xBC00) {
      return r < 8 && ((h1 >> r) & 1); // LDMIA, POP
    }
    if ((h1 & 0xFC00) == 0x4400) {
      return ((h1 & 7) | ((h1 >> 4) & 8)) == r; // high-register forms
    }
    return r < 8 && ((h1 & 7) == r || ((h1 >> 8) & 7) == r);
  }
  if ((h1 & 0xFE00) == 0xE800) {
    return ((h2 >> r) & 1) || (h1 & 0xF) == r || (h2 >> 12) == r || ((h2 >> 8) & 0xF) == r;
  }
  if ((h1 & 0xF800) == 0xF000 && (h2 & 0xD000) == 0xD000) {
    return r == 14; // BL
  }
  return ((h2 >> 8) & 0xF) == r || (h2 >> 12) == r || (h1 & 0xF) == r;
}

} // namespace

Run decode(uint32_t addr, uint32_t size, const std::function<uint16_t(uint32_t)> &halfword, bool flash) {
  Run r;
  uint32_t end = addr + size;
  uint32_t pc = addr;
  uint8_t loaded = kNoReg; // the previous instruction was a single load (of this register)
  bool after_load = false;
  while (pc < end) {
    uint16_t h1 = halfword(pc);
    bool wide = is_wide(h1);
    uint16_t h2 = wide ? halfword(pc + 2) : 0;
    uint8_t f = wide ? classify32(h1, h2) : classify16(h1);
    if ((f & kFloat) && !(r.flags & kFloat)) {
      r.first_float = pc;
    }
    r.flags |= f;
    ++r.instructions;
    for (unsigned n = 0; n < 15; ++n) {
      if (may_write(h1, h2, wide, n)) {
        r.writes = uint16_t(r.writes | (1u << n));
      }
    }
    if (!wide && (h1 & 0xF000) == 0xC000) {
      r.writes = uint16_t(r.writes | (1u << ((h1 >> 8) & 7))); // LDMIA, STMIA: their base's write-back
    }

    Cost c = wide ? cost32(h1, h2) : cost16(h1);
    uint32_t cycles = c.cycles;
    if ((c.kind == Cost::kLoad || c.kind == Cost::kStore) && after_load && c.rn != loaded && c.rm != loaded) {
      cycles = timing::kPipelined; // its address phase overlaps the load before
    }
    after_load = c.kind == Cost::kLoad && c.rt != 15;
    loaded = c.rt;
    r.cycles[0] += cycles;
    r.cycles[1] += cycles + (c.literal && flash ? timing::kFlashWait : 0);
    if (c.kind == Cost::kDivide) {
      r.flags |= kDivide;
      if (r.quotient != kNoReg) {
        r.cycles[0] += timing::kDivideUnknown - timing::kDivideMin; // an earlier divide of the run
        r.cycles[1] += timing::kDivideUnknown - timing::kDivideMin;
      }
      r.quotient = c.rd;
    } else if (r.quotient != kNoReg && may_write(h1, h2, wide, r.quotient & 0xFu)) {
      r.cycles[0] += timing::kDivideUnknown - timing::kDivideMin;
      r.cycles[1] += timing::kDivideUnknown - timing::kDivideMin;
      r.quotient = kNoReg;
    }

    uint32_t next = pc + (wide ? 4 : 2);
    if (next >= end) {
      uint32_t target = 0;
      if (branch_target(pc, h1, h2, wide, target) && target <= pc) {
        r.flags |= kBackBranch;
        if (target == addr) {
          r.flags |= kSpins;
        }
      }
      bool direct = branch_target(pc, h1, h2, wide, target) || bl_target(pc, h1, h2, wide, target) ||
                    cb_target(pc, h1, wide, target);
      if ((f & kSystem) || writes_pc(h1, wide ? h2 : 0)) {
        r.flags |= kEndsBlock;
      }
      bool isb = wide && h1 == 0xF3BF && (h2 & 0xFFF0) == 0x8F60;
      if (writes_pc(h1, wide ? h2 : 0) && !isb && !(f & kSystem)) {
        // An indirect branch's target is taken to be in flash when the branch is.
        bool target_in_flash = direct ? target < kFlashLimit : flash;
        bool waits = flash && target_in_flash && !(direct && timing::in_prefetch_buffer(pc, target));
        r.taken[0] = timing::kRefill;
        r.taken[1] = timing::kRefill + (waits ? timing::kFlashWait : 0);
        bool always = wide ? (h2 & 0x5000) == 0x5000 || (h2 & 0xD000) == 0x9000 : (h1 & 0xF800) == 0xE000;
        if (always && direct) {
          // B and BL branch even to the next instruction: their refill is part of the block's cost.
          for (size_t i = 0; i < 2; ++i) {
            r.cycles[i] += std::exchange(r.taken[i], 0);
          }
        }
      }
    }
    pc = next;
  }
  return r;
}

namespace {

// Registers R0-R14 as far as they are known.
struct Known {
  std::array<std::optional<uint32_t>, 15> r;
  void clobber(unsigned n) {
    if (n < 15) {
      r[n].reset();
    }
  }
};

enum class Step { kOk, kUnknown };

// One 16-bit instruction at pc.
Step step16(uint32_t pc, uint16_t hw, Known &k, std::vector<Range> &reads,
            const std::function<std::optional<uint32_t>(uint32_t)> &word) {
  auto load = [&](std::optional<uint32_t> base, uint32_t offset, uint32_t size, unsigned rt) {
    if (!base) {
      return Step::kUnknown;
    }
    uint32_t a = *base + offset;
    if (!word(a & ~3u)) {
      reads.push_back({a, size}); // RAM (or a register): may change under the loop
    }
    k.clobber(rt);
    return Step::kOk;
  };
  if ((hw & 0xF800) == 0x4800) { // LDR (literal)
    uint32_t a = ((pc + 4) & ~3u) + (hw & 0xFFu) * 4;
    auto v = word(a);
    if (!v) {
      return Step::kUnknown;
    }
    k.r[(hw >> 8) & 7] = *v;
    return Step::kOk;
  }
  unsigned rt = hw & 7, rn = (hw >> 3) & 7, imm5 = (hw >> 6) & 31;
  switch (hw & 0xF800) {
  case 0x6800:
    return load(k.r[rn], imm5 * 4, 4, rt); // LDR (immediate)
  case 0x7800:
    return load(k.r[rn], imm5, 1, rt); // LDRB
  case 0x8800:
    return load(k.r[rn], imm5 * 2, 2, rt); // LDRH
  case 0x9800:
    return load(k.r[13], (hw & 0xFFu) * 4, 4, (hw >> 8) & 7); // LDR (SP-relative)
  case 0x2000:
    k.r[(hw >> 8) & 7] = hw & 0xFFu; // MOVS (immediate)
    return Step::kOk;
  case 0x2800:
    return Step::kOk; // CMP (immediate)
  case 0x3000:
  case 0x3800:
    k.clobber((hw >> 8) & 7); // ADDS, SUBS (immediate)
    return Step::kOk;
  }
  if ((hw & 0xF000) == 0x5000) { // register-offset loads (stores are not in pure loops)
    static constexpr uint32_t kSize[8] = {0, 0, 0, 1, 4, 2, 1, 2};
    unsigned op = (hw >> 9) & 7;
    if (op < 3) {
      return Step::kUnknown;
    }
    auto m = k.r[(hw >> 6) & 7];
    if (!m) {
      return Step::kUnknown;
    }
    return load(k.r[rn], *m, kSize[op], rt);
  }
  if ((hw & 0xE000) == 0x0000) { // shifts by immediate, ADDS/SUBS (register, 3-bit immediate)
    k.clobber(hw & 7);
    return Step::kOk;
  }
  if ((hw & 0xFC00) == 0x4000) { // data processing (register)
    unsigned op = (hw >> 6) & 0xF;
    if (op != 8 && op != 10 && op != 11) { // TST, CMP, CMN write no register
      k.clobber(hw & 7);
    }
    return Step::kOk;
  }
  if ((hw & 0xFC00) == 0x4400) { // ADD, CMP, MOV (high registers), BX, BLX
    unsigned op = (hw >> 8) & 3, rd = (hw & 7) | ((hw >> 4) & 8);
    if (op == 1) {
      return Step::kOk;
    }
    if (op == 3 || rd == 15) {
      return Step::kUnknown;
    }
    k.clobber(rd);
    return Step::kOk;
  }
  if ((hw & 0xFF00) == 0xB200) { // SXTH, SXTB, UXTH, UXTB
    k.clobber(hw & 7);
    return Step::kOk;
  }
  if ((hw & 0xFF00) == 0xBF00) {
    return Step::kOk; // IT, NOP and the other hints
  }
  if (((hw & 0xF000) == 0xD000 && (hw & 0x0E00) != 0x0E00) || (hw & 0xF800) == 0xE000 ||
      (hw & 0xF500) == 0xB100) {
    return Step::kOk; // B<cond>, B, CBZ, CBNZ
  }
  return Step::kUnknown;
}

// One 32-bit instruction at pc.
Step step32(uint32_t pc, uint16_t h1, uint16_t h2, Known &k, std::vector<Range> &reads,
            const std::function<std::optional<uint32_t>(uint32_t)> &word) {
  unsigned rd = (h2 >> 8) & 0xF;
  switch (h1 & 0xFFF0) {
  case 0xF8D0: // LDR.W, LDRB.W, LDRH.W, LDRSB.W, LDRSH.W with a 12-bit offset
  case 0xF890:
  case 0xF8B0:
  case 0xF990:
  case 0xF9B0: {
    unsigned rn = h1 & 0xF, rt = h2 >> 12;
    uint32_t size = (h1 & 0xFFF0) == 0xF8D0 ? 4 : ((h1 & 0x20) ? 2 : 1);
    if (rt == 15) {
      return Step::kUnknown;
    }
    uint32_t a;
    if (rn == 15) {
      a = ((pc + 4) & ~3u) + (h2 & 0xFFFu);
    } else if (k.r[rn]) {
      a = *k.r[rn] + (h2 & 0xFFFu);
    } else {
      return Step::kUnknown;
    }
    auto v = word(a & ~3u);
    if (v && size == 4 && (a & 3) == 0) {
      k.r[rt] = *v; // a constant from flash
      return Step::kOk;
    }
    if (!v) {
      reads.push_back({a, size});
    }
    k.clobber(rt);
    return Step::kOk;
  }
  }
  if ((h1 & 0xF800) == 0xF000 && (h2 & 0x8000) == 0) {
    // Data processing with an immediate; Rd 15 are the compare and test forms.
    if (rd != 15) {
      k.clobber(rd);
    }
    return Step::kOk;
  }
  if ((h1 & 0xFE00) == 0xEA00 || (h1 & 0xFF00) == 0xFA00 || (h1 & 0xFF80) == 0xFB00) {
    // Data processing (shifted register, register), multiply.
    if (rd != 15) {
      k.clobber(rd);
    }
    return Step::kOk;
  }
  if ((h1 & 0xFF80) == 0xFB80) { // long multiply, divide
    k.clobber(rd);
    k.clobber(h2 >> 12);
    return Step::kOk;
  }
  if ((h1 & 0xF800) == 0xF000 &&
      ((h2 & 0xD000) == 0x9000 || ((h2 & 0xD000) == 0x8000 && ((h1 >> 7) & 7) != 7))) {
    return Step::kOk; // B.W, B<cond>.W
  }
  return Step::kUnknown;
}

} // namespace

std::optional<std::vector<Range>>
reads_of_pass(const std::vector<std::pair<uint32_t, uint32_t>> &blocks, const std::array<uint32_t, 15> &regs,
              const std::function<uint16_t(uint32_t)> &halfword,
              const std::function<std::optional<uint32_t>(uint32_t)> &word) {
  std::vector<Range> reads;
  if (!reads_of_pass(blocks, regs, halfword, word, reads)) {
    return std::nullopt;
  }
  return reads;
}

bool reads_of_pass(const std::vector<std::pair<uint32_t, uint32_t>> &blocks,
                   const std::array<uint32_t, 15> &regs, const std::function<uint16_t(uint32_t)> &halfword,
                   const std::function<std::optional<uint32_t>(uint32_t)> &word, std::vector<Range> &reads) {
  Known k;
  for (unsigned i = 0; i < 15; ++i) {
    k.r[i] = regs[i];
  }
  reads.clear();
  for (const auto &[addr, size] : blocks) {
    for (uint32_t pc = addr; pc < addr + size;) {
      uint16_t h1 = halfword(pc);
      Step s;
      if (is_wide(h1)) {
        s = step32(pc, h1, halfword(pc + 2), k, reads, word);
        pc += 4;
      } else {
        s = step16(pc, h1, k, reads, word);
        pc += 2;
      }
      if (s == Step::kUnknown) {
        return false;
      }
    }
  }
  return true;
}

} // namespace vboard::thumb
