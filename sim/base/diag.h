// Diagnostics of the virtual board: what a model could not do faithfully (an unimplemented register,
// a reserved field written) and faults. Kept for tests and printed to stderr unless quiet; a message
// that repeats one already given (a loop polling an unimplemented register) is dropped, so a long
// run neither floods stderr nor grows without bound.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

namespace vboard {

class Diagnostics {
public:
  void unimplemented(const std::string &model, uint32_t offset, bool is_write);
  void warn(const std::string &text);
  // Every distinct message, in the order first given.
  const std::vector<std::string> &messages() const { return messages_; }
  void set_quiet(bool q) { quiet_ = q; }
  bool quiet() const { return quiet_; }

private:
  std::vector<std::string> messages_;
  std::unordered_set<std::string> seen_;
  bool quiet_ = false;
};

} // namespace vboard
