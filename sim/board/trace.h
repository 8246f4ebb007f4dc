// The trace recorder: a VCD file of the board's signals as a logic analyser on the pins would take
// them: the strip's data line, the console's two lines, the trace pin, the RGB LED's three pins and
// the two buttons. Timescale 1 ns; every signal's value is dumped at time 0.
//
// Pin changes arrive from the GPIO ports' listeners with their times. A serial shifter hands over
// the levels of a whole character at once, so changes of different pins do not arrive in time
// order; they are kept until virtual time has passed them (no later change can come before now) and
// written in time order.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "chip/gpio.h"
#include "chip/timer.h"
#include "base/scheduler.h"

namespace vboard {

class Trace {
public:
  // A probe on one pin: the signal's name in the file, the port ('A', 'B', 'F') and the pin.
  struct Probe {
    std::string_view name;
    char port;
    int pin;
  };
  static constexpr Probe kProbes[] = {
      {"ws", 'B', 7},    {"uart_tx", 'A', 1}, {"uart_rx", 'A', 0},  {"trace", 'B', 4},     {"led_r", 'F', 1},
      {"led_g", 'F', 3}, {"led_b", 'F', 2},   {"btn_left", 'F', 4}, {"btn_right", 'F', 0},
  };
  static constexpr size_t kSignals = sizeof(kProbes) / sizeof(kProbes[0]);

  // Records between start() and stop(); the timers are asked for their PWM edges while a recording
  // runs.
  Trace(Scheduler &sched, Gpio &porta, Gpio &portb, Gpio &portf, Timer &timer0, Timer &timer1);
  ~Trace();
  Trace(const Trace &) = delete;
  Trace &operator=(const Trace &) = delete;

  // Opens `path` and writes the header and the current level of every signal at time 0. Returns
  // false with `error` set if the file cannot be written.
  bool start(const std::string &path, std::string &error);
  // Writes what is left and closes the file. Returns false with `error` set if a write failed.
  bool stop(std::string &error);
  bool recording() const { return out_.is_open(); }
  // Writes the changes that virtual time has passed.
  void flush();

private:
  struct Change {
    Picos when;
    uint64_t seq;
    uint8_t signal;
    bool level;
  };
  void listen();
  void on_pin(char port, int pin, bool level, Picos when);
  void write_until(Picos limit, bool all);
  static std::string code(size_t signal);

  Scheduler &sched_;
  Gpio *ports_[3];
  Timer &timer0_;
  Timer &timer1_;
  // Signal index by port (A, B, F) and pin; -1: not probed.
  int8_t signal_of_[3][8];
  std::ofstream out_;
  std::vector<Change> pending_;
  uint64_t seq_ = 0;
  bool last_[kSignals] = {};
  uint64_t last_time_ = 0; // nanoseconds
  bool listening_ = false;
};

} // namespace vboard
