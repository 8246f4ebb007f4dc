// The vboard command's options: one table (options.cpp) that both parses the command line and
// writes --help.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/scheduler.h"
#include "board/buttons.h"
#include "board/strip.h"
#include "chip/gpio.h"
#include "machine/analog_setting.h"
#include "machine/cores.h"

namespace vboard::cli {

struct Press {
  Buttons::Button button;
  Picos at;
  Picos duration;
};

struct Typing {
  std::string text;
  Picos at;
};

// The board's side of a header pin from a time on: `--pin PC4=1@2`.
struct PinSetting {
  char port;
  int pin;
  Drive drive; // kNone: let go
  Picos at;
};

// A voltage on an analog input (or the chip's temperature) from a moment of the run on.
struct AnalogAt {
  AnalogSetting setting;
  Picos at = 0;
};

struct Options {
  std::optional<Picos> seconds; // virtual time to run, then exit
  std::optional<Picos> save_at; // --save-at T FILE: a snapshot at virtual time T into save_path
  bool headless = false;
  std::string vcd_path;
  std::string frames_path;
  std::string itm_path;        // --itm FILE|-: ITM's stimulus ports; "-" is stderr
  std::string flash_file_path; // --flash-file FILE: flash and EEPROM kept from run to run
  std::string coverage_path;   // an lcov tracefile of what the firmware ran (emulated core)
  std::string profile_path;    // the cycles by call stack, as folded stacks (emulated core)
  std::vector<Press> presses;
  std::vector<Typing> typing;
  std::vector<AnalogAt> analog;
  std::vector<std::string> probes;          // more signals for the trace
  std::string console = "stdio";            // stdio, pty, pty:LINK, tcp:[HOST:]PORT
  int console_uart = 0;                     // the UART the console is attached to
  uint32_t console_baud = 0;                // a terminal at a fixed rate; 0: it follows the UART
  std::vector<PinSetting> pins;             // header pins driven from outside
  std::vector<std::string> scenarios;       // scenario files to run and judge instead of one run
  std::string junit_path;                   // with scenarios: a JUnit XML report
  std::string web;                          // [HOST:]PORT of the web view; empty: none
  std::vector<std::string> web_allow_hosts; // --web-allow-host: more names the page may be reached by
  Strip::Part part = Strip::Part::kWs2812;
  CoreRequest core;
  std::string gdb; // --gdb [HOST:]PORT: the debug port; empty: none
  std::string save_path;
  std::string load_path;   // --load FILE: the run goes on from the snapshot in FILE
  bool gdb_wait = false;   // --gdb-wait: halted at the reset vector until the debugger lets it go
  bool part_given = false; // --part was given
  bool help = false;
};

// Parses the arguments after the program name. On bad input returns nullopt with a one-line
// `error` that starts with the option it is about.
std::optional<Options> parse_options(std::vector<std::string> args, std::string &error);

// The --help text.
std::string usage();

// Parsers of the option values: a time in seconds (a plain decimal number, not negative),
// "left|right@T[+D]", "TEXT@T" with the escapes \n \r \t \e \\ \xHH in TEXT. A refused value
// leaves in `error` what is wrong with it, without the option's name.
std::optional<Picos> parse_seconds(std::string_view text);
std::optional<Press> parse_press(std::string_view text, std::string &error);
std::optional<Typing> parse_typing(std::string_view text, std::string &error);
// "PXn=1|0|z[@T]": port A-F, pin 0-7, driven high, low or let go, from T seconds (default 0).
std::optional<PinSetting> parse_pin(std::string_view text, std::string &error);
// "INPUT=VOLTS[@T]" or "TEMP=CELSIUS[@T]" (see parse_analog_setting); without a time from the start.
std::optional<AnalogAt> parse_analog(std::string_view text, std::string &error);

} // namespace vboard::cli
