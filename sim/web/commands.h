// What the web view's clients ask of the run, handed from the server's threads to the run through
// a small locked queue. The run takes them at its next look (the core's hook); a full queue refuses
// more, so a client that floods it cannot grow it without bound or hold up the run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "machine/rig.h"

namespace vboard::web {

using Button = Buttons::Button;
// A click is a tap (pressed for a moment); holding the mouse button is press, then release; the
// hold keys of the terminal view toggle.
enum class ButtonAction { kTap, kPress, kRelease, kToggle };
using RunMode = Rig::Mode;

struct Command {
  enum class Kind { kButton, kType, kMode, kReset, kAnalog, kSnapshot, kRestore };
  Kind kind = Kind::kReset;
  Button button = Button::kLeft;
  ButtonAction action = ButtonAction::kTap;
  std::string text; // kType: bytes to type on the console; kAnalog: the input's name; kRestore: a
                    // snapshot's file
  double value = 0; // kAnalog: volts, or degrees Celsius for TEMP
  RunMode mode = RunMode::kRealTime;
};

// What the run did for a client that waits for it: a snapshot's file, a restore's answer, or why
// there is none. Filled by the run, waited for by the server's thread that asked.
class SnapshotSlot {
public:
  struct Result {
    bool ok = false;
    std::string text; // the file, or the error
  };
  // From the run.
  void fill(Result r) {
    std::lock_guard lock(mutex_);
    result_ = std::move(r);
    ++filled_;
    cv_.notify_all();
  }
  // From a server thread: one request at a time waits for a snapshot (each costs the run a
  // re-run of its prefix, and holds one of the server's threads); false while another does.
  bool begin() { return !busy_.exchange(true); }
  void end() { busy_ = false; }
  // From a server thread: the count of results so far, then a wait for the next one.
  uint64_t filled() {
    std::lock_guard lock(mutex_);
    return filled_;
  }
  // Nullopt if none came within `limit`, or the slot was closed.
  std::optional<Result> wait_after(uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return filled_ > seen || closed_; }) || filled_ <= seen) {
      return std::nullopt;
    }
    return result_;
  }
  // Ends every wait: the server is going away (the run takes no more snapshots).
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Result result_;
  uint64_t filled_ = 0;
  bool closed_ = false;
  std::atomic<bool> busy_{false};
};

class CommandQueue {
public:
  static constexpr size_t kCapacity = 256;

  // Characters typed that may wait to go out on the console's line (about 0.36 s of it at 115200
  // baud): what the console still has to type and the typing queued here.
  static constexpr size_t kTypingBacklog = 4096;

  enum class Pushed { kQueued, kFull, kTypingBacklog };
  // From a server thread: queued, or refused because the queue is full or (typing) the text would
  // take the typing waiting past kTypingBacklog.
  Pushed push(Command c) {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kCapacity) {
      return Pushed::kFull;
    }
    if (c.kind == Command::Kind::kType) {
      if (console_backlog_ + typing_queued_ + c.text.size() > kTypingBacklog) {
        return Pushed::kTypingBacklog;
      }
      typing_queued_ += c.text.size();
    }
    queue_.push_back(std::move(c));
    pending_.store(true, std::memory_order_release);
    return Pushed::kQueued;
  }
  // From the run: the characters the console still has to type.
  void set_console_backlog(size_t chars) {
    std::lock_guard lock(mutex_);
    console_backlog_ = chars;
  }
  // From the run: everything queued so far, oldest first. Cheap when there is nothing.
  std::deque<Command> take() {
    std::deque<Command> out;
    if (!pending_.load(std::memory_order_acquire)) {
      return out;
    }
    std::lock_guard lock(mutex_);
    out.swap(queue_);
    // The run types it now, and tells what is left of it when it next looks.
    console_backlog_ += typing_queued_;
    typing_queued_ = 0;
    pending_.store(false, std::memory_order_relaxed);
    return out;
  }

  SnapshotSlot snapshot;
  SnapshotSlot restore;

private:
  std::mutex mutex_;
  std::deque<Command> queue_;
  size_t typing_queued_ = 0, console_backlog_ = 0;
  std::atomic<bool> pending_{false};
};

} // namespace vboard::web
