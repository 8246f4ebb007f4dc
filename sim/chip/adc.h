// Analog-to-digital converter (ADC0, ADC1): 12 bits, one converter shared by four sample
// sequencers (8, 4, 4 and 1 steps; FIFOs of as many entries), each started by its trigger
// (processor, analog comparator 0 or 1, GPIO pin, timer, always) and taken in the order of their
// priorities. Per step: the input (AIN0-11), differential pairs, the temperature sensor, the end
// of the sequence and an interrupt, or the sample handed to one of the eight digital comparators
// instead of the FIFO (low, mid or high band; always, once, and the hysteresis forms of both).
// Hardware averaging, FIFO overflow and underflow, one uDMA request per sequencer.
//
// Each step's conversion lasts the sample time of the rate in ADCPC (1 Msps after reset) times
// the averaging factor; a sequence is one event per step. The voltages on the inputs come from
// outside (the board's analog inputs); a conversion reads the voltage at its end.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>

#include "base/bus.h"
#include "base/diag.h"
#include "base/line.h"
#include "base/scheduler.h"

namespace vboard {

class Adc final : public Peripheral {
public:
  static constexpr int kSequencers = 4;
  static constexpr int kInputs = 12;
  // The converter's reference: 0 to 3.3 V on the chip's own supply (VREFP = VDDA).
  static constexpr double kReferenceVolts = 3.3;
  // The temperature the sensor reads until told otherwise, in degrees Celsius.
  static constexpr double kDefaultTemperature = 25.0;
  // Trigger sources as ADCEMUX codes them.
  enum Trigger : unsigned {
    kProcessor = 0x0,
    kComparator0 = 0x1,
    kComparator1 = 0x2,
    kGpio = 0x4,
    kTimer = 0x5,
    kAlways = 0xF
  };

  Adc(int index, Scheduler &sched, Diagnostics &diag);

  std::string name() const override { return "ADC" + std::to_string(index_); }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // --- Inputs.
  // The voltage on analog input AINn (n 0-11), in volts.
  void set_input(int ain, double volts);
  double input(int ain) const { return ain_[size_t(ain)]; }
  // The chip's temperature, which the internal sensor reads.
  void set_temperature(double celsius) { temperature_ = celsius; }
  // A trigger event from a source other than the processor: starts every enabled sequencer whose
  // ADCEMUX field selects `source`.
  void trigger(Trigger source);
  // The completion of a sequencer's uDMA channel.
  void set_dma_done(int seq, bool done);

  // --- Outputs.
  // The sequencers' interrupt lines (ADCRIS AND ADCIM, or the sequencer's uDMA completion).
  std::array<Line, kSequencers> irq;
  // A pulse for each step with its interrupt bit: the sequencer's uDMA request.
  std::array<Line, kSequencers> dma;

  // The code a single-ended conversion of `volts` gives.
  static uint32_t code(double volts);
  // The code of the temperature sensor at `celsius`: TEMP = 147.5 - 75 * 3.3 * code / 4096.
  static uint32_t temperature_code(double celsius);

private:
  struct Sequencer {
    uint32_t mux = 0, ctl = 0, op = 0, dc = 0;
    std::deque<uint16_t> fifo;
    uint32_t head = 0, tail = 0; // FIFO pointers as ADCSSFSTAT shows them
    bool done_dma = false;
  };

  static constexpr unsigned depth(int seq) { return seq == 0 ? 8 : seq == 3 ? 1 : 4; }
  unsigned emux(int seq) const { return (emux_ >> (4 * seq)) & 0xF; }
  unsigned priority(int seq) const { return (sspri_ >> (4 * seq)) & 0x3; }
  bool enabled(int seq) const { return (actss_ >> seq) & 1; }
  Picos step_time() const;
  uint16_t convert(int seq, int step) const;
  void start(unsigned mask);
  void next_sequence();
  void step_done();
  void update();

  int index_;
  Scheduler &sched_;
  Diagnostics &diag_;
  std::array<double, kInputs> ain_{};
  double temperature_ = kDefaultTemperature;

  uint32_t actss_ = 0, ris_ = 0, im_ = 0, ostat_ = 0, emux_ = 0, ustat_ = 0, sspri_ = 0x3210, spc_ = 0,
           sac_ = 0, ctl_ = 0, pc_ = 0x7, cc_ = 0;
  std::array<Sequencer, kSequencers> seq_{};
  // The digital comparators: DCCTLn, DCCMPn, each one's state (in its band at the last sample,
  // or armed in the hysteresis modes), ADCDCISC.
  std::array<uint32_t, 8> dcctl_{}, dccmp_{};
  std::array<bool, 8> dc_state_{};
  uint32_t dcisc_ = 0;
  void compare(int dc, uint16_t sample);
  // The converter: the sequencers triggered and waiting, the one converting and its step.
  unsigned pending_ = 0;
  unsigned parked_ = 0; // always-triggered sequencers waiting for their full FIFO to be read
  int running_ = -1, step_ = 0;
  EventId event_ = 0;
};

} // namespace vboard
