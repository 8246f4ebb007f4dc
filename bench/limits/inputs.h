// The inputs of the "presses and typing" load, for the speed table's runs and for the native limit
// of that load alike: a tap of the right button every three seconds and the left one held 1.5 s for
// its repeats a second later, from 1 s on; a line typed on the console every five seconds, from 2 s on.
#pragma once

#include <string_view>
#include <vector>

#include "base/clock.h"
#include "board/buttons.h"

namespace limits {

struct Press {
  vboard::Buttons::Button button;
  vboard::Picos at, duration;
};
struct Line {
  std::string_view text;
  vboard::Picos at;
};

// Those that start before `seconds`, in time order.
inline std::vector<Press> presses(double seconds) {
  using vboard::kMs;
  using vboard::kSecond;
  using vboard::Picos;
  std::vector<Press> v;
  for (int s = 1; s < int(seconds); s += 3) {
    v.push_back({vboard::Buttons::Button::kRight, Picos(s) * kSecond, 100 * kMs});
    v.push_back({vboard::Buttons::Button::kLeft, Picos(s + 1) * kSecond, 1500 * kMs});
  }
  return v;
}
inline std::vector<Line> lines(double seconds) {
  std::vector<Line> v;
  for (int s = 2; s < int(seconds); s += 5) {
    v.push_back({"hello\r", vboard::Picos(s) * vboard::kSecond});
  }
  return v;
}

} // namespace limits
