// The firmware's start-up greeting, in one place for every test and benchmark: the five texts as
// main prints them, and the 124 characters a terminal receives once each line feed has become
// CR LF.
#pragma once

namespace greeting {

// The texts in the order main prints them (121 characters).
inline constexpr const char *kTexts[] = {
    "Welcome to the LM4F120 decorative LED lamp!\n",
    "Type 'help' for a list of commands\n",
    "> ",
    "Power on reset. Hibernate not active.\n",
    "> ",
};
inline constexpr int kChars = 121;
static_assert([] {
  int n = 0;
  for (const char *t : kTexts) {
    while (*t++ != 0) {
      ++n;
    }
  }
  return n;
}() == kChars);

// What the console shows.
inline constexpr char kOnWire[] = "Welcome to the LM4F120 decorative LED lamp!\r\n"
                                  "Type 'help' for a list of commands\r\n"
                                  "> Power on reset. Hibernate not active.\r\n"
                                  "> ";

} // namespace greeting
