// A result file that a run writes in full or not at all: the run writes a temporary file beside the
// target, which takes the target's name only once the run has ended with its outputs complete. A
// run that fails before that (a bad value, a file it cannot write, a write error) leaves whatever
// the target held untouched.
#pragma once

#include <string>

namespace vboard::cli {

class OutputFile {
public:
  OutputFile() = default;
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  // Removes the temporary file unless it was committed.
  ~OutputFile();

  // Makes the temporary file for `target` (in the target's folder). Returns false with `error`
  // naming the target if that folder cannot be written.
  bool create(const std::string &target, std::string &error);
  // Where to write until commit(); empty if there is no file.
  const std::string &temp_path() const { return temp_; }
  // Gives the written file the target's name. Returns false with `error` set if that fails.
  bool commit(std::string &error);

private:
  std::string target_, temp_;
};

// Whether two paths name the same file (also through links and relative paths, and when the file
// does not exist yet).
bool same_file(const std::string &a, const std::string &b);

} // namespace vboard::cli
