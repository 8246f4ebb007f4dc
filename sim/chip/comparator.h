// The analog comparators (ACMP0, ACMP1) in one block: each compares its VIN+ (its Cn+ pin, C0+, or
// the internal reference) with its Cn- pin, drives its output (inverted at will) to its CnO pin,
// and raises its interrupt and its ADC trigger on the output's level or edges, as ACCTLn selects.
// The internal reference is a resistor ladder on the analog supply (3.3 V): in the low range
// VIREF = VREF * VDDA / 22, in the high range VIREF = VDDA / 4.2 + VREF * VDDA / 29.4. The output
// follows a change of its inputs at once (the chip's response time of about a microsecond is left
// out).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/bus.h"
#include "base/diag.h"
#include "base/line.h"
#include "base/scheduler.h"

namespace vboard {

class Comparator final : public Peripheral {
public:
  static constexpr int kUnits = 2;
  static constexpr double kSupplyVolts = 3.3;

  Comparator(Scheduler &sched, Diagnostics &diag);

  std::string name() const override { return "COMP"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // --- Inputs: the voltages on comparator `unit`'s pins Cn+ and Cn-.
  void set_plus(int unit, double volts);
  void set_minus(int unit, double volts);

  // The internal reference's voltage now (0 while it is off).
  double reference_volts() const;

  // --- Outputs.
  // The comparators' interrupt lines (ACRIS AND ACINTEN).
  std::array<Line, kUnits> irq;
  // A pulse on each trigger event of a comparator whose ADC trigger is enabled (TOEN).
  std::array<Line, kUnits> adc_trigger;
  // The outputs (after CINV), for the CnO pins.
  std::array<TimedLine, kUnits> out;

private:
  struct Unit {
    uint32_t ctl = 0;
    double plus = 0, minus = 0;
    bool level = false; // the output after inversion
  };
  void evaluate(int unit);
  void update();

  Scheduler &sched_;
  Diagnostics &diag_;
  std::array<Unit, kUnits> u_{};
  uint32_t ris_ = 0, inten_ = 0, refctl_ = 0;
};

} // namespace vboard
