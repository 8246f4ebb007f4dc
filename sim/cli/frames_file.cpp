#include "cli/frames_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vboard::cli {

namespace {

void append_string(std::string &out, const std::string &s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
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

std::string FramesFile::json(const Frame &frame) {
  std::string out = "{\"time_ns\":" + std::to_string(uint64_t(frame.time / kNs)) + ",\"leds\":[";
  for (size_t i = 0; i < frame.leds.size(); ++i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x", frame.leds[i].r, frame.leds[i].g, frame.leds[i].b);
    out += i ? ",\"" : "\"";
    out += buf;
    out += '"';
  }
  out += "],\"violations\":[";
  for (size_t i = 0; i < frame.violations.size(); ++i) {
    const Violation &v = frame.violations[i];
    out += i ? "," : "";
    out += "{\"time_ns\":" + std::to_string(uint64_t(v.time / kNs)) + ",\"led\":" + std::to_string(v.led) +
           ",\"bit\":" + std::to_string(v.bit) + ",\"what\":";
    append_string(out, v.what);
    out += '}';
  }
  out += "]}";
  return out;
}

void FramesFile::write(const Frame &frame) {
  if (out_.is_open()) {
    out_ << json(frame) << '\n';
  }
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
