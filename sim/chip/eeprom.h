// The EEPROM: 2 KiB as 32 blocks of 16 words, reached a word at a time through EEBLOCK and EEOFFSET
// with EERDWR, or EERDWRINC, which moves the offset on after each access (wrapping within the
// block). A write keeps EEDONE.WORKING set for the time it takes (kWriteTime); a write started
// meanwhile is refused (EEDONE.WRBUSY). The contents survive every reset. A mass erase goes through
// EEDBGME with its key. The blocks' protection, passwords and hiding are kept as written but not
// enforced (a warning says so).
#pragma once

#include <array>
#include <span>

#include "base/bus.h"
#include "base/diag.h"
#include "base/line.h"
#include "base/scheduler.h"

namespace vboard {

class Eeprom final : public Peripheral {
public:
  static constexpr uint32_t kBlocks = 32, kWordsPerBlock = 16, kWords = kBlocks * kWordsPerBlock;
  // The model's time for one word written, and for a mass erase.
  static constexpr Picos kWriteTime = 110 * kUs;
  static constexpr Picos kEraseTime = 10 * kMs;

  Eeprom(Scheduler &sched, Diagnostics &diag);

  std::string name() const override { return "EEPROM"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // High while an operation is done and EEINT asks for an interrupt on that (to the flash
  // controller, which reports it with its own).
  Line done{"EEPROM.done"};

  std::span<uint8_t> contents() { return {reinterpret_cast<uint8_t *>(words_.data()), sizeof words_}; }
  bool working() const { return sched_.now() < busy_until_; }

private:
  uint32_t &word() { return words_[block_ * kWordsPerBlock + offset_]; }
  void start(Picos duration);

  Scheduler &sched_;
  Diagnostics &diag_;
  std::array<uint32_t, kWords> words_;
  uint32_t block_ = 0, offset_ = 0, eeint_ = 0, prot_ = 0, hide_ = 0, done_flags_ = 0;
  Picos busy_until_ = 0;
  EventId done_event_ = 0;
};

} // namespace vboard
