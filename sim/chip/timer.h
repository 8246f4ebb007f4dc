// General-purpose timers: the 16/32-bit timers (two 16-bit halves or one 32-bit counter) and the
// wide 32/64-bit timers (two 32-bit halves or one 64-bit counter). Modes: one-shot and periodic,
// counting down or up, with the prescaler (a true prescaler counting down, an extension of the
// counter counting up), match interrupts, snapshot and load-on-time-out; the real-time clock
// (concatenated, counting seconds of a 32.768 kHz clock on the even CCP pin); edge count and edge
// time on the CCP inputs; PWM on the CCP outputs with its edge interrupt; the ADC trigger output
// (TnOTE), the wait-on-trigger daisy chain, the synchronised start (GPTMSYNC of timer 0) and one
// uDMA request per half.
//
// Counters are not stepped by events: each half keeps the value it had at a reference cycle and
// its current value is computed from the elapsed processor cycles when it is read. The counter is
// kept as a down counter whatever the direction: counting up, the register shows the load value
// less it. Events are scheduled only for what must happen at a moment of its own: a time-out or a
// match that somebody listens to (an unmasked interrupt, the ADC trigger, a uDMA channel, a timer
// waiting on this one). When edge tracing is on, the start of each PWM period, which hands over
// that period's edges, is deferred work (Scheduler::defer): the periods are carried out in one go
// whenever an event or an access after them comes, each with the registers as they were at its
// start (a register write comes after every period before it has been carried out). Where the
// output's pin reports its edges to software at once (edges_watched), each period start is an event
// as well.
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

  // `index` names the timer (TIMER0 .. TIMER5, or WTIMER0 .. WTIMER5 when `wide`).
  Timer(int index, Scheduler &sched, Diagnostics &diag, bool wide = false);
  ~Timer() override { sched_.defer(*this, kNever); }

  std::string name() const override;
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  bool wide() const { return wide_; }

  // Test backdoor: the fraction of time the half's CCP output is high, 0 to 1. A half that is not
  // running in PWM mode holds its output low.
  double duty(Half half) const;
  // Whether the half counts in PWM mode now.
  bool pwm_running(Half half) const;

  // --- Outputs.
  // The interrupt lines of the two halves (raw status AND mask, or the half's uDMA completion).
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
  // Whether the half drives its CCP pin: in PWM mode; in every other mode the pin is the timer's
  // input.
  Line ccp_drive_a, ccp_drive_b;
  Line &ccp_drive(Half h) { return h == Half::kA ? ccp_drive_a : ccp_drive_b; }
  // A pulse on each time-out of a half whose TnOTE bit is set: the ADC's timer trigger.
  Line adc_trigger;
  // A pulse on each time-out of the timer's last link in the daisy chain (timer B when split,
  // timer A when concatenated): the next timer's wait-on-trigger input.
  Line chain_out;
  // One uDMA request per half, raised for a moment on each time-out, match, capture event and
  // capture match.
  Line dma_a, dma_b;
  Line &dma(Half h) { return h == Half::kA ? dma_a : dma_b; }
  // Whether a uDMA channel would answer the half's requests; a time-out then is an event. Set by
  // the board.
  void set_dma_wanted(std::function<bool(Half)> wanted) { dma_wanted_ = std::move(wanted); }
  // Whether the next timer in the chain waits on this one (its time-outs then are events). Set by
  // the board.
  void set_chain_wanted(std::function<bool()> wanted) { chain_wanted_ = std::move(wanted); }
  // GPTMSYNC, which only timer 0 implements: the fields written, for the board to hand to every
  // timer's sync_input. Set by the board.
  void set_sync_output(std::function<void(uint32_t)> out) { sync_out_ = std::move(out); }

  // --- Inputs.
  // The edges of a pin handed to the half's CCP input (the board passes them on only while the pin
  // is the timer's).
  void ccp_edges(Half h, const Edge *edges, size_t count);
  // A pulse from the previous timer in the daisy chain: starts timer A if it waits on a trigger.
  void chain_input();
  // Whether timer A waits on the chain now.
  bool waits_on_chain() const;
  // One timer's two-bit field of GPTMSYNC (bit 0: timer A, bit 1: timer B): a time-out of those
  // halves now.
  void sync_input(unsigned halves);
  // The completion of the half's uDMA channel.
  void set_dma_done(Half h, bool done);
  // The 32.768 kHz clock on the even CCP pin that the real-time clock counts, in Hz (0: none; the
  // board drives none).
  void set_rtc_clock_hz(uint32_t hz);

private:
  struct HalfState {
    uint32_t mr = 0;          // TnMR
    uint32_t ilr = 0;         // TnILR (a half's bits; concatenated, A's upper bits are B's)
    uint32_t match = 0;       // TnMATCHR, likewise
    uint32_t pr = 0, pmr = 0; // TnPR, TnPMR
    uint64_t value = 0;       // down counter (prescaler bits included) at cycle `ref`
    uint64_t ref = 0;         // cycle count at which `value` held
    uint64_t captured = 0;    // TnR in edge-time and snapshot modes
    bool waiting = false;     // enabled with TnWOT, not yet triggered
    bool dma_done = false;
    EventId timeout_event = 0;
    Picos next_period = kNever; // when the next PWM period starts (deferred), kNever: none
    Picos period_scheduled = 0; // when that start was worked out (the previous period's start)
    EventId period_marker = 0;  // an event at that start, where the pin's edges are watched
    Picos last_edge = 0;        // time of the last level handed to the output
  };

  unsigned width() const { return wide_ ? 32 : 16; }
  uint64_t half_mask() const { return wide_ ? 0xFFFFFFFFull : 0xFFFFull; }
  uint32_t prescale_mask() const { return wide_ ? 0xFFFF : 0xFF; }
  bool split() const { return cfg_ == 4; }
  bool concatenated() const { return cfg_ == 0; }
  bool rtc() const { return cfg_ == 1; }
  bool enabled(Half h) const;
  bool pwm_mode(Half h) const;
  bool capture(Half h) const;    // edge count or edge time
  bool edge_time(Half h) const;  // capture, TnCMR set
  bool edge_count(Half h) const; // capture, TnCMR clear
  bool up(Half h) const;         // counts up (one-shot, periodic and capture modes)
  bool extended(Half h) const;   // the prescaler extends the counter instead of dividing
  bool counts(Half h) const;     // enabled, in a mode whose counter runs with the clock
  bool one_shot(Half h) const;
  uint64_t load(Half h) const;         // reload value of the combined counter
  uint64_t mmatch(Half h) const;       // match value with its prescale match
  uint64_t match_target(Half h) const; // the down counter's value at which a match is seen
  uint64_t shown(Half h) const;        // the counter as the direction shows it
  bool inverted(Half h) const;
  unsigned event_kind(Half h) const; // TnEVENT: 0 rising, 1 falling, 3 both

  uint64_t cycles_now() const;
  Picos time_of_cycle(uint64_t cycle) const;
  // Brings the half's counter and its status up to now.
  void sync(Half h);
  void sync_all();
  bool quiet(Half h) const;
  void timeout_outputs(Half h);
  void pulse(Line &line);
  void dma_pulse(Half h);
  uint32_t counter_reg(Half h, bool value_reg) const; // TnR / TnV as read
  uint32_t prescale_reg(Half h) const;                // TnPS / TnPV as read
  void load_counter(Half h, uint64_t value);
  uint64_t start_value(Half h) const;
  bool wants_timeouts(Half h) const;
  uint64_t next_event(Half h) const;
  void reschedule(Half h);
  void reschedule_all();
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
  void write_ctl(uint32_t value);
  void write_register(uint32_t offset, uint32_t value, unsigned size);
  [[gnu::noinline]] void capture_edges(Half h, const Edge *edges, size_t count);
  uint64_t rtc_count() const;
  void rtc_rebase();
  void reschedule_rtc();

  int index_;
  bool wide_;
  Scheduler &sched_;
  Diagnostics &diag_;
  uint32_t cfg_ = 0, ctl_ = 0, imr_ = 0, ris_ = 0;
  std::array<HalfState, 2> h_;
  // Processor cycles counted up to `base_time_` at the clock rates in force until then.
  uint64_t base_cycles_ = 0;
  Picos base_time_ = 0;
  bool edges_demanded_ = false;
  std::function<bool(Half)> edges_watched_, dma_wanted_;
  std::function<bool()> chain_wanted_;
  std::function<void(uint32_t)> sync_out_;
  // The real-time clock: seconds counted at `rtc_ref_time_`, and the clock on its pin.
  uint64_t rtc_value_ = 0;
  Picos rtc_ref_time_ = 0;
  uint32_t rtc_hz_ = 0;
  EventId rtc_event_ = 0;
  bool rtc_warned_ = false;
};

} // namespace vboard
