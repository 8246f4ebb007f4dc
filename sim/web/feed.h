// What the run publishes to the web view's clients, and how each client catches up with it.
//
// The run (the core's hook) publishes at a modest rate; the server's threads read. Three parts:
//   - the state: one JSON object, the latest only (a client that falls behind skips to it);
//   - the console's output: bytes in order, the last kConsoleKept of them kept;
//   - samples for the plots: JSON fragments in order, the last kSamplesKept of them kept.
// Each client has a cursor and gets what came after it. Nothing here waits for a client: the run
// only takes the lock to hand over what it has, and a client that is slow or gone just finds
// older bytes and samples dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vboard::web {

class Feed {
public:
  static constexpr size_t kConsoleKept = size_t(64) * 1024;
  static constexpr size_t kSamplesKept = 8192;

  // Where a client stands: the state version and the absolute positions it has seen.
  struct Cursor {
    uint64_t version = 0;
    uint64_t console = 0;
    uint64_t samples = 0;
  };
  // What a client gets next.
  struct Update {
    std::shared_ptr<const std::string> state;
    std::string console;              // bytes after the cursor (those still kept)
    std::vector<std::string> samples; // fragments after the cursor (those still kept)
  };

  // From the run: the new state, and the console bytes and samples since the last call. With
  // `restart` (another run in place of the one published), the console bytes and samples kept
  // so far go: `console` is the new run's history, and clients get it in place of the old.
  void publish(std::string state, const std::string &console, std::vector<std::string> samples,
               bool restart = false);
  // Ends every wait: the server is going away.
  void close();

  // Waits up to `timeout` for something newer than `cursor`; fills `out` and moves the cursor on.
  // Returns false if nothing came (or the feed is closed).
  bool next(Cursor &cursor, Update &out, std::chrono::milliseconds timeout);
  // The latest state ("{}" before the first).
  std::shared_ptr<const std::string> state() const;
  bool closed() const;

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  uint64_t version_ = 0;
  std::shared_ptr<const std::string> state_ = std::make_shared<const std::string>("{}");
  std::deque<char> console_;
  uint64_t console_end_ = 0; // absolute position after the last byte
  std::deque<std::string> samples_;
  uint64_t samples_end_ = 0;
};

// `bytes` as a JSON string literal, quotes included: every byte stands for the character of the
// same number (0 to 255), so that the page gets back exactly the bytes the console sent.
std::string json_bytes(const std::string &bytes);

} // namespace vboard::web
