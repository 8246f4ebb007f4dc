// What an image's debug information says about its code: the line table (which source line each
// stretch of instructions comes from), the functions with their source lines and address ranges,
// and which stretches of the text are code and which are data (the ELF's ARM mapping symbols).
// Read with elfutils' libdw; the image is any 32-bit ARM ELF built with -g.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vboard::analysis {

class DebugInfo {
public:
  // One row of the line table: the instructions from `addr` up to the next row's address come from
  // `line` of `files()[file]`. A row with `end` set closes a sequence: only its address counts.
  struct Row {
    uint32_t addr;
    uint32_t file;
    uint32_t line;
    bool end;
  };
  struct Function {
    std::string name; // as the source names it
    uint32_t file;
    uint32_t line;      // where it is declared
    uint32_t low, high; // its code: [low, high); both 0 for a function that was only inlined
  };
  // A stretch of the text that holds data (a literal pool), not instructions.
  struct DataRange {
    uint32_t low, high;
  };

  // Reads `path`. Throws std::runtime_error when the file cannot be read as an ELF, and
  // NoDebugInfo when it has no line table.
  static DebugInfo load(const std::string &path);

  struct NoDebugInfo : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  const std::vector<std::string> &files() const { return files_; }
  // In address order within each sequence, sequences one after another.
  const std::vector<Row> &rows() const { return rows_; }
  const std::vector<Function> &functions() const { return functions_; }
  // Whether the halfword at `addr` lies in a literal pool.
  bool is_data(uint32_t addr) const;

private:
  uint32_t file_index(const std::string &name);

  std::vector<std::string> files_;
  std::vector<Row> rows_;
  std::vector<Function> functions_;
  std::vector<DataRange> data_; // sorted, not overlapping
};

} // namespace vboard::analysis
