// The emulated processor's registers as the core reads and writes them: R0-R12, LR and D0-D15
// straight in the emulator's register file, the others through the emulator's calls. Every value
// must be the one the emulator's own calls give, before and after code ran.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "machine/emulated/cpu.h"

#include <unicorn/unicorn.h>

namespace {

using vboard::emulated::Cpu;
using vboard::emulated::Reg;

// The emulator's own view of a register.
uint64_t emulator_reads(Cpu &cpu, int id) {
  uint64_t v = 0;
  uc_reg_read(cpu.engine(), id, &v);
  return v;
}

struct Named {
  int id;
  bool wide; // D0-D15
};

std::vector<Named> kept_in_the_file() {
  std::vector<Named> regs;
  for (int r = 0; r <= 12; ++r) {
    regs.push_back({UC_ARM_REG_R0 + r, false});
  }
  regs.push_back({UC_ARM_REG_LR, false});
  for (int d = 0; d < 16; ++d) {
    regs.push_back({UC_ARM_REG_D0 + d, true});
  }
  return regs;
}

TEST(EmulatedRegisters, TheFileAndTheEmulatorsCallsAgreeBothWays) {
  Cpu cpu;
  ASSERT_TRUE(cpu.register_file()) << "the emulator's register file was not found: every access takes its calls";
  uint64_t n = 0;
  for (const Named &r : kept_in_the_file()) {
    ++n;
    uint64_t mine = r.wide ? 0x0123456789ABCDEFull * n : 0x10000u * uint32_t(n) + 7;
    const int id = r.id;
    cpu.write(std::span<const int>(&id, 1), std::span<const uint64_t>(&mine, 1));
    EXPECT_EQ(emulator_reads(cpu, r.id), mine) << "register " << r.id << " written by the core";
    uint64_t theirs = r.wide ? ~mine : mine ^ 0xFFFF0000u;
    uc_reg_write(cpu.engine(), r.id, &theirs);
    uint64_t seen = 0;
    cpu.read(std::span<const int>(&id, 1), std::span<uint64_t>(&seen, 1));
    EXPECT_EQ(seen, theirs) << "register " << r.id << " written by the emulator";
  }
  // By the debugger's names too, and in a batch with registers the file does not hold.
  cpu.set_reg(Reg::kR12, 0xCAFEF00D);
  cpu.set_reg(Reg::kLr, 0xFFFFFFF9);
  cpu.set_reg(Reg::kD15, 0x3FF0000000000000ull);
  EXPECT_EQ(emulator_reads(cpu, UC_ARM_REG_R12), 0xCAFEF00Du);
  EXPECT_EQ(emulator_reads(cpu, UC_ARM_REG_LR), 0xFFFFFFF9u);
  EXPECT_EQ(emulator_reads(cpu, UC_ARM_REG_D15), 0x3FF0000000000000ull);
  const int mixed[] = {UC_ARM_REG_XPSR, UC_ARM_REG_R3, UC_ARM_REG_CONTROL, UC_ARM_REG_LR,
                       UC_ARM_REG_D5,   UC_ARM_REG_SP, UC_ARM_REG_FPSCR,   UC_ARM_REG_R0};
  const uint64_t values[] = {0x61000000, 33, 0, 0xFFFFFFFD, 0x4000000000000000ull, 0x20000100, 0x03000000, 11};
  cpu.write(mixed, values);
  std::array<uint64_t, 8> back{};
  cpu.read(mixed, back);
  for (size_t i = 0; i < std::size(mixed); ++i) {
    EXPECT_EQ(emulator_reads(cpu, mixed[i]), back[i]) << "register " << mixed[i];
    EXPECT_EQ(back[i], values[i]) << "register " << mixed[i];
  }
}

TEST(EmulatedRegisters, AfterCodeRanTheFileReadsWhatTheCallsRead) {
  // movs r0, #7; adds r1, r0, #3; lsls r2, r1, #4; mov lr, r2; vmov s0, r2; vmov s3, r1; then
  // the emulator stops at the address after them.
  constexpr uint16_t kCode[] = {0x2007, 0x1CC1, 0x010A, 0x4696, 0xEE00, 0x2A10, 0xEE01, 0x1A90};
  Cpu cpu;
  ASSERT_TRUE(cpu.register_file());
  uc_engine *uc = cpu.engine();
  ASSERT_EQ(uc_mem_map(uc, 0, 0x1000, UC_PROT_ALL), UC_ERR_OK);
  ASSERT_EQ(uc_mem_write(uc, 0, kCode, sizeof kCode), UC_ERR_OK);
  cpu.reset(0x800);
  ASSERT_EQ(uc_emu_start(uc, 1, sizeof kCode, 0, 0), UC_ERR_OK);

  const int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_LR,
                     UC_ARM_REG_D0, UC_ARM_REG_D1, UC_ARM_REG_SP};
  std::array<uint64_t, 7> direct{}, called{};
  cpu.read(ids, direct);
  std::array<uint32_t, 16> loop_direct = cpu.loop_state(0x7FFF);
  cpu.use_register_file(false);
  cpu.read(ids, called);
  std::array<uint32_t, 16> loop_called = cpu.loop_state(0x7FFF);
  EXPECT_EQ(direct, called);
  EXPECT_EQ(loop_direct, loop_called);
  EXPECT_EQ(direct[0], 7u);
  EXPECT_EQ(direct[1], 10u);
  EXPECT_EQ(direct[2], 160u);
  EXPECT_EQ(direct[3], 160u);
  EXPECT_EQ(direct[4], 160u) << "S0, the low half of D0";
  EXPECT_EQ(direct[5], uint64_t(10) << 32) << "S3, the high half of D1";
  EXPECT_EQ(direct[6], 0x800u);
}

} // namespace
