// Snapshots by exact re-execution. The emulated core and the board are deterministic: the same image
// and the same inputs at the same virtual times give the same run to the picosecond. A snapshot is
// what makes a run again (the image, the settings that shape the run, every input the rig received
// with its time) and the time it stands for, with a digest of the whole state reached there (SRAM,
// flash, the processor's registers with the FPU and the exception state, cycle counts, the board's
// view, the console's and the strip's history). Restoring one is a fresh rig from power-on with the
// inputs given again up to that time; the digest must come out the same, or the snapshot is
// refused. Scheduled work, model state and inputs still to come are all rebuilt by the re-run, so
// nothing of a model's fields is written down: models can change without breaking the format.
//
// The file: text lines, a version first and a SHA-256 over everything before it last, so that a file
// cut short or changed in any byte is refused before anything runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/scheduler.h"
#include "machine/rig.h"

namespace vboard {

struct Snapshot {
  static constexpr int kVersion = 1;

  std::string image; // SHA-256 of the image file the run ran
  std::string core;  // the core's name
  std::string part;  // the LED part the strip checks
  // The virtual time the snapshot was asked for: a run stops cleanly at the first block start at or
  // after it, which is where the state was taken.
  Picos at = 0;
  // Taken during a run (from the core's hook, as the web view takes one) rather than between runs.
  bool mid_run = false;
  std::vector<RigInput> inputs;
  std::string state; // digest of the state at `at` (state_digest)

  // The file's text.
  std::string text() const;
  // A snapshot from a file's text; nullopt with a one-line `error` for anything but a complete file
  // of this version.
  static std::optional<Snapshot> parse(std::string_view text, std::string &error);
};

// Why snapshots are refused on the native core, as one line.
extern const char *const kSnapshotNeedsEmulated;
// Why a run whose input log outgrew its bound (Rig::kInputLog) cannot be made again.
extern const char *const kLogFull;

// SHA-256 of a file's bytes, hex; empty when it cannot be read.
std::string file_digest(const std::string &path);

// The digest of the whole observable state of an emulated rig.
std::string state_digest(Rig &rig);

// A snapshot of the rig as it stands, after a run asked to end at `asked` (its time, or earlier).
// nullopt with `error` on the native core.
std::optional<Snapshot> take_snapshot(Rig &rig, Picos asked, std::string &error);

// Brings `fresh` (a rig just made: at power-on, nothing run, no input yet) to the snapshot: its
// settings, its inputs given again at their times, the run to its time, the state checked. Returns
// false with a one-line `error` when the snapshot belongs to another image or core, or the run
// did not come to the same state; the rig must then be thrown away.
bool restore_snapshot(Rig &fresh, const Snapshot &snapshot, std::string &error);

// The file: written whole (to a temporary beside it, renamed) or not at all; read and checked.
bool save_snapshot(const Snapshot &snapshot, const std::string &path, std::string &error);
std::optional<Snapshot> load_snapshot(const std::string &path, std::string &error);

} // namespace vboard
