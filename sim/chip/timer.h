// General-purpose timer (16/32-bit GPTM): one 32-bit timer or two 16-bit halves, one-shot, periodic
// and PWM modes counting down, time-out interrupts, and the CCP output of each half in PWM mode.
//
// Counters are not stepped by events: each half keeps the value it had at a reference cycle and
// its current value is computed from the elapsed processor cycles when it is read. Events are
// scheduled only for what must happen at a moment of its own: a time-out whose interrupt is
// unmasked. When edge tracing is on, the start of each PWM period, which hands over that period's
// edges, is deferred work (Scheduler::defer): the periods are carried out in one go whenever an event
// or an access after them comes, each with the registers as they were at its start (a register
// write comes after every period before it has been carried out). Where the output's pin reports its
// edges to software at once (edges_watched), each period start is an event as well.
#pragma once

#include <array>
#include <functional>

#include "base/bus.h"
#include "base/diag.h"
#include "base/line.h"
#include "base/scheduler.h"

namespace vboard {

class Timer final : public Peripheral, private Deferred {
public:
  enum class Half { kA = 0, kB = 1 };

  // `index` names the timer (TIMER0, TIMER1).
  Timer(int index, Scheduler &sched, Diagnostics &diag);
  ~Timer() override { sched_.defer(*this, kNever); }

  std::string name() const override;
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // Test backdoor: the fraction of time the half's CCP output is high, 0 to 1. A half that is not
  // running in PWM mode holds its output low.
  double duty(Half half) const;
  // Whether the half counts in PWM mode now.
  bool pwm_running(Half half) const;

  // --- Outputs.
  // The interrupt lines of the two halves (time-out raw status AND mask).
  Line irq_a, irq_b;
  // The CCP outputs of the two halves. Their edges are computed only once somebody demands them
  // (TimedLine::demand), because a 1.2 kHz PWM would cost two edges per period in long runs; then
  // each running PWM half hands over the edges of one period from one event at the period's start,
  // and a change of its registers shows from the next period on.
  TimedLine ccp_a, ccp_b;
  TimedLine &ccp(Half h) { return h == Half::kA ? ccp_a : ccp_b; }
  // Whether software sees a half's output edges at once (a pin interrupt on the pin it drives): then
  // each period start is an event of its own. Set by the board.
  void set_edges_watched(std::function<bool(Half)> watched) { edges_watched_ = std::move(watched); }

private:
  struct HalfState {
    uint32_t mr = 0;         // TnMR
    uint16_t ilr = 0xFFFF;   // TnILR (its 16 bits; in 32-bit mode A's upper half is B's)
    uint16_t match = 0xFFFF; // TnMATCHR, likewise
    uint8_t pr = 0, pmr = 0; // TnPR, TnPMR
    uint64_t value = 0;      // counter (prescaler bits included) at cycle `ref`
    uint64_t ref = 0;        // cycle count at which `value` held
    bool timed_out = false;  // TnTORIS
    EventId timeout_event = 0;
    Picos next_period = kNever; // when the next PWM period starts (deferred), kNever: none
    Picos period_scheduled = 0; // when that start was worked out (the previous period's start)
    EventId period_marker = 0;  // an event at that start, where the pin's edges are watched
    Picos last_edge = 0;        // time of the last level handed to the output
  };

  bool split() const { return cfg_ == 4; }
  bool enabled(Half h) const;
  bool pwm_mode(Half h) const;
  bool counts(Half h) const; // enabled, in a mode whose counter runs
  bool one_shot(Half h) const;
  uint64_t load(Half h) const;   // reload value of the combined counter
  uint64_t mmatch(Half h) const; // PWM match value of the combined counter
  bool inverted(Half h) const;

  uint64_t cycles_now() const;
  Picos time_of_cycle(uint64_t cycle) const;
  // Brings the half's counter and time-out flag up to now.
  void sync(Half h);
  void sync_all();
  uint32_t counter_reg(Half h) const; // TnR / TnV as read
  void load_counter(Half h, uint64_t value);
  void reschedule(Half h);
  void period_start(Half h);
  void stop_periods(Half h);
  void defer_periods();
  void settle(Picos t) override;
  Picos scheduled(Picos due) const override;
  void emit(Half h, bool level, Picos when);
  void update();
  void on_clock_change();
  void check_mode(Half h);
  void start_edges();

  int index_;
  Scheduler &sched_;
  Diagnostics &diag_;
  uint32_t cfg_ = 0, ctl_ = 0, imr_ = 0;
  std::array<HalfState, 2> h_;
  // Processor cycles counted up to `base_time_` at the clock rates in force until then.
  uint64_t base_cycles_ = 0;
  Picos base_time_ = 0;
  bool edges_demanded_ = false;
  std::function<bool(Half)> edges_watched_;
};

} // namespace vboard
