#include "cli/frames_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/cut_file.h"

namespace vboard::cli {

namespace {

// Keys stay in the order written: time first, as a reader skimming the file expects.
using Json = nlohmann::ordered_json;

uint64_t ns(Picos t) { return uint64_t(t / kNs); }

std::string hex_colour(const Rgb &c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

// One frame as the line the file holds (without the line end).
std::string line(const Frame &frame) {
  Json leds = Json::array();
  for (const Rgb &c : frame.leds) {
    leds.push_back(hex_colour(c));
  }
  Json violations = Json::array();
  for (const Violation &v : frame.violations) {
    violations.push_back(
        Json::object({{"time_ns", ns(v.time)}, {"led", v.led}, {"bit", v.bit}, {"what", v.what}}));
  }
  Json frame_json = Json::object(
      {{"time_ns", ns(frame.time)}, {"leds", std::move(leds)}, {"violations", std::move(violations)}});
  // Compact, and a byte that is no UTF-8 becomes U+FFFD rather than an exception mid-run.
  return frame_json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

bool FramesFile::open(const std::string &path, std::string &error) {
  out_.open(path, std::ios::out | std::ios::trunc);
  if (!out_) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  return true;
}

void FramesFile::write(const Frame &frame) {
  if (out_.is_open()) {
    out_ << line(frame) << '\n';
  }
}

bool FramesFile::cut(Picos from, std::string &error) {
  if (!out_.is_open()) {
    return true;
  }
  // Each line starts with its frame's time, in nanoseconds: a frame in the nanosecond of `from`
  // goes with those after it.
  if (!close(error) || !cut_file_at(path_, uint64_t(from / kNs), "{\"time_ns\":", error)) {
    return false;
  }
  out_.open(path_, std::ios::out | std::ios::app);
  if (!out_) {
    error = "cannot write " + path_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool FramesFile::close(std::string &error) {
  if (!out_.is_open()) {
    return true;
  }
  out_.flush();
  bool ok = bool(out_);
  out_.close();
  if (!ok) {
    error = "writing " + path_ + " failed";
  }
  return ok;
}

} // namespace vboard::cli
