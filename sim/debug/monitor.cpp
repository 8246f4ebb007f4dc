#include "debug/monitor.h"

#include <cinttypes>
#include <cstdio>

namespace vboard::debug {

namespace {

constexpr const char *kHelp =
    "monitor reset   power-on reset of the board; the processor stays halted at the reset vector\n"
    "monitor time    virtual time, the processor's cycles and the instructions it has executed\n"
    "monitor help    this list\n";

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

} // namespace

std::string Monitor::run(std::string_view line) {
  std::string_view cmd = trimmed(line);
  if (cmd == "reset" || cmd == "reset halt") {
    target_.reset();
    return std::string("power-on reset; halted at ").append(target_.where()).append("\n");
  }
  if (cmd == "time") {
    char buf[160];
    Picos t = target_.time();
    std::snprintf(buf, sizeof buf,
                  "virtual time %" PRIu64 ".%09" PRIu64 " s, %" PRIu64 " cycles, %" PRIu64
                  " instructions executed\n",
                  uint64_t(t / kSecond), uint64_t(t % kSecond / kNs), target_.cycles(), target_.instructions());
    return buf;
  }
  if (cmd == "help" || cmd.empty()) {
    return kHelp;
  }
  return std::string("unknown monitor command '").append(cmd).append("'; monitor help lists them\n");
}

} // namespace vboard::debug
