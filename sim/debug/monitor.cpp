#include "debug/monitor.h"

#include "machine/rig.h"
#include "machine/rig_holder.h"
#include "machine/snapshot.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>

namespace vboard::debug {

namespace {

constexpr const char *kHelp =
    "monitor reset   power-on reset of the board; the processor stays halted at the reset vector\n"
    "monitor time    virtual time, the processor's cycles and the instructions it has executed\n"
    "monitor save F  a snapshot of the run as it stands into F (a plain file name ending in .snap, in\n"
    "                vboard's folder); vboard --load F goes on from it\n"
    "monitor load F  the run goes on from the snapshot in F (a plain file name ending in .snap, in\n"
    "                vboard's folder), halted there; then maintenance flush register-cache, for GDB to\n"
    "                read the registers again\n"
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

// A file name a debugger may have vboard write: plain (no folder, not hidden), ending in .snap, so
// that a peer on the port can neither reach outside vboard's folder nor overwrite its other files.
bool snapshot_name(std::string_view name) {
  if (name.size() <= 5 || !name.ends_with(".snap") || name.front() == '.') {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
  });
}

} // namespace

std::string Monitor::save(std::string_view name) {
  if (!snapshot_name(name)) {
    return "monitor save: give a plain file name ending in .snap (letters, digits, - _ .), written in "
           "vboard's "
           "folder\n";
  }
  Rig *rig = target_.rig();
  if (rig == nullptr) {
    return "monitor save: this port has no run to save\n";
  }
  if (target_.changed_run()) {
    return "monitor save: the debugger changed registers, memory or flash (or read a peripheral register) "
           "since "
           "the last power-on reset; a snapshot holds only the run's inputs: monitor reset first\n";
  }
  std::string error;
  auto snapshot = take_snapshot(*rig, rig->board().sched.now(), error);
  if (!snapshot) {
    return "monitor save: " + error + "\n";
  }
  // Made again here before it is written: a halt inside a block (after a step, at a breakpoint)
  // is a point a run from power-on does not stop at, and such a snapshot could not be loaded.
  Rig again(rig->request());
  if (!restore_snapshot(again, *snapshot, error)) {
    return "monitor save: the processor stands where a run from power-on does not stop (inside a block, "
           "after a "
           "step or at a breakpoint): continue and interrupt it (Ctrl-C), then save\n";
  }
  if (!save_snapshot(*snapshot, std::string(name), error)) {
    return "monitor save: " + error + "\n";
  }
  return "saved the run at " + std::to_string(uint64_t(snapshot->at / kNs)) + " ns into " +
         std::string(name) + "; vboard --load " + std::string(name) + " goes on from there\n";
}

// The run put back to a snapshot: made again in a fresh rig and checked before it takes the
// running one's place, so that a refused snapshot leaves the run as it was. The processor stays
// halted, now at the snapshot's state.
std::string Monitor::load(std::string_view name) {
  if (!snapshot_name(name)) {
    return "monitor load: give a plain file name ending in .snap (letters, digits, - _ .), in vboard's folder\n";
  }
  RigHolder *holder = target_.holder();
  if (holder == nullptr) {
    return "monitor load: this port has no run to put back\n";
  }
  std::string error;
  auto snapshot = load_snapshot(std::string(name), error);
  if (!snapshot) {
    return "monitor load: " + error + "\n";
  }
  if (!restore_in_place(*holder, *snapshot, error)) {
    return "monitor load: " + std::string(name) + ": " + error + "\n";
  }
  return "loaded " + std::string(name) + ": the run stands at " + std::to_string(uint64_t(snapshot->at / kNs)) +
         " ns as saved, halted; GDB still shows the registers it read before: maintenance flush register-cache "
         "(flushregs) reads them again\n";
}

std::string Monitor::run(std::string_view line) {
  std::string_view cmd = trimmed(line);
  if (cmd == "reset" || cmd == "reset halt") {
    target_.reset();
    return std::string("power-on reset; halted at ").append(target_.where()).append("\n");
  }
  if (cmd == "time") {
    char buf[160];
    Picos t = target_.time();
    std::snprintf(
        buf, sizeof buf,
        "virtual time %" PRIu64 ".%09" PRIu64 " s, %" PRIu64 " cycles, %" PRIu64 " instructions executed\n",
        uint64_t(t / kSecond), uint64_t(t % kSecond / kNs), target_.cycles(), target_.instructions());
    return buf;
  }
  if (cmd.starts_with("save ")) {
    return save(trimmed(cmd.substr(5)));
  }
  if (cmd.starts_with("load ")) {
    return load(trimmed(cmd.substr(5)));
  }
  if (cmd == "save" || cmd == "load") {
    return "monitor " + std::string(cmd) + ": give a file name (monitor " + std::string(cmd) + " NAME.snap)\n";
  }
  if (cmd == "help" || cmd.empty()) {
    return kHelp;
  }
  return std::string("unknown monitor command '").append(cmd).append("'; monitor help lists them\n");
}

} // namespace vboard::debug
