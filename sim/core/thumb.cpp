#include "core/thumb.h"

namespace vboard::thumb {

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

} // namespace

Run decode(uint32_t addr, uint32_t size, const std::function<uint16_t(uint32_t)> &halfword) {
  Run r;
  uint32_t end = addr + size;
  uint32_t pc = addr;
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
    uint32_t next = pc + (wide ? 4 : 2);
    if (next >= end) {
      uint32_t target = 0;
      if (branch_target(pc, h1, h2, wide, target) && target <= pc) {
        r.flags |= kBackBranch;
      }
    }
    pc = next;
  }
  return r;
}

} // namespace vboard::thumb
