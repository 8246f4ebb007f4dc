// The --frames file: one JSON object per line for every frame the strip latches.
//   {"time_ns":52000123,"leds":["000000",...15 colours as rrggbb...],"violations":[...]}
// A violation: {"time_ns":...,"led":3,"bit":7,"what":"T1H 600 ns outside 650..950 ns"}.
#pragma once

#include <fstream>
#include <string>

#include "board/strip.h"

namespace vboard::cli {

class FramesFile {
public:
  // Returns false with `error` set if `path` cannot be written.
  bool open(const std::string &path, std::string &error);
  void write(const Frame &frame);
  // The file back to `from`: the lines of frames latched at or after it are cut off (a restored
  // run goes on from there). Returns false with `error` set if the file cannot be cut.
  bool cut(Picos from, std::string &error);
  // Returns false with `error` set if a write failed.
  bool close(std::string &error);
  bool is_open() const { return out_.is_open(); }

private:
  std::ofstream out_;
  std::string path_;
};

} // namespace vboard::cli
