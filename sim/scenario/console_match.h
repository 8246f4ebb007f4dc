// What a wait-console step looks for in the console's output, found as the output grows: a look
// costs what came since the last one (for a regex, also the line not finished yet), not all the
// output since the wait began, and a look at output that has not grown costs nothing.
//
// Regexes are RE2's (linear in the text, no recursion: no pattern takes exponential time or
// overflows the stack), without the syntax RE2 does not have (back-references, look-around,
// repetition counts above 1000). ^ matches where the wait starts looking, $ at the end of the
// output so far. A regex that cannot match a line feed is looked for from the last line feed on;
// one that may (\n, \s, [^x], ...) from the wait's start, at every look.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace vboard::scenario {

// Whether a match of the regex `pattern` might hold a line feed ('yes' when unsure).
bool may_match_line_feed(const std::string &pattern);

class ConsoleMatch {
public:
  // The longest regex taken.
  static constexpr size_t kMaxRegex = 1024;

  // Text to find as it is, or a regex; nullopt with `error` for a regex RE2 does not take.
  static std::optional<ConsoleMatch> make(const std::string &pattern, bool regex, std::string &error);

  // Looks for the first match in `output` from `from` on (the same `from` and a growing `output`
  // at every look of one wait); returns where the match ends.
  std::optional<size_t> find(std::string_view output, size_t from);

private:
  ConsoleMatch() = default;
  std::optional<size_t> look(std::string_view output);

  std::shared_ptr<const re2::RE2> re_; // null: a text
  bool spans_lines_ = false;           // a match of the regex may hold a line feed
  std::string text_;
  std::optional<size_t> from_; // the wait's start, as last asked
  size_t next_ = 0;            // where a match may still start
  size_t looked_ = 0;          // the output's size at the last look
  std::optional<size_t> last_; // and what it found
};

} // namespace vboard::scenario
