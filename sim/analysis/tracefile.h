// Line, function and branch coverage as an lcov tracefile: the text format that lcov and genhtml
// read (TN, SF, FN/FNDA/FNF/FNH, BRDA/BRF/BRH, DA/LF/LH, end_of_record). Tracefiles of several runs
// merge into one by adding their counts.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

namespace vboard::analysis {

struct Tracefile {
  struct Function {
    uint32_t line = 0;
    uint64_t count = 0;
  };
  // A branch: its line, the instruction on the line (block) and the outcome (0 taken, 1 not taken).
  using BranchKey = std::tuple<uint32_t, uint32_t, uint32_t>;
  struct File {
    std::map<uint32_t, uint64_t> lines;          // line -> executions
    std::map<std::string, Function> functions;   // name -> its line and calls
    std::map<BranchKey, std::optional<uint64_t>> branches; // empty: its line never ran
  };

  std::string test_name;
  std::map<std::string, File> files; // by source path

  // Adds `other`'s counts to these; entries only one side has are taken as they are.
  void merge(const Tracefile &other);
  void write(std::ostream &out) const;
  // Into the file at `path` (replaced); false with `error` naming it when it cannot be written.
  bool write_file(const std::string &path, std::string &error) const;
  // Reads a tracefile (as this program and lcov write them). Throws std::runtime_error naming the
  // line that is not one.
  static Tracefile parse(std::istream &in, const std::string &name);

  // Lines found and hit, functions found and hit, over all files.
  struct Totals {
    uint64_t lines = 0, lines_hit = 0, functions = 0, functions_hit = 0, branches = 0, branches_hit = 0;
  };
  Totals totals() const;
};

} // namespace vboard::analysis
