// The emulator instance: a Cortex-M4 that executes instructions, and its register file. Everything
// else of the processor (exception entry and return, time, the system control space) is done by the
// emulated core around it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

struct uc_struct;

namespace vboard::emulated {

// xPSR: the exception being handled (IPSR) and the Thumb bit.
inline constexpr uint32_t kIpsrMask = 0x1FF, kXpsrThumb = 1u << 24;

// The registers by the names a debugger gives them: R0-R12, SP (the one in use), LR, PC, xPSR, the
// two stack pointers, the mask and control registers, and the floating-point unit's FPSCR and
// D0-D15 (each the pair S2n, S2n+1).
enum class Reg : uint8_t {
  kR0,
  kR12 = kR0 + 12,
  kSp,
  kLr,
  kPc,
  kXpsr,
  kMsp,
  kPsp,
  kPrimask,
  kBasepri,
  kFaultmask,
  kControl,
  kFpscr,
  kD0,
  kD15 = kD0 + 15,
};

// Throws std::runtime_error naming `what` when an emulator call returned the error `err`.
void check(int err, const char *what);

class Cpu {
public:
  Cpu();
  ~Cpu();
  Cpu(const Cpu &) = delete;
  Cpu &operator=(const Cpu &) = delete;

  uc_struct *engine() const { return uc_; }

  // A register by the emulator's number for it (UC_ARM_REG_...).
  uint32_t reg(int id) const;
  void set_reg(int id, uint32_t value);
  // A register by its debugger name (D0-D15 are 64 bits wide). The PC is the emulator's, which is
  // where the processor stands only while it executes.
  uint64_t reg(Reg r) const;
  void set_reg(Reg r, uint64_t value);
  uint32_t ipsr() const;
  // The emulator keeps whether it runs in handler mode apart and does not refresh that when IPSR is
  // written; rewriting the flags does.
  void refresh_mode();
  // Several registers by the emulator's numbers in one call each way (at most kBatch): `values[i]`
  // is register `ids[i]` (64 bits for D0-D15, else 32). They are read and written in their order.
  static constexpr size_t kBatch = 32;
  void read(std::span<const int> ids, std::span<uint64_t> values) const;
  void write(std::span<const int> ids, std::span<const uint64_t> values);
  // R0-R14 of `mask` (bit n: Rn) at indexes 0-14, the others 0, and xPSR at 15: what a spinning
  // loop is compared on.
  std::array<uint32_t, 16> loop_state(uint16_t mask) const;
  // R0-R12 and LR at their indexes (SP's, 13, left 0).
  std::array<uint32_t, 15> core_registers() const;
  // The registers as at reset, in thread mode on the main stack at `sp`.
  void reset(uint32_t sp);

  // Whether R0-R12, LR and D0-D15 are read and written in the emulator's register file itself
  // (found when the emulator opened) rather than through its register calls, which look up each
  // register by number and cost some 80 host instructions each. Same values either way: for these
  // registers the calls only copy to and from that memory. Off: through the calls (for tests).
  bool register_file() const { return core_ != nullptr; }
  void use_register_file(bool on);

  // The emulator's page size in bytes.
  uint32_t page_size() const { return page_size_; }
  // Stores into the page at `addr` go straight to memory until the emulator next fills its
  // translation entry for the page, instead of through its check for translated code written
  // over (which this emulator makes on every store to RAM, at a heap allocation each). Only for
  // pages that hold no code. False where this build of the emulator does not export what it takes.
  bool plain_stores(uint32_t addr);
  // Every page back to checked stores (its translation entries dropped).
  void checked_stores();

private:
  // The emulator's processor state and its functions for translation entries, looked up by name
  // once the emulator is running (they are not part of its interface; absent, stores stay checked).
  bool find_tlb_functions();

  // Where the emulator keeps R0-R12 and LR, and D0-D15 (nullptr: not found, or not used).
  int slot(int id) const;
  uint32_t *direct32(int id) const;
  uint64_t *direct64(int id) const;
  void find_register_file();

  uc_struct *uc_ = nullptr;
  uint32_t *core_ = nullptr, *found_core_ = nullptr; // R0-R15 as the emulator lays them out
  uint64_t *fp_ = nullptr, *found_fp_ = nullptr;     // D0-D15, one after the other
  uint32_t page_size_ = 1024;
  bool looked_up_ = false;
  void *state_ = nullptr;
  void (*set_dirty_)(void *state, uint32_t vaddr) = nullptr;
  void (*flush_)(void *state) = nullptr;
};

} // namespace vboard::emulated
