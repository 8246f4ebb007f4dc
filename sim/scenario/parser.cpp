/*
 * Turns the text of a scenario file into a Scenario, or throws a FileError that names the place.
 * parse_file checks and reads the file, then passes its text through parse_text to the internal
 * parse, which scans the raw text twice before yaml-cpp loads it. The Parser then walks the node
 * tree and looks each step up by kind. It hands itself to that kind's read function as a Reader,
 * whose overrides decode the values. Errors leave by exception from wherever they are found, so no
 * half-filled Scenario is returned.
 */
#include "scenario/parser.h"

#include "scenario/console_match.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <set>
#include <sstream>

#include <sys/stat.h>

#include "machine/board.h"
#include "machine/cores.h"
#include "machine/rig.h"
#include "scenario/steps.h"
#include "scenario/values.h"

namespace vboard::scenario {

FileError::FileError(const std::string &path, Mark mark, const std::string &message)
    : std::runtime_error(
          path + ":" +
          (mark.line > 0 ? std::to_string(mark.line) + ":" + std::to_string(mark.column) + ":" : "") + " " +
          message),
      path_(path), mark_(mark), message_(message) {}

std::vector<std::string> every_core() {
  std::vector<std::string> names;
  for (const CoreKind &k : core_kinds()) {
    names.emplace_back(k.name);
  }
  return names;
}

// The comparison is exact, and an empty cores list runs on nothing.
bool Scenario::runs_on(const std::string &core) const {
  return std::find(cores.begin(), cores.end(), core) != cores.end();
}

namespace {

// Time-outs when a wait names none.
constexpr Picos kDefaultWithin = 1 * kSecond;

template <class Names> std::string list_text(const Names &names) {
  std::string s;
  for (std::string_view n : names) {
    s += (s.empty() ? "" : ", ") + std::string(n);
  }
  return s;
}
// The empty angle brackets pick the template. Without them overload resolution would prefer this
// function, and it would call itself without end.
std::string list_text(std::initializer_list<std::string_view> names) { return list_text<>(names); }

// Keeps its own copy of the path but only a reference to the line names, so the map must outlive
// the parser.
class Parser : public Reader {
public:
  Parser(std::string path, const LineNames &lines) : path_(std::move(path)), lines_(lines) {}

  // Keys that are absent leave the Scenario's own defaults in place; only steps is required.
  Scenario parse(const YAML::Node &root) {
    Scenario sc;
    sc.path = path_;
    if (!root.IsMap()) {
      fail(root, "a scenario file is a map with the keys name, cores, part, time-limit and steps");
    }
    // Checks the whole key set before a value is read, so a misspelt key is reported ahead of a
    // bad value.
    Keys keys(*this, root, "a scenario", {"name", "cores", "part", "time-limit", "steps"});
    sc.name = stem(path_);
    if (auto n = keys.take("name")) {
      sc.name = scalar(*n, "the name");
    }
    if (auto n = keys.take("cores")) {
      sc.cores = cores(*n);
    }
    if (auto n = keys.take("part")) {
      auto part = Strip::part_from_name(scalar(*n, "the part"));
      if (!part) {
        fail(*n, "unknown LED part '" + n->Scalar() + "' (ws2812, ws2812b, ws2812b-v5, sk6812)");
      }
      sc.part = *part;
    }
    if (auto n = keys.take("time-limit")) {
      sc.time_limit = duration(*n);
    }
    auto steps = keys.take("steps");
    if (!steps) {
      fail(root, "no steps: a scenario needs a list of steps");
    }
    if (!steps->IsSequence() || steps->size() == 0) {
      fail(*steps, "steps are a list of one or more steps");
    }
    // Filled while the steps are read in order, so a restore finds only names from steps before
    // it. Runner::restore relies on this when it looks the name up. Taking the same name twice is
    // accepted.
    std::set<std::string> snapshots; // names taken by the steps so far
    // Refused before the first step is converted, so an oversized list costs no step parsing.
    if (steps->size() > kMaxSteps) {
      fail(*steps,
           std::to_string(steps->size()) + " steps: a file holds at most " + std::to_string(kMaxSteps));
    }
    for (const YAML::Node &s : *steps) {
      sc.steps.push_back(step(s));
      if (const auto *t = std::get_if<TakeSnapshot>(&sc.steps.back().action)) {
        snapshots.insert(t->name);
      } else if (const auto *r = std::get_if<Restore>(&sc.steps.back().action);
                 r != nullptr && snapshots.count(r->name) == 0) {
        fail(mark(s.begin()->second), "'restore': no snapshot '" + r->name + "' taken in a step before");
      }
    }
    return sc;
  }

  // Being noreturn, this lets callers dereference an optional right after the check that calls it.
  [[noreturn]] void fail(const YAML::Node &at, const std::string &message) const {
    throw FileError(path_, mark(at), message);
  }
  // For errors whose node has no position, such as a null value: the caller passes the mark of the
  // step's key instead.
  [[noreturn]] void fail(Mark at, const std::string &message) const override {
    throw FileError(path_, at, message);
  }

private:
  // The keys of a map, each taken at most once; one the map may not have is an error at once.
  class Keys {
  public:
    // Validates the map once. After construction, each key is a scalar from the allowed list and
    // occurs once, which take() and keys() depend on.
    Keys(const Parser &p, const YAML::Node &map, const std::string &what,
         std::initializer_list<std::string_view> allowed)
        : map_(map) {
      std::set<std::string> seen;
      for (auto it = map.begin(); it != map.end(); ++it) {
        YAML::Node key = it->first;
        // A key that is itself a list or map is looked up as an empty name, so it ends as an
        // unknown key unless the allowed list holds one.
        std::string k = key.IsScalar() ? key.Scalar() : "";
        if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) {
          std::string message = "unknown key '" + k;
          message += "' in " + what;
          message += " (keys: " + list_text(allowed) + ")";
          p.fail(key, message);
        }
        // A lookup by key yields one node, so without this check the other value of a repeated key
        // would be dropped silently.
        if (!seen.insert(k).second) {
          p.fail(key, "key '" + k + "' given twice");
        }
        marks_.emplace_back(k, mark(key));
      }
    }
    // has() is asked first because yaml-cpp's const lookup of a missing key gives an invalid node,
    // which throws when used. The const lookup also adds nothing to the map.
    std::optional<YAML::Node> take(const std::string &key) const {
      if (!has(key)) {
        return std::nullopt;
      }
      return map_[key];
    }
    bool has(const std::string &key) const {
      return std::any_of(marks_.begin(), marks_.end(), [&](const auto &m) { return m.first == key; });
    }

  private:
    YAML::Node map_;
    std::vector<std::pair<std::string, Mark>> marks_;
  };

  // The same validation as Keys, handed out as a plain map for step kinds that read through the
  // Reader interface. Dereferencing take() is sound here because the loop visits just the keys
  // that Keys has recorded.
  std::map<std::string, YAML::Node> keys(const YAML::Node &map, const std::string &what,
                                         std::initializer_list<std::string_view> allowed) const override {
    Keys k(*this, map, what, allowed);
    std::map<std::string, YAML::Node> out;
    for (auto it = map.begin(); it != map.end(); ++it) {
      std::string key = it->first.Scalar();
      out[key] = *k.take(key);
    }
    return out;
  }

  // "runs/led.test.yaml" gives "led.test". With no slash, rfind returns npos and adding 1 wraps to
  // 0, so the whole string is kept; with no dot, nothing is cut off.
  static std::string stem(const std::string &path) {
    std::string s = path.substr(path.rfind('/') + 1);
    return s.substr(0, s.rfind('.'));
  }

  // A key with nothing after it is a Null node in yaml-cpp, not a scalar, and is refused here too.
  std::string scalar(const YAML::Node &n, const std::string &what) const {
    if (!n.IsScalar()) {
      fail(n, what + " is a single value");
    }
    return n.Scalar();
  }

  Picos duration(const YAML::Node &n) const override {
    auto t = parse_duration(scalar(n, "a duration"));
    if (!t) {
      fail(n, "bad duration '" + n.Scalar() + "' (a number and a unit: 10us, 250ms, 1.5s, 2min)");
    }
    return *t;
  }

  // Both bounds are inclusive. from_chars stops at the first character it cannot use, so comparing
  // end with the end of the text refuses "12x"; empty text, a leading space or plus sign, and a
  // number too large for an int come back as an error code.
  int integer(const YAML::Node &n, const std::string &what, int lo, int hi) const {
    std::string s = scalar(n, what);
    int v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size() || v < lo || v > hi) {
      fail(n, "bad " + what + " '" + s + "' (a whole number from " + std::to_string(lo) + " to " +
                  std::to_string(hi) + ")");
    }
    return v;
  }

  // Works on the scalar's text, not on a YAML number, so the leading zeros of a colour such as
  // 000080 reach parse_color.
  Rgb color(const YAML::Node &n) const {
    auto c = parse_color(scalar(n, "a colour"));
    if (!c) {
      fail(n, "bad colour '" + n.Scalar() + "' (six hexadecimal digits rrggbb, e.g. ff8000)");
    }
    return *c;
  }

  Buttons::Button button(const YAML::Node &n) const override {
    std::string s = scalar(n, "a button");
    if (auto b = Buttons::from_name(s)) {
      return *b;
    }
    fail(n, "unknown button '" + s + "' (" + list_text(Buttons::kNames) + ")");
  }

  // Escapes are resolved first, so the limit applies to the resulting bytes: 65536 pass, 65537
  // fail.
  std::string text(const YAML::Node &n) const override {
    std::string error;
    auto t = unescape(scalar(n, "a text"), error);
    if (!t) {
      fail(n, error);
    }
    if (t->size() > kMaxText) {
      fail(n, "a text of " + std::to_string(t->size()) + " characters: at most " + std::to_string(kMaxText));
    }
    return *t;
  }

  // Takes one name or a list. Repeats are dropped and first appearances keep their order, so [a,
  // b, a] gives a, b.
  std::vector<std::string> cores(const YAML::Node &n) const {
    std::vector<std::string> out;
    std::vector<std::string> names = every_core();
    auto one = [&](const YAML::Node &c) {
      std::string s = scalar(c, "a core");
      if (find_core(s) == nullptr) {
        fail(c, "unknown core '" + s + "' (" + list_text(names) + ")");
      }
      if (std::find(out.begin(), out.end(), s) == out.end()) {
        out.push_back(s);
      }
    };
    if (n.IsSequence()) {
      for (const YAML::Node &c : n) {
        one(c);
      }
    } else {
      one(n);
    }
    // Only an empty list gets here, since one() either leaves a name in out or throws.
    if (out.empty()) {
      fail(n, "no core: name " + list_text(names) + (names.size() == 2 ? " or both" : " or several"));
    }
    return out;
  }

  // The value of a step given either as one value (`press: right`) or as a map of keys, the one
  // value then standing for `shorthand`.
  struct Value {
    YAML::Node node;
    bool is_map;
  };

  // Reads one list entry, which must be a map with a single key: the key is the kind, the value
  // its arguments.
  Step step(const YAML::Node &s) {
    if (!s.IsMap() || s.size() != 1) {
      fail(s, "a step is one 'kind: value' (" + step_names() + ")");
    }
    auto it = s.begin();
    YAML::Node key = it->first;
    YAML::Node value = it->second;
    std::string kind = key.IsScalar() ? key.Scalar() : "";
    Step st;
    st.mark = mark(key);
    st.summary = kind;
    // The value is written back in flow style to keep the summary compact: "press: right" becomes
    // "press right", and a map shows as {key: value}. A null value adds nothing, which keeps
    // yaml-cpp's "~" out of the report.
    if (!value.IsNull()) {
      YAML::Emitter e;
      e << YAML::Flow << value;
      st.summary += ' ';
      st.summary += e.c_str();
    }
    // Where the step stands: a null value has no place of its own.
    const StepKind *k = find_step(kind);
    if (k == nullptr) {
      fail(key, "unknown step '" + kind + "' (" + step_names() + ")");
    }
    st.kind = k;
    // The kind's own reader builds the action and calls back into this parser for durations,
    // colours and the like. The key's mark goes along so that a missing value can still be
    // reported with a place.
    st.action = k->read(*this, value, st.mark);
    return st;
  }

  // The short form is a literal text; a regex needs the map form. The default time-out is set
  // first and holds unless within replaces it.
  WaitConsole wait_console(const YAML::Node &v, Mark at) const override {
    WaitConsole w;
    w.within = kDefaultWithin;
    if (!v.IsMap()) {
      if (v.IsNull()) {
        fail(at, "'wait-console' needs a text or a regex");
      }
      w.pattern = text(v);
      return w;
    }
    Keys k(*this, v, "'wait-console'", {"text", "regex", "within"});
    auto t = k.take("text"), r = k.take("regex");
    // Equal truth values mean both were given or neither was.
    if (bool(t) == bool(r)) {
      fail(v, "'wait-console' needs a text or a regex, one of them");
    }
    if (t) {
      w.pattern = text(*t);
    } else {
      // Taken raw, without text()'s unescaping, so that backslashes reach the regex engine as
      // written.
      w.pattern = scalar(*r, "a regex");
      w.regex = true;
      std::string error;
      // Compiled only to test it, so that a bad pattern is reported with its place in the file.
      // Runner::wait_console compiles it again and counts on success.
      if (!ConsoleMatch::make(w.pattern, true, error)) {
        fail(*r, "bad regex '" + w.pattern + "': " + error);
      }
    }
    if (auto n = k.take("within")) {
      w.within = duration(*n);
    }
    return w;
  }

  // An LED index (0 to 14) or a range of them ("0-4").
  std::pair<int, int> led_range(const YAML::Node &n) const {
    std::string s = scalar(n, "an LED");
    auto dash = s.find('-');
    // Accepts a part only if all of it is a number below kLeds. "-3" has an empty part before the
    // dash and fails.
    auto number = [&](std::string_view part) {
      int v = -1;
      auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
      if (ec != std::errc{} || end != part.data() + part.size() || v < 0 || v >= Strip::kLeds ||
          part.empty()) {
        fail(n, "bad LED '" + s + "' (0 to 14, or a range such as 0-4)");
      }
      return v;
    };
    if (dash == std::string::npos) {
      int i = number(s);
      return {i, i};
    }
    // Splits at the first dash: "5-14" gives 5 and 14. In "0-4-6" the second part is "4-6", where
    // from_chars stops at the dash, so it is refused.
    int a = number(std::string_view(s).substr(0, dash)), b = number(std::string_view(s).substr(dash + 1));
    if (a > b) {
      fail(n, "bad LED range '" + s + "' (first to last, e.g. 0-4)");
    }
    return {a, b};
  }

  // Fills one optional colour per LED from whichever form is given. LEDs left unset are open, and
  // the runner does not compare them.
  ExpectStrip expect_strip(const YAML::Node &v, Mark at) const override {
    ExpectStrip e;
    e.within = kDefaultWithin;
    if (!v.IsMap()) {
      fail(v.IsNull() ? at : mark(v), "'expect-strip' needs led and color, leds, or strip");
    }
    Keys k(*this, v, "'expect-strip'", {"led", "color", "leds", "strip", "frame", "within", "tolerance"});
    // led and color count together as one form, so giving just one of them passes here and gets
    // the more precise message below. led beside leds makes 2 and is refused.
    int forms = int(k.has("led") || k.has("color")) + int(k.has("leds")) + int(k.has("strip"));
    if (forms != 1) {
      fail(v, "'expect-strip' needs one of: led with color, leds, strip");
    }
    if (k.has("led") || k.has("color")) {
      auto l = k.take("led"), c = k.take("color");
      if (!l || !c) {
        fail(v, "'expect-strip' needs both led and color");
      }
      e.leds[size_t(integer(*l, "LED", 0, Strip::kLeds - 1))] = color(*c);
    } else if (auto m = k.take("leds")) {
      if (!m->IsMap() || m->size() == 0) {
        fail(*m, "leds is a map of LED (or range) to colour, e.g. {0: ff0000, 5-14: 000000}");
      }
      // Entries apply in file order and later ones overwrite: {0-4: ff0000, 2: 00ff00} leaves LED
      // 2 at 00ff00 and the rest of the range at ff0000.
      for (auto it = m->begin(); it != m->end(); ++it) {
        auto [a, b] = led_range(it->first);
        Rgb c = color(it->second);
        for (int i = a; i <= b; ++i) {
          e.leds[size_t(i)] = c;
        }
      }
    } else {
      // Exactly one form was given and the other two are ruled out, so strip is present.
      YAML::Node s = *k.take("strip");
      if (s.IsSequence()) {
        // A list has to cover the whole strip; leaving LEDs open is what the leds form is for.
        if (s.size() != size_t(Strip::kLeds)) {
          fail(s, "strip lists all 15 LEDs' colours (" + std::to_string(s.size()) + " given)");
        }
        for (size_t i = 0; i < s.size(); ++i) {
          e.leds[i] = color(s[i]);
        }
      } else {
        Rgb c = color(s); // one colour for every LED
        for (auto &l : e.leds) {
          l = c;
        }
      }
    }
    if (auto f = k.take("frame")) {
      std::string s = scalar(*f, "frame");
      if (s == "next") {
        e.which = ExpectStrip::Which::kNext;
      } else if (s == "any") {
        e.which = ExpectStrip::Which::kAny;
      } else {
        fail(*f, "bad frame '" + s + "' (next: the next frame latched; any: any frame within the time-out)");
      }
    }
    if (auto n = k.take("within")) {
      e.within = duration(*n);
    }
    if (auto n = k.take("tolerance")) {
      // The largest difference allowed in each colour channel. At 255 any colour matches.
      e.tolerance = integer(*n, "tolerance", 0, 255);
    }
    return e;
  }

  // Unlike the console and strip readers, this does not set kDefaultWithin: without a within key,
  // the default of ExpectBoardLed stands.
  ExpectBoardLed expect_board_led(const YAML::Node &v, Mark at) const override {
    ExpectBoardLed e;
    if (!v.IsMap()) {
      if (v.IsNull()) {
        fail(at, "'expect-board-led' needs a colour");
      }
      e.color = color(v);
      return e;
    }
    Keys k(*this, v, "'expect-board-led'", {"color", "tolerance", "within"});
    auto c = k.take("color");
    if (!c) {
      fail(v, "'expect-board-led' needs a colour");
    }
    e.color = color(*c);
    if (auto n = k.take("tolerance")) {
      e.tolerance = integer(*n, "tolerance", 0, 255);
    }
    if (auto n = k.take("within")) {
      e.within = duration(*n);
    }
    return e;
  }

  ExpectPin expect_pin(const YAML::Node &v, Mark at) const override {
    if (!v.IsMap()) {
      fail(v.IsNull() ? at : mark(v), "'expect-pin' needs a line and a level");
    }
    Keys k(*this, v, "'expect-pin'", {"line", "level", "within"});
    auto l = k.take("line"), lv = k.take("level");
    if (!l || !lv) {
      fail(v, "'expect-pin' needs a line and a level");
    }
    ExpectPin e;
    e.line = scalar(*l, "a line");
    // Stores the probe name beside the name as written. The runner watches the probe and shows
    // both in a failure when they differ.
    if (auto it = lines_.find(e.line); it != lines_.end()) {
      e.probe = it->second;
    } else {
      std::string nets;
      for (const auto &n : net::kNamed) {
        nets += (nets.empty() ? "" : ", ") + std::string(n.name);
      }
      fail(*l, "unknown line '" + e.line + "' (a net: " + nets +
                   "; or a probe name such as pb4 or ssi2_irq, as vboard's probes know them)");
    }
    std::string s = scalar(*lv, "a level");
    if (s == "high" || s == "1") {
      e.level = true;
    } else if (s == "low" || s == "0") {
      e.level = false;
    } else {
      fail(*lv, "bad level '" + s + "' (high, low, 1, 0)");
    }
    if (auto n = k.take("within")) {
      e.within = duration(*n);
    }
    return e;
  }

  std::string path_;
  const LineNames &lines_;
};

// The deepest nesting of collections in `text`, as far as the YAML reader would recurse for it:
// flow collections ([ { ) outside quotes and comments, and block collections by their indentation
// and the entries that open one on the same line ("- - x", "? "). Looked at before the reader
// runs, which recurses once per level and would overflow the stack on a deep enough file.
size_t nesting(std::string_view text) {
  // Depth at a character is flow + opened + indent / 2. For "  - [a" that is 1 open bracket, 1
  // entry and 2 spaces of indentation, giving 3.
  size_t deepest = 0, flow = 0;
  bool line_start = true;
  size_t indent = 0, opened = 0;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      line_start = true;
      // Indentation and entries start afresh on each line, while flow carries over because
      // brackets may span lines.
      indent = opened = 0;
      if (quote != '"') {
        quote = 0; // (a single-quoted scalar may go on, but rarely does)
      }
      continue;
    }
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"') {
        // Skips the escaped character, so \" does not end the string. In single quotes a doubled
        // quote closes and reopens at once, which needs no special case.
        ++i;
      }
      continue;
    }
    if (line_start && c == ' ') {
      ++indent;
      continue;
    }
    // A dash counts as an entry only before a space or at the end of the text, so "-5" and "---"
    // do not. For "- - x" this makes opened 2.
    bool entry = (c == '-' || c == '?') && (i + 1 == text.size() || text[i + 1] == ' ');
    if (line_start && entry) {
      ++opened;
      ++i; // the space after it
      continue;
    }
    line_start = false;
    // A hash inside a word, as in a#b, starts no comment. The inner loop stops short of the
    // newline so that the outer loop still sees it and resets the line's counters.
    if (c == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\n')) {
      while (i + 1 < text.size() && text[i + 1] != '\n') {
        ++i;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[' || c == '{') {
      ++flow;
    } else if ((c == ']' || c == '}') && flow > 0) {
      // The guard above keeps a stray closing bracket from wrapping the unsigned count below zero.
      --flow;
    }
    deepest = std::max(deepest, flow + opened + indent / 2);
  }
  return deepest;
}

// The line of a document marker ("---" at the start of a line) that follows content, which starts
// a second document; 0 for none. (A marker is one wherever it stands, even in a block scalar.)
int second_document(std::string_view text) {
  // Becomes true at the first line that is not blank, a comment, a directive or a marker, so a
  // leading "---" is accepted. For "---", "name: a", "---" the answer is 3.
  bool content = false;
  int line = 1;
  for (size_t at = 0; at < text.size(); ++line) {
    size_t end = std::min(text.find('\n', at), text.size());
    std::string_view l = text.substr(at, end - at);
    // "----" and "---x" are not markers; the carriage return covers files with Windows line ends.
    bool marker = l.starts_with("---") && (l.size() == 3 || l[3] == ' ' || l[3] == '\t' || l[3] == '\r');
    if (marker && content) {
      return line;
    }
    size_t first = l.find_first_not_of(" \t\r");
    content = content || (!marker && first != std::string_view::npos && l[first] != '#' && l[first] != '%');
    at = end + 1;
  }
  return 0;
}

// Both scans must come before YAML::Load: the depth check protects its recursion, and Load would
// silently ignore a second document.
Scenario parse(const std::string &path, const std::string &text, const LineNames &lines) {
  Parser p(path, lines);
  if (nesting(text) > kMaxNesting) {
    p.fail(Mark{1, 1}, "nested deeper than " + std::to_string(kMaxNesting) + " levels");
  }
  if (int line = second_document(text); line > 0) {
    p.fail(Mark{line, 1}, "a second YAML document: a scenario file holds one");
  }
  YAML::Node root;
  try {
    root = YAML::Load(text); // (the first document only; LoadAll can take exponential time)
  } catch (const YAML::Exception &e) {
    // yaml-cpp counts lines and columns from 0, a Mark from 1.
    throw FileError(path, Mark{e.mark.line + 1, e.mark.column + 1}, e.msg);
  }
  // Text with only blank lines or comments also loads as null, and gets a clearer message than the
  // one for a root that is not a map.
  if (root.IsNull()) {
    p.fail(Mark{1, 1}, "empty file: a scenario needs steps");
  }
  return p.parse(root);
}

} // namespace

// The two strings come in the opposite order to parse(); swapping them would still compile.
Scenario parse_text(const std::string &text, const std::string &path, const LineNames &lines) {
  return parse(path, text, lines);
}

Scenario parse_file(const std::string &path, const LineNames &lines) {
  // Only a regular file of at most kMaxFileSize (no directory, device or FIFO, which would hang or
  // never end), read as it is when opened.
  std::ifstream in;
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted. The checks come before
  // the open because opening a FIFO for reading can block.
  if (stat(path.c_str(), &st) != 0) {
    throw FileError(path, Mark{}, std::string("cannot read the file: ") + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    throw FileError(path, Mark{}, "a directory, not a scenario file");
  }
  if (!S_ISREG(st.st_mode)) {
    throw FileError(path, Mark{}, "not a regular file (a device, FIFO or socket), not a scenario file");
  }
  if (uint64_t(st.st_size) > kMaxFileSize) {
    throw FileError(path, Mark{},
                    "a file of " + std::to_string(st.st_size) + " bytes: at most " +
                        std::to_string(kMaxFileSize));
  }
  in.open(path, std::ios::binary);
  if (!in) {
    throw FileError(path, Mark{}, std::string("cannot read the file: ") + std::strerror(errno));
  }
  // One byte more than the limit, so that a file which grew after stat is noticed: reading 1048577
  // bytes means it is too long.
  std::string text(kMaxFileSize + 1, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  // A file shorter than the buffer makes read() set the stream's fail state, which is normal here;
  // gcount() tells how much arrived.
  text.resize(size_t(in.gcount()));
  if (text.size() > kMaxFileSize) {
    throw FileError(path, Mark{}, "more than " + std::to_string(kMaxFileSize) + " bytes");
  }
  return parse_text(text, path, lines);
}

} // namespace vboard::scenario
