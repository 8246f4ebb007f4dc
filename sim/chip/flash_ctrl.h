// Flash memory controller: erase (a 1 KiB page, or all of flash) and program (a word through
// FMA/FMD/FMC, or up to 32 words through the write buffer FWBn and FMC2) of the chip's 256 KiB of
// flash, honouring the protection registers (FMPPEn, in the system control block: a protected block
// is neither programmed nor erased and raises the access interrupt). Programming only clears bits,
// as on the chip. An operation takes effect at once and its busy bit (FMC / FMC2) stays set for its
// duration; completion raises PRIS. The flash contents survive every reset.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/bus.h"
#include "base/diag.h"
#include "base/line.h"
#include "base/scheduler.h"

namespace vboard {

// The flash's bytes as the processor sees them. The emulated core offers its own (the image's code
// is in it); without one the controller keeps a buffer of its own.
class FlashArray {
public:
  virtual std::span<uint8_t> flash_bytes() = 0;
  // [addr, addr + len) was programmed or erased: code there may have changed.
  virtual void flash_changed(uint32_t addr, uint32_t len) = 0;

protected:
  ~FlashArray() = default;
};

class FlashCtrl final : public Peripheral {
public:
  static constexpr uint32_t kSize = 256 * 1024, kPage = 1024;
  // The model's operation times.
  static constexpr Picos kProgramTime = 50 * kUs; // one word
  static constexpr Picos kEraseTime = 10 * kMs;   // one page, or all of flash

  FlashCtrl(Scheduler &sched, Diagnostics &diag);

  std::string name() const override { return "FLASH"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // The flash the controller programs (nullptr: its own buffer, erased).
  void attach(FlashArray *array) { array_ = array; }
  std::span<const uint8_t> contents() const;
  // Writes bytes into flash as a programmer would (erased or not), at a flash address.
  void store(uint32_t addr, std::span<const uint8_t> bytes);
  // Whether the 2 KiB block at a flash address may be programmed and erased (FMPPEn).
  void set_program_allowed(std::function<bool(uint32_t addr)> fn) { allowed_ = std::move(fn); }
  // The EEPROM's completion, which this block's interrupt reports too (FCRIS.ERIS).
  void set_eeprom_done(bool level);

  // The flash controller's and the EEPROM's interrupt: RIS AND IM.
  Line irq{"FLASH.irq"};

private:
  std::span<uint8_t> bytes();
  bool allowed(uint32_t addr) const { return !allowed_ || allowed_(addr); }
  void start(Picos duration, uint32_t busy_bits, bool buffer);
  void program(uint32_t addr, uint32_t value);
  void erase(uint32_t addr, uint32_t len);
  void violation(const std::string &what);
  void update();

  Scheduler &sched_;
  Diagnostics &diag_;
  FlashArray *array_ = nullptr;
  std::vector<uint8_t> own_;
  std::function<bool(uint32_t)> allowed_;
  uint32_t fma_ = 0, fmd_ = 0, fmc_busy_ = 0, fmc2_busy_ = 0, ris_ = 0, im_ = 0, fwbval_ = 0;
  std::array<uint32_t, 32> fwb_{};
  EventId done_event_ = 0;
};

} // namespace vboard
