// What the web view's clients ask of the run, handed from the server's threads to the run through
// a small locked queue. The run takes them at its next look (the core's hook); a full queue refuses
// more, so a client that floods it cannot grow it without bound or hold up the run.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "machine/rig.h"

namespace vboard::web {

using Button = Buttons::Button;
// A click is a tap (pressed for a moment); holding the mouse button is press, then release; the
// hold keys of the terminal view toggle.
enum class ButtonAction { kTap, kPress, kRelease, kToggle };
using RunMode = Rig::Mode;

struct Command {
  enum class Kind { kButton, kType, kMode, kReset, kAnalog };
  Kind kind = Kind::kReset;
  Button button = Button::kLeft;
  ButtonAction action = ButtonAction::kTap;
  std::string text; // kType: bytes to type on the console; kAnalog: the input's name
  double value = 0; // kAnalog: volts, or degrees Celsius for TEMP
  RunMode mode = RunMode::kRealTime;
};

class CommandQueue {
public:
  static constexpr size_t kCapacity = 256;

  // From a server thread. Returns false when the queue is full.
  bool push(Command c) {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kCapacity) {
      return false;
    }
    queue_.push_back(std::move(c));
    pending_.store(true, std::memory_order_release);
    return true;
  }
  // From the run: everything queued so far, oldest first. Cheap when there is nothing.
  std::deque<Command> take() {
    std::deque<Command> out;
    if (!pending_.load(std::memory_order_acquire)) {
      return out;
    }
    std::lock_guard lock(mutex_);
    out.swap(queue_);
    pending_.store(false, std::memory_order_relaxed);
    return out;
  }

private:
  std::mutex mutex_;
  std::deque<Command> queue_;
  std::atomic<bool> pending_{false};
};

} // namespace vboard::web
