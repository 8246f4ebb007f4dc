#include "machine/emulated/cpu.h"

#include <dlfcn.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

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
  find_register_file();
}

namespace {

// Values no register holds by chance, to find the register file by.
constexpr uint32_t core_mark(int r, uint32_t round) { return 0x9E3779B9u * uint32_t(r + 1) ^ round; }
constexpr uint64_t fp_mark(int d, uint64_t round) { return 0x9E3779B97F4A7C15ull * uint64_t(d + 1) ^ round; }

// The emulator's number of R0-R14.
int core_id(int r) { return r == 13 ? UC_ARM_REG_SP : r == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + r; }

// The processor state the emulator allocates: copied out as far as it can be read (a copy that
// runs into unmapped memory stops there instead of faulting).
std::vector<uint8_t> copy_out(const void *at, size_t size) {
  // Page by page: a transfer stops at the first piece it cannot read, whole pieces only.
  constexpr size_t kPage = 4096;
  std::vector<uint8_t> out(size);
  std::vector<iovec> remote;
  auto *from = static_cast<uint8_t *>(const_cast<void *>(at));
  for (size_t done = 0; done < size;) {
    size_t piece = std::min(size - done, kPage - (reinterpret_cast<uintptr_t>(from) + done) % kPage);
    remote.push_back({from + done, piece});
    done += piece;
  }
  iovec local{out.data(), size};
  ssize_t n = process_vm_readv(getpid(), &local, 1, remote.data(), remote.size(), 0);
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

} // namespace

void Cpu::find_register_file() {
  // Distinct values into every core register and D0-D15 through the emulator's calls, then the
  // place in its processor state where they lie in order (the first copy found; checked both ways
  // with other values). Not found: the calls stay the only way.
  constexpr size_t kSearch = size_t{256} * 1024;
  auto mark = [this](uint32_t round) {
    for (int r = 0; r <= 14; ++r) {
      set_reg(core_id(r), core_mark(r, round));
    }
    for (int d = 0; d < 16; ++d) {
      uint64_t v = fp_mark(d, round);
      uc_reg_write(uc_, UC_ARM_REG_D0 + d, &v);
    }
  };
  mark(0);
  std::vector<uint8_t> state;
  if (find_tlb_functions()) {
    state = copy_out(state_, kSearch);
  }
  auto *base = static_cast<uint8_t *>(state_);
  for (size_t at = 0; found_core_ == nullptr && at + size_t{15} * 4 <= state.size(); at += 4) {
    bool all = true;
    for (int r = 0; r <= 14 && all; ++r) {
      uint32_t v;
      std::memcpy(&v, state.data() + at + 4 * size_t(r), 4);
      all = v == core_mark(r, 0);
    }
    if (all) {
      found_core_ = reinterpret_cast<uint32_t *>(base + at); // (aligned: at steps by 4)
    }
  }
  for (size_t at = 0; found_fp_ == nullptr && at + size_t{16} * 8 <= state.size(); at += 8) {
    bool all = true;
    for (int d = 0; d < 16 && all; ++d) {
      uint64_t v;
      std::memcpy(&v, state.data() + at + 8 * size_t(d), 8);
      all = v == fp_mark(d, 0);
    }
    if (all) {
      found_fp_ = reinterpret_cast<uint64_t *>(base + at); // (at steps by 8)
    }
  }
  if (found_core_ == nullptr || found_fp_ == nullptr) {
    found_core_ = nullptr;
    found_fp_ = nullptr;
  } else {
    // The calls and the memory agree, each way.
    mark(0x5A5A5A5A);
    bool same = true;
    for (int r = 0; r <= 14; ++r) {
      same = same && found_core_[r] == core_mark(r, 0x5A5A5A5A);
      found_core_[r] = core_mark(r, 0xA5A5A5A5);
      same = same && reg(core_id(r)) == core_mark(r, 0xA5A5A5A5);
    }
    for (int d = 0; d < 16; ++d) {
      uint64_t v = 0;
      same = same && found_fp_[d] == fp_mark(d, 0x5A5A5A5A);
      found_fp_[d] = fp_mark(d, 0xA5A5A5A5);
      uc_reg_read(uc_, UC_ARM_REG_D0 + d, &v);
      same = same && v == fp_mark(d, 0xA5A5A5A5);
    }
    if (!same) {
      found_core_ = nullptr;
      found_fp_ = nullptr;
    }
  }
  for (int r = 0; r <= 14; ++r) {
    set_reg(core_id(r), 0);
  }
  for (int d = 0; d < 16; ++d) {
    uint64_t zero = 0;
    uc_reg_write(uc_, UC_ARM_REG_D0 + d, &zero);
  }
  use_register_file(true);
}

void Cpu::use_register_file(bool on) {
  core_ = on ? found_core_ : nullptr;
  fp_ = on ? found_fp_ : nullptr;
}

namespace {

// Where each of the emulator's register numbers lies in the register file: 1 + its index among
// R0-R15 for R0-R12 and LR, -(1 + n) for Dn, 0 for a register the file does not hold.
constexpr auto kFileSlot = [] {
  std::array<int8_t, UC_ARM_REG_ENDING> slots{};
  for (int r = 0; r <= 12; ++r) {
    slots[UC_ARM_REG_R0 + r] = int8_t(1 + r);
  }
  slots[UC_ARM_REG_LR] = 15;
  for (int d = 0; d < 16; ++d) {
    slots[UC_ARM_REG_D0 + d] = int8_t(-1 - d);
  }
  return slots;
}();

} // namespace

inline int Cpu::slot(int id) const {
  return core_ != nullptr && unsigned(id) < kFileSlot.size() ? kFileSlot[unsigned(id)] : 0;
}

uint32_t *Cpu::direct32(int id) const {
  int k = slot(id);
  return k > 0 ? core_ + (k - 1) : nullptr;
}

uint64_t *Cpu::direct64(int id) const {
  int k = slot(id);
  return k < 0 ? fp_ + (-1 - k) : nullptr;
}

Cpu::~Cpu() { uc_close(uc_); }

uint32_t Cpu::reg(int id) const {
  if (const uint32_t *p = direct32(id)) {
    return *p;
  }
  uint64_t v = 0; // the emulator writes up to 8 bytes for some registers
  uc_reg_read(uc_, id, &v);
  return uint32_t(v);
}

void Cpu::set_reg(int id, uint32_t value) {
  if (uint32_t *p = direct32(id)) {
    *p = value;
    return;
  }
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
  int id = emulator_id(r);
  if (const uint64_t *p = direct64(id)) {
    return *p;
  }
  if (r <= Reg::kR12 || r == Reg::kLr) {
    return reg(id);
  }
  uint64_t v = 0;
  uc_reg_read(uc_, id, &v);
  return r >= Reg::kD0 ? v : uint32_t(v);
}

void Cpu::set_reg(Reg r, uint64_t value) {
  if (r == Reg::kXpsr) {
    // Flags, IT and GE bits and the exception number, then the handler mode the number implies.
    set_reg(UC_ARM_REG_XPSR, uint32_t(value));
    refresh_mode();
    return;
  }
  int id = emulator_id(r);
  if (uint64_t *p = direct64(id)) {
    *p = value;
    return;
  }
  if (r <= Reg::kR12 || r == Reg::kLr) {
    set_reg(id, uint32_t(value));
    return;
  }
  uint64_t w = r >= Reg::kD0 ? value : uint32_t(value);
  uc_reg_write(uc_, id, &w);
}

uint32_t Cpu::ipsr() const { return reg(UC_ARM_REG_XPSR) & kIpsrMask; }

void Cpu::refresh_mode() { set_reg(UC_ARM_REG_APSR_NZCV, reg(UC_ARM_REG_APSR_NZCV)); }

void Cpu::read(std::span<const int> ids, std::span<uint64_t> values) const {
  // Those in the register file straight from it; the others in one call, in their order (none of
  // them is one of the former, whose values no other register's read or write changes).
  std::array<int, kBatch> rest;
  std::array<void *, kBatch> slots;
  size_t n = std::min({ids.size(), values.size(), kBatch}), k = 0;
  for (size_t i = 0; i < n; ++i) {
    if (int s = slot(ids[i]); s > 0) {
      values[i] = core_[s - 1];
    } else if (s < 0) {
      values[i] = fp_[-1 - s];
    } else {
      values[i] = 0; // the emulator writes 4 or 8 bytes
      rest[k] = ids[i];
      slots[k++] = &values[i];
    }
  }
  if (k != 0) {
    uc_reg_read_batch(uc_, rest.data(), slots.data(), int(k));
  }
}

void Cpu::write(std::span<const int> ids, std::span<const uint64_t> values) {
  std::array<int, kBatch> rest;
  std::array<const void *, kBatch> slots;
  size_t n = std::min({ids.size(), values.size(), kBatch}), k = 0;
  for (size_t i = 0; i < n; ++i) {
    if (int s = slot(ids[i]); s > 0) {
      core_[s - 1] = uint32_t(values[i]);
    } else if (s < 0) {
      fp_[-1 - s] = values[i];
    } else {
      rest[k] = ids[i];
      slots[k++] = &values[i];
    }
  }
  if (k != 0) {
    uc_reg_write_batch(uc_, rest.data(), const_cast<void *const *>(slots.data()), int(k));
  }
}

std::array<uint32_t, 16> Cpu::loop_state(uint16_t mask) const {
  mask &= 0x7FFF;
  if (core_ != nullptr) {
    // R0-R12 and LR from the register file, SP and xPSR in one call.
    std::array<uint32_t, 16> regs{};
    for (unsigned m = mask & ~(1u << 13); m != 0; m &= m - 1) {
      unsigned r = unsigned(__builtin_ctz(m));
      regs[r] = core_[r];
    }
    std::array<int, 2> ids{UC_ARM_REG_XPSR, UC_ARM_REG_SP};
    std::array<uint64_t, 2> values{};
    std::array<void *, 2> slots{&values[0], &values[1]};
    uc_reg_read_batch(uc_, ids.data(), slots.data(), (mask & (1u << 13)) ? 2 : 1);
    regs[15] = uint32_t(values[0]);
    regs[13] = uint32_t(values[1]);
    return regs;
  }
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

std::array<uint32_t, 15> Cpu::core_registers() const {
  std::array<uint32_t, 15> regs{};
  if (core_ != nullptr) {
    std::copy_n(core_, 13, regs.begin());
    regs[14] = core_[14];
    return regs;
  }
  std::array<uint32_t, 16> all = loop_state(0x7FFF & ~(1u << 13));
  std::copy_n(all.begin(), 15, regs.begin());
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
