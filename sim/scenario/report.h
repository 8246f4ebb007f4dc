// The two forms of a run's results: the report a person reads (a line per step with its virtual
// time and outcome, and for a failure what was expected and what was seen), and JUnit XML for CI.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "scenario/result.h"

namespace vboard::scenario {

// One file's part of the report. With `color`, a failure's frames and colours are also drawn as
// blocks in 24-bit ANSI colours (for a terminal).
void write_report(std::ostream &out, const FileResult &r, bool color);
// The closing line: "scenarios: 3 passed, 1 failed" (", 2 skipped", ", 1 bad" when there are).
std::string summary_line(const std::vector<FileResult> &results);

// A JUnit XML file: a testsuite per file and core, a testcase per step. Returns false with `error`
// when the file cannot be written.
bool write_junit(const std::string &path, const std::vector<FileResult> &results, std::string &error);

} // namespace vboard::scenario
