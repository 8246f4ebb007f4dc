// What a run of a scenario file gives: a result per step, and the file's outcome.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "scenario/scenario.h"

namespace vboard::scenario {

enum class Outcome { kPass, kFail, kSkip };

struct StepResult {
  Mark mark;
  std::string summary;
  Outcome outcome = Outcome::kSkip;
  Picos time = 0;                  // virtual time since the start when the step ended
  double wall = 0;                 // seconds of wall time it took
  std::vector<std::string> detail; // on a failure: what was expected and what was seen
  // On a failure, for a terminal: the same as coloured blocks (24-bit ANSI colours); may be empty.
  std::vector<std::string> blocks;
};

struct FileResult {
  enum class Status { kPass, kFail, kBad, kNotOnCore };
  std::string path;
  std::string name;
  std::string core;
  Status status = Status::kPass;
  std::string error; // kBad: the file's error with its place; kFail outside any step: why
  std::vector<StepResult> steps;
  Picos time = 0; // virtual time the run took
  double wall = 0;
};

} // namespace vboard::scenario
