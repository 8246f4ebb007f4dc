#include "cli/options.h"

#include <charconv>
#include <cmath>
#include <functional>

namespace vboard::cli {

namespace {

constexpr Picos kDefaultPress = 100 * kMs;
// Virtual time a run may cover: 1000 days, past the firmware's 32-bit tick wrap (about 497 days).
constexpr double kMaxSeconds = 1000.0 * 86400.0;

// `text` followed by `value` in quotes. (Built by appending: GCC 12 at -O3 warns falsely about
// prepending a literal to a temporary string.)
std::string quoted(std::string_view text, std::string_view value) {
  std::string q(text);
  q += '\'';
  q.append(value);
  q += '\'';
  return q;
}

// One option: its name, whether it takes a value, what it does with it.
struct OptionDef {
  std::string_view name;
  bool takes_value;
  std::function<bool(Options &, std::string_view, std::string &)> apply;
};

const std::vector<OptionDef> &option_table() {
  static const std::vector<OptionDef> table = {
      {"--help", false,
       [](Options &o, std::string_view, std::string &) {
         o.help = true;
         return true;
       }},
      {"--headless", false,
       [](Options &o, std::string_view, std::string &) {
         o.headless = true;
         return true;
       }},
      {"--seconds", true,
       [](Options &o, std::string_view v, std::string &e) {
         auto s = parse_seconds(v);
         if (!s || *s == 0) {
           e = quoted("--seconds: expected a positive number of seconds, got ", v);
           return false;
         }
         o.seconds = s;
         return true;
       }},
      {"--vcd", true,
       [](Options &o, std::string_view v, std::string &e) {
         if (v.empty()) {
           e = "--vcd: expected a file name";
           return false;
         }
         o.vcd_path = v;
         return true;
       }},
      {"--frames", true,
       [](Options &o, std::string_view v, std::string &e) {
         if (v.empty()) {
           e = "--frames: expected a file name";
           return false;
         }
         o.frames_path = v;
         return true;
       }},
      {"--press", true,
       [](Options &o, std::string_view v, std::string &e) {
         auto p = parse_press(v, e);
         if (p) {
           o.presses.push_back(*p);
         }
         return p.has_value();
       }},
      {"--type", true,
       [](Options &o, std::string_view v, std::string &e) {
         auto t = parse_typing(v, e);
         if (t) {
           o.typing.push_back(*t);
         }
         return t.has_value();
       }},
      {"--core", true,
       [](Options &o, std::string_view v, std::string &e) {
         if (v == "emulated") {
           o.core = CoreKind::kEmulated;
         } else if (v == "native") {
           o.core = CoreKind::kNative;
         } else {
           e = quoted("--core: expected emulated or native, got ", v);
           return false;
         }
         return true;
       }},
      {"--image", true,
       [](Options &o, std::string_view v, std::string &e) {
         if (v.empty()) {
           e = "--image: expected a file name";
           return false;
         }
         o.image_path = v;
         return true;
       }},
      {"--stats", false,
       [](Options &o, std::string_view, std::string &) {
         o.stats = true;
         return true;
       }},
      {"--part", true,
       [](Options &o, std::string_view v, std::string &e) {
         auto p = Strip::part_from_name(v);
         if (!p) {
           e = quoted("--part: unknown LED part ", v) + " (ws2812, ws2812b, ws2812b-v5, sk6812)";
           return false;
         }
         o.part = *p;
         return true;
       }},
  };
  return table;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::optional<std::string> unescape(std::string_view s, std::string &error) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) {
      error = "--type: a lone backslash ends the text";
      return std::nullopt;
    }
    switch (s[i]) {
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'e':
      out += '\x1b';
      break;
    case '\\':
      out += '\\';
      break;
    case 'x': {
      int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        error = "--type: \\x needs two hexadecimal digits";
        return std::nullopt;
      }
      out += char(hi * 16 + lo);
      i += 2;
      break;
    }
    default:
      error = std::string("--type: unknown escape \\") + s[i];
      return std::nullopt;
    }
  }
  return out;
}

} // namespace

std::optional<Picos> parse_seconds(std::string_view text) {
  // Digits with at most one decimal point; no sign, exponent, spaces or words such as "inf".
  bool digit = false, point = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) {
    return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !(v <= kMaxSeconds)) {
    return std::nullopt;
  }
  return Picos(std::round(v * double(kSecond))); // (beyond 106 days llround would overflow)
}

std::optional<Press> parse_press(std::string_view text, std::string &error) {
  error = quoted("--press: expected left|right@SECONDS[+SECONDS], got ", text);
  size_t at = text.find('@');
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view name = text.substr(0, at), rest = text.substr(at + 1);
  Press p{};
  if (name == "left") {
    p.button = Buttons::Button::kLeft;
  } else if (name == "right") {
    p.button = Buttons::Button::kRight;
  } else {
    return std::nullopt;
  }
  size_t plus = rest.find('+');
  auto when = parse_seconds(rest.substr(0, plus));
  if (!when) {
    return std::nullopt;
  }
  p.at = *when;
  p.duration = kDefaultPress;
  if (plus != std::string_view::npos) {
    auto d = parse_seconds(rest.substr(plus + 1));
    if (!d || *d == 0) {
      return std::nullopt;
    }
    p.duration = *d;
  }
  error.clear();
  return p;
}

std::optional<Typing> parse_typing(std::string_view text, std::string &error) {
  // The time follows the last '@', so the text itself may hold one.
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) {
    error = quoted("--type: expected TEXT@SECONDS, got ", text);
    return std::nullopt;
  }
  auto when = parse_seconds(text.substr(at + 1));
  if (!when) {
    error = quoted("--type: expected TEXT@SECONDS, got ", text);
    return std::nullopt;
  }
  auto s = unescape(text.substr(0, at), error);
  if (!s) {
    return std::nullopt;
  }
  if (s->empty()) {
    error = "--type: no text before '@'";
    return std::nullopt;
  }
  return Typing{*s, *when};
}

std::optional<Options> parse_options(const std::vector<std::string_view> &args, std::string &error) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i], value;
    bool inline_value = false;
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inline_value = true;
    }
    const OptionDef *def = nullptr;
    for (const OptionDef &d : option_table()) {
      if (d.name == arg) {
        def = &d;
      }
    }
    if (def == nullptr) {
      error = quoted(arg.starts_with("-") ? "unknown option " : "unexpected argument ", args[i]) +
              " (see --help)";
      return std::nullopt;
    }
    if (def->takes_value && !inline_value) {
      if (i + 1 == args.size()) {
        error = std::string(arg) + ": missing value";
        return std::nullopt;
      }
      value = args[++i];
    } else if (!def->takes_value && inline_value) {
      error = std::string(arg) + " takes no value";
      return std::nullopt;
    }
    if (!def->apply(o, value, error)) {
      return std::nullopt;
    }
  }
  if (!o.image_path.empty() && o.core != CoreKind::kEmulated) {
    error = "--image: only the emulated core runs an image (--core emulated)";
    return std::nullopt;
  }
  if (o.stats && o.core != CoreKind::kEmulated) {
    error = "--stats: instruction counts come from the emulated core (--core emulated)";
    return std::nullopt;
  }
  return o;
}

std::string usage() {
  return R"(usage: vboard [options]

Runs the LED light's firmware on the virtual board. In a terminal it shows the 15 strip LEDs, the
board LED and the console live; keys:
  Left / Right arrow   press the left / right button for a moment
  Down / Up arrow      hold the left / right button down (again: release it)
  q, Ctrl-C            quit
  any other key        typed on the console's receive line

options:
  --seconds S          run S seconds of virtual time, then exit (headless: as fast as possible);
                       without it the run keeps pace with the wall clock until it is stopped
  --headless           no live view; the console's output goes to stdout (also when stdout is
                       not a terminal)
  --vcd FILE           record a VCD trace (1 ns): ws, uart_tx, uart_rx, trace, led_r, led_g,
                       led_b, btn_left, btn_right
  --frames FILE        one JSON object per frame the strip latches: time, 15 colours, violations
  --press B@T[+D]      press button B (left or right) at T seconds for D seconds (default 0.1);
                       may be repeated
  --type TEXT@T        type TEXT on the console at T seconds (escapes \r \n \t \e \\ \xHH);
                       may be repeated
  --part P             the LED part whose timing the strip checks: ws2812 (default), ws2812b,
                       ws2812b-v5, sk6812
  --core C             emulated (default): the shipped firmware.elf on an emulated Cortex-M4F;
                       native: the host build of the firmware
  --image FILE         the image the emulated core runs (default: firmware.elf next to vboard,
                       else in the build's bin folder)
  --stats              at the end, on stderr: instructions per entry of each interrupt handler
                       and per call of WS2812update, and the deepest stack (emulated core)
  --help               this text

Bad options or values, and files that cannot be written, end the command with status 2; a run in
which the firmware stopped in a fault handler ends with status 1.
)";
}

} // namespace vboard::cli
