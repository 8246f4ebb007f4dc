/*
 * Turns the command line into an Options, or into a one-line error. parse_options has make_app
 * build a CLI11 parser from the table in declare, whose callbacks check each value and store it
 * straight into the Options; CLI11's exceptions are then reworded to one form, and checks that
 * span several options follow. The parse_* functions read the small value formats, and most of
 * them get their times from parse_seconds. usage builds the same parser just to print its help, so
 * the help and the accepted options come from one table.
 */
#include "cli/options.h"

#include "base/escapes.h"
#include "machine/rig.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>

namespace vboard::cli {

namespace {

// Virtual time a run may cover: 1000 days, past the firmware's 32-bit tick wrap (about 497 days).
constexpr double kMaxSeconds = 1000.0 * 86400.0;

// --help: where an option's description starts, and the width it is wrapped to.
constexpr size_t kHelpColumn = 23;
constexpr size_t kHelpWidth = 100;

constexpr const char *kDescription =
    R"(Runs the LED light's firmware on the virtual board. In a terminal it shows the 15 strip LEDs, the
board LED and the console live; keys:
  Left / Right arrow   press the left / right button for a moment
  Down / Up arrow      hold the left / right button down (again: release it)
  q, Ctrl-C            quit
  any other key        typed on the console's receive line
)";

constexpr const char *kFooter =
    R"(Bad options or values, and files that cannot be written, end the command with status 2; a run in
which the firmware stopped in a fault handler ends with status 1.)";

// `text` followed by `value` in quotes. (Built by appending: GCC 12 at -O3 warns falsely about
// prepending a literal to a temporary string.)
std::string quoted(std::string_view text, std::string_view value) {
  std::string q(text);
  q += '\'';
  q.append(value);
  q += '\'';
  return q;
}

// A message as one line a terminal shows as it is: control characters and bytes outside printable
// ASCII (from the arguments it quotes) written as \xHH.
std::string one_line(std::string_view message) {
  // A line feed becomes \x0A. Text in UTF-8 is escaped byte by byte, so a two-byte letter gives
  // two escapes.
  std::string out;
  for (char c : message) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// Puts `last` before the final word and `between` before the others: a, b and c with ", " and " or
// " give "a, b or c". One word stands alone, and no words give an empty string.
std::string join(const std::vector<std::string> &words, std::string_view between, std::string_view last) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    out += i == 0 ? "" : i + 1 == words.size() ? last : between;
    out += words[i];
  }
  return out;
}

std::vector<std::string> part_names() {
  std::vector<std::string> names;
  // Counts on the parts being numbered from 0 without gaps and on kSk6812 being the last; a part
  // added after it would be missing from the help and from the error text.
  for (int p = 0; p <= int(Strip::Part::kSk6812); ++p) {
    names.emplace_back(Strip::part_name(Strip::Part(p)));
  }
  return names;
}

// The cores, the default first.
std::vector<const CoreKind *> cores_default_first() {
  std::vector<const CoreKind *> cores;
  // By reference, because pointers to the table's own elements are kept; pointers to a loop copy
  // would dangle.
  for (const CoreKind &k : core_kinds()) {
    cores.insert(k.is_default ? cores.begin() : cores.end(), &k);
  }
  return cores;
}

std::vector<std::string> core_names() {
  std::vector<std::string> names;
  for (const CoreKind *k : cores_default_first()) {
    names.emplace_back(k->name);
  }
  return names;
}

// `text` broken into lines of at most `width` at spaces.
std::string wrap(std::string_view text, size_t width) {
  // `line` is the length of the current line. At width 10, "press left" fits exactly (5 + 1 + 4),
  // and "button" would make 17, so it starts a new line. A word longer than the width is not split
  // but gets a line to itself.
  std::string out;
  size_t line = 0;
  while (!text.empty()) {
    size_t end = text.find(' ');
    std::string_view word = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line > 0 && line + 1 + word.size() > width) {
      out += '\n';
      line = 0;
    } else if (line > 0) {
      out += ' ';
      ++line;
    }
    out.append(word);
    line += word.size();
  }
  return out;
}

// --help: the usage line, the description, the options with their descriptions wrapped beside
// them, and what the exit status says.
class HelpFormatter : public CLI::Formatter {
public:
  HelpFormatter() {
    column_width(kHelpColumn);
    label("Usage", "usage");
    label("OPTIONS", "options");
  }
  std::string make_help(const CLI::App *app, std::string name, CLI::AppFormatMode mode) const override {
    return make_usage(app, name) + "\n" + app->get_description() + make_groups(app, mode) + "\n" +
           app->get_footer() + "\n";
  }
  std::string make_option_desc(const CLI::Option *opt) const override {
    // Leaves 100 - 23 = 77 columns for the text beside the option names.
    return wrap(opt->get_description(), kHelpWidth - kHelpColumn);
  }
};

// Takes one value of an option: stores what `text` says and returns "", or returns what is wrong
// with it.
using Take = std::function<std::string(std::string_view text)>;

// An option with a value, each occurrence of which goes through `take`; a refused value ends the
// parse with "NAME: what is wrong".
CLI::Option *value(CLI::App &app, const std::string &name, const std::string &value_name,
                   const std::string &help, Take take) {
  // The callback is empty because `take` does the storing, while CLI11 runs it over the values.
  // CLI11 puts the option's name in front of the message thrown here, so a `take` returns the
  // reason alone.
  return app.add_option(name, CLI::callback_t{}, help)
      ->type_name(value_name)
      ->each([take = std::move(take)](const std::string &v) {
        if (std::string wrong = take(v); !wrong.empty()) {
          throw CLI::ValidationError(wrong);
        }
      });
}

// Keeps a reference to `to`, so the string must outlive the parse. Only an empty name is refused;
// whether the file can be opened is not looked at here.
Take file_name(std::string &to) {
  return [&to](std::string_view v) -> std::string {
    if (v.empty()) {
      return "expected a file name";
    }
    to = v;
    return {};
  };
}

// The option table.
void declare(CLI::App &app, Options &o) {
  value(app, "--seconds", "S",
        "run S seconds of virtual time, then exit (headless: as fast as possible); without it the run "
        "keeps pace with the wall clock until it is stopped",
        [&o](std::string_view v) -> std::string {
          auto s = parse_seconds(v);
          // The test for 0 comes after rounding to picoseconds, so a positive value such as 1e-13
          // is refused as well.
          if (!s || *s == 0) {
            return quoted("expected a number of seconds above 0 and at most 86400000 (1000 days), got ", v);
          }
          o.seconds = s;
          return {};
        });
  app.add_flag("--headless", o.headless,
               "no live view; the console's output goes to stdout (also when stdout is not a terminal)");
  value(app, "--vcd", "FILE",
        "record a VCD trace (1 ns): ws, uart_tx, uart_rx, trace, led_r, led_g, led_b, btn_left, btn_right",
        file_name(o.vcd_path));
  value(app, "--probe", "NAME",
        "record one more signal in the trace: a pin (pa0 ... pf7) or a peripheral's line (ssi2_irq, "
        "ssi2_tx_dma_single, ssi2_tx_dma_burst, udma_ch13_done, uart0_irq, timer0_ccp_b, systick_irq, ...); "
        "may "
        "be repeated",
        [&o](std::string_view v) -> std::string {
          // Only an empty name is refused here; a name that matches no signal passes the parse.
          if (v.empty()) {
            return "expected a signal name";
          }
          o.probes.emplace_back(v);
          return {};
        })
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  value(app, "--console", "C",
        "where the console is: stdio (default; stdout when headless), pty (a pseudo-terminal; pty:LINK also "
        "makes a link to it, e.g. pty:build/console), tcp:PORT or tcp:HOST:PORT (one client at a time; "
        "127.0.0.1 unless a host is given)",
        [&o](std::string_view v) -> std::string {
          // Only the form's beginning is checked: what follows "pty:" or "tcp:" is stored as it
          // stands.
          if (v != "stdio" && v != "pty" && !v.starts_with("pty:") && !v.starts_with("tcp:")) {
            return quoted("expected stdio, pty, pty:LINK, tcp:PORT or tcp:HOST:PORT, got ", v);
          }
          o.console = v;
          return {};
        });
  value(app, "--console-uart", "N",
        "the UART (0-7) the console is attached to, on its pins (UART1: PB0/PB1); default 0, the board's "
        "USB serial port",
        [&o](std::string_view v) -> std::string {
          // Exactly one digit is taken, so "07" is refused and the subtraction below gives the
          // number itself.
          if (v.size() != 1 || v[0] < '0' || v[0] > '7') {
            return quoted("expected a UART from 0 to 7, got ", v);
          }
          o.console_uart = v[0] - '0';
          return {};
        });
  value(app, "--console-baud", "N",
        "the console is a terminal at N baud (300 to 5000000); by default it follows the rate the firmware "
        "sets on its UART",
        [&o](std::string_view v) -> std::string {
          uint32_t baud = 0;
          auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), baud);
          // The end must be reached, so "9600x" is refused; a number too large for 32 bits comes
          // back as an error code, not as a wrapped value.
          if (ec != std::errc() || end != v.data() + v.size() || baud < 300 || baud > 5'000'000) {
            return quoted("expected a rate from 300 to 5000000 baud, got ", v);
          }
          o.console_baud = baud;
          return {};
        });
  value(app, "--pin", "PXn=V[@T]",
        "drive a header pin from outside from T seconds on (default 0): 1 high, 0 low, z let go, e.g. "
        "PC4=1@0.5; repeatable (probe it with --probe pc4)",
        [&o](std::string_view v) -> std::string {
          std::string error;
          // On failure parse_pin leaves the full message in `error`, which is handed on as the
          // reason.
          auto p = parse_pin(v, error);
          if (!p) {
            return error;
          }
          o.pins.push_back(*p);
          return {};
        })
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // Stored by CLI11 itself, without a `take`. The option takes every plain argument that follows
  // it as one more file.
  app.add_option(
         "--scenario", o.scenarios,
         "run the scenario files (YAML) and judge them, each on the cores it names (only on --core's, "
         "when given), instead of one run; exit 0 when all pass, 1 when one fails, 2 for a bad file")
      ->type_name("FILE...")
      ->expected(1, -1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  value(app, "--junit", "FILE", "with --scenario: also write the results as JUnit XML",
        file_name(o.junit_path));
  value(app, "--web", "[HOST:]PORT",
        "serve the board live to browsers at http://HOST:PORT/ (127.0.0.1 unless a host is given; port 0 "
        "picks a free one): strip, board LED, buttons, console, run controls and plots",
        [&o](std::string_view v) -> std::string {
          if (v.empty()) {
            return "expected [HOST:]PORT";
          }
          o.web = v;
          return {};
        });
  value(app, "--web-allow-host", "NAME",
        "with --web: one more name the page may be reached by (the Host header; 127.0.0.1, localhost, "
        "::1 and --web's host always are); may be repeated",
        [&o](std::string_view v) -> std::string {
          if (v.empty() || v.find_first_of(" /\t\r\n") != std::string_view::npos) {
            return quoted("expected a host name, got ", v);
          }
          o.web_allow_hosts.emplace_back(v);
          return {};
        })
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  value(app, "--frames", "FILE", "one JSON object per frame the strip latches: time, 15 colours, violations",
        file_name(o.frames_path));
  value(app, "--itm", "FILE|-",
        "write what the firmware sends to the ITM's stimulus ports to FILE (- for stderr): port 0's "
        "bytes as they are, the other ports' writes as lines 'itm N: 0xVALUE'",
        file_name(o.itm_path));
  value(app, "--flash-file", "FILE",
        "keep the chip's flash and EEPROM in FILE from run to run: loaded at the start (into the pages "
        "the image leaves erased), written back at the end",
        file_name(o.flash_file_path));
  value(app, "--press", "B@T[+D]",
        "press button B (left or right) at T seconds for D seconds (default 0.1); may be repeated",
        [&o](std::string_view v) {
          std::string wrong;
          // parse_press clears `wrong` when it succeeds, so the string returned is empty exactly
          // when a press was stored.
          if (auto p = parse_press(v, wrong)) {
            o.presses.push_back(*p);
          }
          return wrong;
        })
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  value(app, "--type", "TEXT@T",
        R"(type TEXT on the console at T seconds (escapes \r \n \t \e \\ \xHH); may be repeated)",
        [&o](std::string_view v) {
          std::string wrong;
          if (auto t = parse_typing(v, wrong)) {
            o.typing.push_back(*t);
          }
          return wrong;
        })
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  value(app, "--analog", "IN=V[@T]",
        "a voltage on an analog input from T seconds on (default: from the start): an ADC input by pin "
        "(PE3) or name (AIN0-11), a comparator input (PC6 or C0+, C0-, C1+, C1-), or TEMP=CELSIUS for "
        "the chip's temperature sensor; inputs left alone read 0 V, the sensor 25 degrees; may be "
        "repeated",
        [&o](std::string_view v) {
          std::string wrong;
          if (auto a = parse_analog(v, wrong)) {
            o.analog.push_back(*a);
          }
          return wrong;
        })
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  const auto parts = part_names();
  value(app, "--part", "P",
        "the LED part whose timing the strip checks: " + parts.front() + " (default), " +
            join({parts.begin() + 1, parts.end()}, ", ", ", "),
        [&o, parts](std::string_view v) -> std::string {
          auto p = Strip::part_from_name(v);
          if (!p) {
            return quoted("unknown LED part ", v) + " (" + join(parts, ", ", ", ") + ")";
          }
          o.part = *p;
          // Also set when the default part is named, so that asking for it can be told from
          // leaving the option out.
          o.part_given = true;
          return {};
        });
  std::string cores;
  for (const CoreKind *k : cores_default_first()) {
    // Both tests see `cores` as it was before this append, so only the first core gets "(default)"
    // and no separator: "a (default), what a runs; b, what b runs".
    cores += std::string(cores.empty() ? "" : "; ") + std::string(k->name) +
             (cores.empty() ? " (default), " : ", ") + std::string(k->summary);
  }
  value(app, "--core", join(core_names(), "|", "|"), "the core that runs the firmware: " + cores,
        [&o](std::string_view v) -> std::string {
          // Fetched again when the option is parsed, so the callback holds no reference to a local
          // of declare.
          auto names = core_names();
          if (std::find(names.begin(), names.end(), v) == names.end()) {
            return quoted("expected " + join(names, ", ", " or ") + ", got ", v);
          }
          o.core.name = v;
          return {};
        });
  value(app, "--image", "FILE",
        "the image the emulated core runs (default: firmware.elf next to vboard, else in the build's bin "
        "folder)",
        file_name(o.core.image_path));
  app.add_flag("--stats", o.core.stats,
               "at the end, on stderr: the instructions and cycles run, cycles per entry of each interrupt "
               "handler and per call of WS2812update, and the deepest stack (emulated core)");
  value(app, "--coverage", "FILE",
        "an lcov tracefile of the lines, functions and branches the firmware ran (emulated core; genhtml "
        "makes it a report)",
        file_name(o.coverage_path));
  value(app, "--profile", "FILE",
        "the processor's cycles by call stack as folded stacks (flame graphs, speedscope), and a table of "
        "the top functions and the handlers on stderr (emulated core)",
        file_name(o.profile_path));
  value(app, "--gdb", "[HOST:]PORT",
        "a GDB server on the emulated core: gdb-multiarch build/bin/firmware.elf -ex 'target remote :PORT' "
        "(127.0.0.1 unless a host is given; port 0 picks a free one)",
        [&o](std::string_view v) -> std::string {
          if (v.empty()) {
            return "expected PORT or HOST:PORT";
          }
          o.gdb = v;
          // Set together with the address, so the request for the core says that a debugger will
          // attach.
          o.core.debugger = true;
          return {};
        });
  app.add_flag("--gdb-wait", o.gdb_wait,
               "with --gdb: the processor stays halted at the reset vector until the debugger lets it go");
  // Declared without value() because its two values belong together: this callback gets both at
  // once, whereas a `take` sees one value at a time. Its messages therefore spell out the option's
  // name themselves.
  app.add_option(
         "--save-at",
         [&o](const CLI::results_t &r) {
           if (r.size() != 2) {
             throw CLI::ValidationError("--save-at: expected a time and a file name");
           }
           auto t = parse_seconds(r.at(0));
           // Unlike --seconds, a time of 0 is accepted here.
           if (!t) {
             throw CLI::ValidationError(quoted("--save-at: expected a time in seconds, got ", r.at(0)));
           }
           if (r.at(1).empty()) {
             throw CLI::ValidationError("--save-at: expected a file name after the time");
           }
           // Time and path are stored only after both have been checked, so they are set as a
           // pair.
           o.save_at = t;
           o.save_path = r.at(1);
           return true;
         },
         "at T seconds of virtual time write a snapshot of the run to FILE; the run goes on (emulated core)")
      ->type_name("T FILE")
      ->expected(2);
  value(
      app, "--load", "FILE",
      "start from the snapshot in FILE (made with --save-at) instead of power-on: the run is made again from "
      "its inputs and checked against the state it holds; times (--seconds, --press, --type) still count "
      "from power-on (emulated core)",
      file_name(o.load_path));
  app.set_help_flag("--help", "this text");
}

// Makes an App of the table, storing into `o`.
std::unique_ptr<CLI::App> make_app(Options &o) {
  auto app = std::make_unique<CLI::App>(kDescription, "vboard");
  app->formatter(std::make_shared<HelpFormatter>());
  app->footer(kFooter);
  app->set_help_flag(); // the table adds it last, so that it is listed last
  app->allow_extras();  // reported below, in the form of the other errors
  // Defaults apply to options added afterwards, so these two lines must come before declare. With
  // TakeLast, "--seconds 1 --seconds 2" is no error and runs 2 seconds; options that gather values
  // choose TakeAll themselves.
  app->option_defaults()->group("options")->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Refuses a value that would turn a flag off, such as --headless=false; mismatch() words the
  // error.
  app->option_defaults()->disable_flag_override();
  declare(*app, o);
  return app;
}

// CLI11 says that an option lacks its value, or that a flag was given one; in the form of the other
// errors. Its message starts with the option's name, with or without the dashes.
std::string mismatch(const CLI::App &app, const CLI::ArgumentMismatch &e) {
  std::string_view what = e.what();
  for (const CLI::Option *opt : app.get_options()) {
    std::string name = opt->get_name();
    // Dropping two characters relies on every option in the table having a name that starts with
    // "--".
    for (std::string_view n : {std::string_view(name), std::string_view(name).substr(2)}) {
      // The character after the name must end it; otherwise a message about --gdb-wait would be
      // taken for one about --gdb.
      if (what.starts_with(n) && what.size() > n.size() && (what[n.size()] == ':' || what[n.size()] == ' ')) {
        // A flag expects no values, so its minimum is 0 and the fault can only be a value too
        // many; for the other options one is lacking.
        return opt->get_expected_min() == 0 ? name + " takes no value" : name + ": missing value";
      }
    }
  }
  return std::string(what);
}

} // namespace

std::optional<Picos> parse_seconds(std::string_view text) {
  // A decimal number: digits with at most one decimal point, then an optional exponent (e or E, an
  // optional sign, digits). No sign in front, no spaces, no words such as "inf" or "nan".
  size_t i = 0;
  // The form is checked by hand first because from_chars would also take "-1", "inf" and "nan".
  // "1.5", ".5", "5." and "1e-3" pass.
  bool digit = false, point = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      digit = true;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  // Refuses an empty text, a lone "." and an exponent without a number, such as "e3".
  if (!digit) {
    return std::nullopt;
  }
  if (i < text.size()) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      ++i;
    }
    // Nothing follows the e or its sign, as in "1e" or "1e+".
    if (i == text.size()) {
      return std::nullopt;
    }
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') {
        return std::nullopt;
      }
    }
  }
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number outside the range of double, such as 1e999, shows in `ec`. The limit itself,
  // 86400000, is accepted, and the negated comparison would refuse a NaN too.
  if (ec != std::errc() || end != text.data() + text.size() || !(v <= kMaxSeconds)) {
    return std::nullopt;
  }
  // Rounded, since most decimal fractions are not exact in binary and cutting off could lose a
  // picosecond.
  return Picos(std::round(v * double(kSecond))); // (beyond 106 days llround would overflow)
}

std::optional<AnalogAt> parse_analog(std::string_view text, std::string &error) {
  AnalogAt a;
  // "PE3=1.5@2" splits into the setting "PE3=1.5" and the time 2 s. Without '@' the whole text is
  // the setting, and `at` keeps its default.
  size_t at = text.rfind('@');
  if (at != std::string_view::npos) {
    auto when = parse_seconds(text.substr(at + 1));
    if (!when) {
      error = quoted("expected a time in seconds after '@', got ", text.substr(at + 1));
      return std::nullopt;
    }
    a.at = *when;
    text = text.substr(0, at);
  }
  auto s = parse_analog_setting(text, error);
  if (!s) {
    return std::nullopt;
  }
  a.setting = *s;
  return a;
}

std::optional<Press> parse_press(std::string_view text, std::string &error) {
  // Each failure below gives this same message, so it is set in advance and cleared on success. A
  // caller must go by the result, not by `error`, until the function has returned.
  error = quoted("expected left|right@SECONDS[+SECONDS] (0 to 86400000 seconds), got ", text);
  size_t at = text.find('@');
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view name = text.substr(0, at), rest = text.substr(at + 1);
  Press p{};
  auto button = Buttons::from_name(name);
  if (!button) {
    return std::nullopt;
  }
  p.button = *button;
  // "left@2+0.5" gives the time 2 and the duration 0.5. The first '+' always divides the two, so
  // an exponent in the time is written without a plus sign: 1e3.
  size_t plus = rest.find('+');
  // Without a '+', `plus` is npos and substr yields all of `rest`.
  auto when = parse_seconds(rest.substr(0, plus));
  if (!when) {
    return std::nullopt;
  }
  p.at = *when;
  p.duration = Rig::kPress;
  if (plus != std::string_view::npos) {
    auto d = parse_seconds(rest.substr(plus + 1));
    // A press must last for some time, so a duration that rounds to 0 is refused, while a start at
    // 0 is fine.
    if (!d || *d == 0) {
      return std::nullopt;
    }
    p.duration = *d;
  }
  error.clear();
  return p;
}

std::optional<PinSetting> parse_pin(std::string_view text, std::string &error) {
  // Set in advance for all the failures below, as in parse_press, and cleared on success.
  error = quoted("expected PXn=1|0|z[@SECONDS] with X from A to F and n from 0 to 7, got ", text);
  size_t eq = text.find('=');
  if (eq != 3 || (text[0] != 'P' && text[0] != 'p')) {
    return std::nullopt;
  }
  PinSetting p{};
  // A lower-case port is accepted. The cast matters because toupper is undefined for negative char
  // values.
  p.port = char(std::toupper(static_cast<unsigned char>(text[1])));
  if (p.port < 'A' || p.port > 'F' || text[2] < '0' || text[2] > '7') {
    return std::nullopt;
  }
  p.pin = text[2] - '0';
  std::string_view rest = text.substr(eq + 1);
  size_t at = rest.find('@');
  // Without '@' this is all of `rest`, and the time stays as the initialisation above left it.
  std::string_view level = rest.substr(0, at);
  if (level == "1") {
    p.drive = Drive::kHigh;
  } else if (level == "0") {
    p.drive = Drive::kLow;
  } else if (level == "z" || level == "Z") {
    p.drive = Drive::kNone;
  } else {
    return std::nullopt;
  }
  if (at != std::string_view::npos) {
    auto when = parse_seconds(rest.substr(at + 1));
    if (!when) {
      return std::nullopt;
    }
    p.at = *when;
  }
  error.clear();
  return p;
}

std::optional<Typing> parse_typing(std::string_view text, std::string &error) {
  // The time follows the last '@', so the text itself may hold one.
  size_t at = text.rfind('@');
  auto when = at == std::string_view::npos ? std::nullopt : parse_seconds(text.substr(at + 1));
  if (!when) {
    error = quoted("expected TEXT@SECONDS (0 to 86400000 seconds), got ", text);
    return std::nullopt;
  }
  // The escapes are resolved only after the split, so the '@' searched for above is one literally
  // in the argument. On a bad escape the message is the one from unescape.
  auto s = unescape(text.substr(0, at), error);
  if (!s) {
    return std::nullopt;
  }
  if (s->empty()) {
    error = "no text before '@'";
    return std::nullopt;
  }
  return Typing{*s, *when};
}

std::optional<Options> parse_options(std::vector<std::string> args, std::string &error) {
  // Declared before the parser, whose callbacks hold references into it, so it is destroyed after
  // the parser.
  Options o;
  auto app = make_app(o);
  std::reverse(args.begin(), args.end()); // CLI11 takes them last first
  try {
    app->parse(std::move(args));
  } catch (const CLI::CallForHelp &) {
    // Returned at once: the checks below are skipped, since a caller that sees `help` needs
    // nothing else.
    o.help = true;
    return o;
  } catch (const CLI::ArgumentMismatch &e) {
    // ArgumentMismatch is a kind of ParseError, so it has to be caught first to get its own
    // wording.
    error = one_line(mismatch(*app, e));
    return std::nullopt;
  } catch (const CLI::ParseError &e) {
    error = one_line(e.what());
    return std::nullopt;
  }
  // Compared only when both times were given; a snapshot exactly at the end of the run is allowed.
  if (o.save_at && o.seconds && *o.save_at > *o.seconds) {
    error = "--save-at: the time is past the end of the run (--seconds)";
    return std::nullopt;
  }
  if (auto rest = app->remaining(); !rest.empty()) {
    const std::string &arg = rest.front();
    // Only the first leftover is reported. A lone "-" counts as an argument, not as an option,
    // hence the length test.
    error =
        one_line(quoted(arg.size() > 1 && arg[0] == '-' ? "unknown option " : "unexpected argument ", arg) +
                 " (see --help)");
    return std::nullopt;
  }
  return o;
}

std::string usage() {
  // The table needs somewhere to store values; nothing is parsed here, so this one is thrown away.
  Options o;
  return make_app(o)->help();
}

} // namespace vboard::cli
