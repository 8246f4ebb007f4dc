// The debugger's monitor commands (GDB's "monitor CMD", qRcmd): reset, time, save, load, help.
#pragma once

#include <string>
#include <string_view>

#include "debug/gdb_target.h"

namespace vboard::debug {

class Monitor {
public:
  explicit Monitor(GdbTarget &target) : target_(target) {}
  // Carries out `line` and returns what it prints (each line ending in a line feed).
  std::string run(std::string_view line);

private:
  std::string save(std::string_view name);
  std::string load(std::string_view name);

  GdbTarget &target_;
};

} // namespace vboard::debug
