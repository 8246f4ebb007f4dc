/*
 * Builds the table of scenario steps and the lookups over it. Each entry pairs a function that
 * turns a step's YAML value into an Action with one that carries that Action out on the Runner or
 * its rig. Reading reports a bad value through Reader::fail, which does not return, so the code
 * after a check may rely on it. Running reports a failed expectation as a StepFailure and a pass
 * as nullopt. The small helpers ahead of the table hold the value forms that several steps share.
 */
#include "scenario/steps.h"

#include <cctype>

#include "machine/analog_setting.h"
#include "machine/rig.h"
#include "scenario/runner.h"

namespace vboard::scenario {

namespace {

// The separator goes in front of a name once something is there, so the list has no comma at
// either end.
std::string buttons_text() {
  std::string s;
  for (std::string_view n : Buttons::kNames) {
    s += (s.empty() ? "" : ", ") + std::string(n);
  }
  return s;
}

// A button and a length, as `press: B` or `{button: B, for: D}` (`with_for`: the map may have
// `for`).
std::pair<Buttons::Button, std::optional<Picos>> button_for(const Reader &in, const YAML::Node &value,
                                                            Mark at, const std::string &what, bool with_for) {
  // The short form, a bare button. An empty value is reported at the step's own place, since it
  // has none itself.
  if (!value.IsMap()) {
    if (value.IsNull()) {
      in.fail(at, what + " needs a button (" + buttons_text() + ")");
    }
    // No length was written; the caller decides what that means.
    return {in.button(value), std::nullopt};
  }
  // Without `with_for`, a `for` key is refused by keys() like an unknown one, so `release` cannot
  // be given a length.
  auto k = with_for ? in.keys(value, what, {"button", "for"}) : in.keys(value, what, {"button"});
  auto b = k.find("button");
  if (b == k.end()) {
    in.fail(Reader::mark(value), what + " needs a button (" + buttons_text() + ")");
  }
  Buttons::Button button = in.button(b->second);
  std::optional<Picos> d;
  // A missing `for` leaves d empty, the same result as the short form.
  if (auto f = k.find("for"); f != k.end()) {
    d = in.duration(f->second);
  }
  return {button, d};
}

// A step that takes no value (`reset:`, or an empty map).
void no_value(const Reader &in, const YAML::Node &value, const std::string &what) {
  // An empty list or an empty string is neither null nor a map, so it is refused as a value.
  if (!value.IsNull() && !(value.IsMap() && value.size() == 0)) {
    in.fail(Reader::mark(value), what + " takes no value");
  }
}

// A snapshot's name (`snapshot: NAME`, `restore: NAME`).
std::string name(const Reader &in, const YAML::Node &value, Mark at, const std::string &what) {
  // Null is tested first because it is not a scalar either: the order gives `snapshot:` the
  // message that a name is needed, at the step's place.
  if (value.IsNull()) {
    in.fail(at, what + " needs a name");
  }
  if (!value.IsScalar()) {
    in.fail(Reader::mark(value), what + " takes a name");
  }
  // The text as written, so `snapshot: 12` is named "12".
  return value.Scalar();
}

// The order here is the order of step_names(). In each entry, `run` must std::get the same type
// that `read` returns, or the variant access throws when the step runs. The lambdas capture
// nothing, which lets them convert to the plain function pointers of StepKind; what a step needs
// at run time therefore has to travel in its Action.
const std::vector<StepKind> kKinds = {
    {"delay", [](const Reader &in, const YAML::Node &v, Mark) -> Action { return Delay{in.duration(v)}; },
     [](Runner &r, const Action &a) { return r.delay(std::get<Delay>(a)); }},
    {"press",
     [](const Reader &in, const YAML::Node &v, Mark at) -> Action {
       auto [b, d] = button_for(in, v, at, "'press'", true);
       // The default length is settled while reading, so a Press carries a definite length when it
       // runs.
       return Press{b, d.value_or(Rig::kPress)};
     },
     [](Runner &r, const Action &a) -> StepCheck {
       const auto &p = std::get<Press>(a);
       r.rig().press_at(p.button, r.rig().board().sched.now(), p.duration);
       return std::nullopt;
     }},
    {"hold",
     [](const Reader &in, const YAML::Node &v, Mark at) -> Action {
       auto [b, d] = button_for(in, v, at, "'hold'", true);
       // Unlike `press`, a missing length is kept as missing and handed to Runner::hold, which
       // gets to tell the two cases apart.
       return Hold{b, d};
     },
     [](Runner &r, const Action &a) { return r.hold(std::get<Hold>(a)); }},
    {"release",
     [](const Reader &in, const YAML::Node &v, Mark at) -> Action {
       // The second half of the pair is empty here, as `for` is not allowed.
       return Release{button_for(in, v, at, "'release'", false).first};
     },
     [](Runner &r, const Action &a) -> StepCheck {
       r.rig().release(std::get<Release>(a).button);
       return std::nullopt;
     }},
    {"type",
     [](const Reader &in, const YAML::Node &v, Mark at) -> Action {
       // Both `type: TEXT` and `type: {text: TEXT}` are taken, and both pass through in.text, so
       // they read the text alike.
       if (!v.IsMap()) {
         if (v.IsNull()) {
           in.fail(at, "'type' needs a text");
         }
         return Type{in.text(v)};
       }
       auto k = in.keys(v, "'type'", {"text"});
       auto t = k.find("text");
       if (t == k.end()) {
         in.fail(Reader::mark(v), "'type' needs a text");
       }
       return Type{in.text(t->second)};
     },
     [](Runner &r, const Action &a) -> StepCheck {
       r.rig().type(std::get<Type>(a).text, r.rig().board().sched.now());
       return std::nullopt;
     }},
    {"reset",
     [](const Reader &in, const YAML::Node &v, Mark) -> Action {
       no_value(in, v, "'reset'");
       return Reset{};
     },
     [](Runner &r, const Action &) -> StepCheck {
       r.rig().reset();
       return std::nullopt;
     }},
    {"drive-pin",
     [](const Reader &in, const YAML::Node &v, Mark at) -> Action {
       if (!v.IsMap()) {
         in.fail(v.IsNull() ? at : Reader::mark(v), "'drive-pin' needs a pin and a level");
       }
       auto k = in.keys(v, "'drive-pin'", {"pin", "level"});
       auto p = k.find("pin"), l = k.find("level");
       // Both keys are required, in either order; there is no default level.
       if (p == k.end() || l == k.end()) {
         in.fail(Reader::mark(v), "'drive-pin' needs a pin and a level");
       }
       // A pin that is a list or a map becomes an empty name, which the size test below refuses.
       const std::string name = p->second.IsScalar() ? p->second.Scalar() : "";
       auto lower = [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); };
       // The size is tested first, so the indexing after it stays within the name. Letters match
       // in either case, the port from a to f and the bit from 0 to 7.
       if (name.size() != 3 || lower(name[0]) != 'p' || lower(name[1]) < 'a' || lower(name[1]) > 'f' ||
           name[2] < '0' || name[2] > '7') {
         in.fail(Reader::mark(p->second), "bad pin '" + name + "' (pa0 ... pf7)");
       }
       // The port is stored in upper case and the bit as a number: "pb3" and "PB3" both give 'B'
       // and 3. The drive starts as kNone, which is what level "z" leaves in place.
       DrivePin d{char(std::toupper(static_cast<unsigned char>(name[1]))), name[2] - '0', Drive::kNone};
       const std::string level = l->second.IsScalar() ? l->second.Scalar() : "";
       // Levels are compared as text and in lower case, so `1` and `high` are the same but `HIGH`
       // is refused.
       if (level == "high" || level == "1") {
         d.drive = Drive::kHigh;
       } else if (level == "low" || level == "0") {
         d.drive = Drive::kLow;
       } else if (level != "z") {
         in.fail(Reader::mark(l->second), "bad level '" + level + "' (high, low, 1, 0, z)");
       }
       return d;
     },
     [](Runner &r, const Action &a) -> StepCheck {
       const auto &d = std::get<DrivePin>(a);
       // A refused drive fails the step while it runs, not while the file is read, because it
       // depends on the rig. The message rebuilds the pin's name, as "PB3" from 'B' and 3; the
       // second, empty list means there are no coloured blocks.
       if (!r.rig().drive_pin_at({d.port, d.pin}, d.drive, r.rig().board().sched.now())) {
         return StepFailure{
             {std::string("P") + d.port + std::to_string(d.pin) + " is driven by the board (a button or the console's line)"},
             {}};
       }
       return std::nullopt;
     }},
    {"analog",
     [](const Reader &in, const YAML::Node &v, Mark at) -> Action {
       if (!v.IsScalar()) {
         in.fail(v.IsNull() ? at : Reader::mark(v), "'analog' needs INPUT=VOLTS or TEMP=CELSIUS");
       }
       std::string wrong;
       // On failure the parser leaves its reason in `wrong`, which becomes the tail of the error
       // message.
       auto a = parse_analog_setting(v.Scalar(), wrong);
       if (!a) {
         in.fail(Reader::mark(v), "'analog': " + wrong);
       }
       return SetAnalog{*a};
     },
     [](Runner &r, const Action &a) -> StepCheck {
       r.rig().set_analog(std::get<SetAnalog>(a).setting);
       return std::nullopt;
     }},
    {"snapshot",
     [](const Reader &in, const YAML::Node &v, Mark at) -> Action {
       return TakeSnapshot{name(in, v, at, "'snapshot'")};
     },
     [](Runner &r, const Action &a) { return r.take_snapshot(std::get<TakeSnapshot>(a)); }},
    {"restore",
     [](const Reader &in, const YAML::Node &v, Mark at) -> Action {
       return Restore{name(in, v, at, "'restore'")};
     },
     [](Runner &r, const Action &a) { return r.restore(std::get<Restore>(a)); }},
    {"wait-console",
     [](const Reader &in, const YAML::Node &v, Mark at) -> Action { return in.wait_console(v, at); },
     [](Runner &r, const Action &a) { return r.wait_console(std::get<WaitConsole>(a)); }},
    {"expect-strip",
     [](const Reader &in, const YAML::Node &v, Mark at) -> Action { return in.expect_strip(v, at); },
     [](Runner &r, const Action &a) { return r.expect_strip(std::get<ExpectStrip>(a)); }},
    {"expect-board-led",
     [](const Reader &in, const YAML::Node &v, Mark at) -> Action { return in.expect_board_led(v, at); },
     [](Runner &r, const Action &a) { return r.expect_board_led(std::get<ExpectBoardLed>(a)); }},
    {"expect-pin",
     [](const Reader &in, const YAML::Node &v, Mark at) -> Action { return in.expect_pin(v, at); },
     [](Runner &r, const Action &a) { return r.expect_pin(std::get<ExpectPin>(a)); }},
    {"expect-no-violations",
     [](const Reader &in, const YAML::Node &v, Mark) -> Action {
       no_value(in, v, "'expect-no-violations'");
       return ExpectNoViolations{};
     },
     [](Runner &r, const Action &) { return r.expect_no_violations(); }},
    {"expect-no-fault",
     [](const Reader &in, const YAML::Node &v, Mark) -> Action {
       no_value(in, v, "'expect-no-fault'");
       return ExpectNoFault{};
     },
     [](Runner &r, const Action &) { return r.expect_no_fault(); }},
};

} // namespace

const std::vector<StepKind> &step_kinds() { return kKinds; }

// Compares names exactly, case included. The pointer goes into kKinds, which is constant and lives
// as long as the program, so callers may keep it and must not free it.
const StepKind *find_step(std::string_view name) {
  for (const StepKind &k : kKinds) {
    if (k.name == name) {
      return &k;
    }
  }
  return nullptr;
}

// Built from the table itself, so a new entry shows up in the messages without a change here.
std::string step_names() {
  std::string s;
  for (const StepKind &k : kKinds) {
    s += (s.empty() ? "" : ", ") + std::string(k.name);
  }
  return s;
}

} // namespace vboard::scenario
