// The kinds of step a scenario file can have, in one registry: each with its name in the file, how
// it reads its value (its keys, its defaults, its errors) and how it runs against the rig. The
// reader and the runner look a step up here and nowhere else; the report line of every step is the
// step as written (Step::summary).
#pragma once

#include <yaml-cpp/yaml.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scenario/scenario.h"

namespace vboard::scenario {

class Runner;

// What a step's reading needs of the file's reader (parser.cpp): errors at a place, the keys of a
// map, and the values every step reads the same way.
class Reader {
public:
  // Where a node stands in the file.
  static Mark mark(const YAML::Node &n) {
    YAML::Mark m = n.Mark();
    return m.line < 0 ? Mark{} : Mark{m.line + 1, m.column + 1};
  }
  [[noreturn]] virtual void fail(Mark at, const std::string &message) const = 0;
  // The keys of the map `map`, each at most once and one of `allowed` (else an error naming `what`
  // and the keys it takes); their values by key.
  virtual std::map<std::string, YAML::Node> keys(const YAML::Node &map, const std::string &what,
                                                 std::initializer_list<std::string_view> allowed) const = 0;
  virtual Picos duration(const YAML::Node &n) const = 0;
  virtual Buttons::Button button(const YAML::Node &n) const = 0;
  virtual std::string text(const YAML::Node &n) const = 0;
  // The steps with more to read than one value.
  virtual WaitConsole wait_console(const YAML::Node &v, Mark at) const = 0;
  virtual ExpectStrip expect_strip(const YAML::Node &v, Mark at) const = 0;
  virtual ExpectBoardLed expect_board_led(const YAML::Node &v, Mark at) const = 0;
  virtual ExpectPin expect_pin(const YAML::Node &v, Mark at) const = 0;

protected:
  ~Reader() = default;
};

// How a step went: nullopt, it passed; else what was expected and what was seen, and the same as
// coloured blocks for a terminal (may be empty).
struct StepFailure {
  std::vector<std::string> detail;
  std::vector<std::string> blocks;
};
using StepCheck = std::optional<StepFailure>;

struct StepKind {
  std::string_view name;
  // Reads the step's value (`at`: where the step stands, for a value with no place of its own).
  Action (*read)(const Reader &in, const YAML::Node &value, Mark at);
  // Runs it.
  StepCheck (*run)(Runner &runner, const Action &action);
};

// Every kind, in the order the messages list them.
const std::vector<StepKind> &step_kinds();
// The kind named `name`; null when there is none.
const StepKind *find_step(std::string_view name);
// Their names as a list for messages: "delay, press, ...".
std::string step_names();

} // namespace vboard::scenario
