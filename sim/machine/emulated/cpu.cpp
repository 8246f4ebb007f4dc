#include "machine/emulated/cpu.h"

#include <dlfcn.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include <unicorn/unicorn.h>

namespace vboard::emulated {

void check(int err, const char *what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(std::string("emulated core: ") + what + ": " + uc_strerror(uc_err(err)));
  }
}

Cpu::Cpu() {
  uc_engine *uc = nullptr;
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "uc_open");
  // Not UC_MODE_MCLASS: that selects a Cortex-M33.
  if (uc_err e = uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4); e != UC_ERR_OK) {
    uc_close(uc);
    check(e, "Cortex-M4 model");
  }
  uc_ = uc;
  uint32_t page = 0;
  if (uc_ctl_get_page_size(uc_, &page) == UC_ERR_OK && page != 0) {
    page_size_ = page;
  }
}

Cpu::~Cpu() { uc_close(uc_); }

uint32_t Cpu::reg(int id) const {
  uint64_t v = 0; // the emulator writes up to 8 bytes for some registers
  uc_reg_read(uc_, id, &v);
  return uint32_t(v);
}

void Cpu::set_reg(int id, uint32_t value) {
  uint64_t w = value;
  uc_reg_write(uc_, id, &w);
}

namespace {

int emulator_id(Reg r) {
  static constexpr int kIds[] = {UC_ARM_REG_SP,      UC_ARM_REG_LR,      UC_ARM_REG_PC,
                                 UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,     UC_ARM_REG_PSP,
                                 UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK,
                                 UC_ARM_REG_CONTROL, UC_ARM_REG_FPSCR};
  if (r <= Reg::kR12) {
    return UC_ARM_REG_R0 + int(r);
  }
  if (r >= Reg::kD0) {
    return UC_ARM_REG_D0 + (int(r) - int(Reg::kD0));
  }
  return kIds[int(r) - int(Reg::kSp)];
}

} // namespace

uint64_t Cpu::reg(Reg r) const {
  uint64_t v = 0;
  uc_reg_read(uc_, emulator_id(r), &v);
  return r >= Reg::kD0 ? v : uint32_t(v);
}

void Cpu::set_reg(Reg r, uint64_t value) {
  if (r == Reg::kXpsr) {
    // Flags, IT and GE bits and the exception number, then the handler mode the number implies.
    set_reg(UC_ARM_REG_XPSR, uint32_t(value));
    refresh_mode();
    return;
  }
  uint64_t w = r >= Reg::kD0 ? value : uint32_t(value);
  uc_reg_write(uc_, emulator_id(r), &w);
}

uint32_t Cpu::ipsr() const { return reg(UC_ARM_REG_XPSR) & kIpsrMask; }

void Cpu::refresh_mode() { set_reg(UC_ARM_REG_APSR_NZCV, reg(UC_ARM_REG_APSR_NZCV)); }

void Cpu::read(std::span<const int> ids, std::span<uint64_t> values) const {
  std::array<void *, kBatch> slots;
  size_t n = std::min({ids.size(), values.size(), kBatch});
  for (size_t i = 0; i < n; ++i) {
    values[i] = 0; // the emulator writes 4 or 8 bytes
    slots[i] = &values[i];
  }
  uc_reg_read_batch(uc_, const_cast<int *>(ids.data()), slots.data(), int(n));
}

void Cpu::write(std::span<const int> ids, std::span<const uint64_t> values) {
  std::array<const void *, kBatch> slots;
  size_t n = std::min({ids.size(), values.size(), kBatch});
  for (size_t i = 0; i < n; ++i) {
    slots[i] = &values[i];
  }
  uc_reg_write_batch(uc_, const_cast<int *>(ids.data()), const_cast<void *const *>(slots.data()), int(n));
}

std::array<uint32_t, 16> Cpu::loop_state(uint16_t mask) const {
  mask &= 0x7FFF;
  std::array<int, 16> ids;
  std::array<void *, 16> slots;
  std::array<uint64_t, 16> values{}; // the emulator writes 4 or 8 bytes
  int n = 0;
  for (unsigned m = mask; m != 0; m &= m - 1) {
    unsigned r = unsigned(__builtin_ctz(m));
    ids[n] = r == 13 ? UC_ARM_REG_SP : r == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + int(r);
    slots[n] = &values[r];
    ++n;
  }
  ids[n] = UC_ARM_REG_XPSR;
  slots[n] = &values[15];
  uc_reg_read_batch(uc_, ids.data(), slots.data(), n + 1);
  std::array<uint32_t, 16> regs;
  for (size_t i = 0; i < regs.size(); ++i) {
    regs[i] = uint32_t(values[i]);
  }
  return regs;
}

bool Cpu::find_tlb_functions() {
  if (!looked_up_) {
    looked_up_ = true;
    auto get_cpu = reinterpret_cast<void *(*)(uc_struct *, int)>(dlsym(RTLD_DEFAULT, "qemu_get_cpu_arm"));
    set_dirty_ = reinterpret_cast<void (*)(void *, uint32_t)>(dlsym(RTLD_DEFAULT, "tlb_set_dirty_arm"));
    flush_ = reinterpret_cast<void (*)(void *)>(dlsym(RTLD_DEFAULT, "tlb_flush_arm"));
    if (get_cpu != nullptr && set_dirty_ != nullptr && flush_ != nullptr) {
      // The emulator leaves its one processor's index unassigned (-1); 0 where it numbers it.
      state_ = get_cpu(uc_, -1);
      if (state_ == nullptr) {
        state_ = get_cpu(uc_, 0);
      }
    }
  }
  return state_ != nullptr;
}

bool Cpu::plain_stores(uint32_t addr) {
  if (!find_tlb_functions()) {
    return false;
  }
  set_dirty_(state_, addr & ~(page_size_ - 1));
  return true;
}

void Cpu::checked_stores() {
  if (find_tlb_functions()) {
    flush_(state_);
  }
}

void Cpu::reset(uint32_t sp) {
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
    set_reg(r, 0);
  }
  for (int r = UC_ARM_REG_S0; r <= UC_ARM_REG_S31; ++r) {
    set_reg(r, 0);
  }
  set_reg(UC_ARM_REG_FPSCR, 0);
  set_reg(UC_ARM_REG_CONTROL, 0);
  set_reg(UC_ARM_REG_XPSR, kXpsrThumb);
  refresh_mode();
  set_reg(UC_ARM_REG_PRIMASK, 0);
  set_reg(UC_ARM_REG_BASEPRI, 0);
  set_reg(UC_ARM_REG_FAULTMASK, 0);
  set_reg(UC_ARM_REG_LR, 0xFFFFFFFF);
  set_reg(UC_ARM_REG_PSP, 0);
  set_reg(UC_ARM_REG_MSP, sp);
  set_reg(UC_ARM_REG_SP, sp);
}

} // namespace vboard::emulated
