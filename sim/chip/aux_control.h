// The first words of the processor's system control space (0xE000E000): the interrupt controller
// type (ICTR: how many interrupt lines the NVIC has) and the auxiliary control register (ACTLR),
// kept as written. Its DISDEFWBUF bit would make bus faults on stores precise; the emulated core
// reports them as imprecise either way (a warning says so).
#pragma once

#include "base/bus.h"
#include "base/diag.h"

namespace vboard {

class AuxControl final : public Peripheral {
public:
  explicit AuxControl(Diagnostics &diag) : diag_(diag) {}

  std::string name() const override { return "SCS"; }
  uint32_t read(uint32_t offset, unsigned size) override {
    if (size == 4 && offset == kIctr) {
      return kIctrValue;
    }
    if (size == 4 && offset == kActlr) {
      return actlr_;
    }
    diag_.unimplemented(name(), offset, false);
    return 0;
  }
  void write(uint32_t offset, uint32_t value, unsigned size) override {
    if (size == 4 && offset == kActlr) {
      if ((value & kDisdefwbuf) != 0) {
        diag_.warn("SCS: ACTLR.DISDEFWBUF set; bus faults on stores are still reported as imprecise");
      }
      actlr_ = value & kActlrWritable;
      return;
    }
    if (size == 4 && offset == kIctr) {
      return; // read-only
    }
    diag_.unimplemented(name(), offset, true);
  }
  void reset() override { actlr_ = 0; }

private:
  static constexpr uint32_t kIctr = 0x004, kActlr = 0x008;
  // 139 interrupt lines: INTLINESNUM 4 (up to 160).
  static constexpr uint32_t kIctrValue = 0x4;
  static constexpr uint32_t kDisdefwbuf = 1u << 1, kActlrWritable = 0x307;

  Diagnostics &diag_;
  uint32_t actlr_ = 0;
};

} // namespace vboard
