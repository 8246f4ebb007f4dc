/*
 * Keeps the latest state and a bounded tail of console bytes and samples under one mutex, and
 * wakes waiting clients on each publish. Positions are absolute counts that never go back, so a
 * client's cursor stays meaningful after old data is dropped. json_bytes stands apart and uses
 * none of this.
 */
#include "web/feed.h"

#include <algorithm>

namespace vboard::web {

void Feed::publish(std::string state, const std::string &console, std::vector<std::string> samples,
                   bool restart) {
  // Allocated before locking, to keep the locked part short. A reader holding the previous state
  // keeps its own reference.
  auto s = std::make_shared<const std::string>(std::move(state));
  {
    std::lock_guard lock(mutex_);
    // The end positions are not reset, so old cursors still lie at or before the new run's first
    // byte and clients get its whole kept history.
    if (restart) {
      console_.clear();
      samples_.clear();
    }
    state_ = std::move(s);
    ++version_;
    console_.insert(console_.end(), console.begin(), console.end());
    console_end_ += console.size();
    if (console_.size() > kConsoleKept) {
      console_.erase(console_.begin(), console_.begin() + std::ptrdiff_t(console_.size() - kConsoleKept));
    }
    for (auto &f : samples) {
      samples_.push_back(std::move(f));
    }
    // The strings were moved out, but the vector still has its count.
    samples_end_ += samples.size();
    while (samples_.size() > kSamplesKept) {
      samples_.pop_front();
    }
  }
  changed_.notify_all();
}

void Feed::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool Feed::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::shared_ptr<const std::string> Feed::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool Feed::next(Cursor &cursor, Update &out, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Closing wins over news not yet delivered.
  if (!changed_.wait_for(lock, timeout, [&] { return closed_ || version_ != cursor.version; }) || closed_) {
    return false;
  }
  out.state = state_;
  cursor.version = version_;

  // With 70000 bytes published and 65536 kept, the tail begins at 4464; a cursor at 1000 skips
  // ahead to there.
  uint64_t console_begin = console_end_ - console_.size();
  uint64_t from = std::max(cursor.console, console_begin);
  out.console.assign(console_.begin() + std::ptrdiff_t(from - console_begin), console_.end());
  cursor.console = console_end_;

  uint64_t samples_begin = samples_end_ - samples_.size();
  uint64_t first = std::max(cursor.samples, samples_begin);
  out.samples.assign(samples_.begin() + std::ptrdiff_t(first - samples_begin), samples_.end());
  cursor.samples = samples_end_;
  return true;
}

std::string json_bytes(const std::string &bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += char(c);
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out += '"';
  return out;
}

} // namespace vboard::web
