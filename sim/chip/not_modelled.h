// What the board leaves out: an access the chip would answer but no model does. It ends the run with
// one line that names the peripheral and the register; the core adds the instruction's address.
#pragma once

#include <stdexcept>
#include <string>

#include "base/bus.h"

namespace vboard {

class NotModelled : public std::runtime_error {
public:
  // `reg` names the register (or is empty: then the offset names it); `why` may say more.
  NotModelled(const std::string &peripheral, const std::string &reg, uint32_t offset, bool is_write,
              const std::string &why = "")
      : std::runtime_error(peripheral + ": " + (is_write ? "write to " : "read of ") + reg + " (offset " +
                           hex32(offset) + "), which vboard does not model" +
                           (why.empty() ? "" : ": " + why)) {}
};

// A peripheral of the chip that the board leaves out (USB, CAN): every access to its range stops
// the run.
class NotModelledRange final : public Peripheral {
public:
  NotModelledRange(std::string name, uint32_t base) : name_(std::move(name)), base_(base) {}
  std::string name() const override { return name_; }
  uint32_t read(uint32_t offset, unsigned) override { throw NotModelled(name_, reg(offset), offset, false); }
  void write(uint32_t offset, uint32_t, unsigned) override {
    throw NotModelled(name_, reg(offset), offset, true);
  }
  void reset() override {}

private:
  std::string reg(uint32_t offset) const { return "the register at " + hex32(base_ + offset); }
  std::string name_;
  uint32_t base_;
};

} // namespace vboard
