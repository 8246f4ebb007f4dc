#include "scenario/console_match.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <exception>

namespace vboard::scenario {

namespace {

// The value of the escape at `p[i]` ('\\' at p[i - 1]) when it names one character (\n, \x0a,
// \x{a}, \012, \t, an escaped punctuation mark), else nullopt; `i` ends on its last character.
std::optional<unsigned> escaped_char(const std::string &p, size_t &i) {
  char c = p[i];
  auto number = [&](size_t from, size_t to, int base) -> std::optional<unsigned> {
    try {
      return unsigned(std::stoul(p.substr(from, to - from), nullptr, base));
    } catch (const std::exception &) {
      return std::nullopt;
    }
  };
  switch (c) {
  case 'n':
    return 10u;
  case 't':
    return 9u;
  case 'r':
    return 13u;
  case 'f':
    return 12u;
  case 'v':
    return 11u;
  case 'a':
    return 7u;
  case 'x':
    if (i + 1 < p.size() && p[i + 1] == '{') {
      size_t close = p.find('}', i);
      size_t from = i + 2;
      i = close == std::string::npos ? p.size() - 1 : close;
      return number(from, i, 16);
    }
    i = std::min(i + 2, p.size() - 1);
    return number(i - 1, i + 1, 16);
  default:
    if (c >= '0' && c <= '7') {
      size_t from = i;
      while (i + 1 < p.size() && i + 1 < from + 3 && p[i + 1] >= '0' && p[i + 1] <= '7') {
        ++i;
      }
      return number(from, i + 1, 8);
    }
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      return unsigned(static_cast<unsigned char>(c));
    }
    return std::nullopt;
  }
}

} // namespace

// Whether a match of `pattern` might hold a line feed, erring on the side of yes: a line feed
// itself (written or as an escape), a class that is negated or whose range takes it in, a class
// escape that takes it in (\s, \D, \W, \C, \p, \P, [:name:]), and (?s).
bool may_match_line_feed(const std::string &p) {
  bool in_class = false;
  int last = -1; // the last single character in a class, for a range; -1: none
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\n') {
      return true;
    }
    if (c == '\\' && i + 1 < p.size()) {
      char e = p[++i];
      if (e == 's' || e == 'D' || e == 'W' || e == 'C' || e == 'p' || e == 'P') {
        return true;
      }
      if (e == 'Q') {
        size_t end = p.find("\\E", i);
        if (p.substr(i, end == std::string::npos ? std::string::npos : end - i).find('\n') !=
            std::string::npos) {
          return true;
        }
        i = end == std::string::npos ? p.size() : end + 1;
        continue;
      }
      auto v = escaped_char(p, i);
      if (v == 10u) {
        return true;
      }
      last = in_class && v ? int(*v) : -1;
      continue;
    }
    if (in_class) {
      if (c == ']') {
        in_class = false;
      } else if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        return true;
      } else if (c == '-' && last >= 0 && i + 1 < p.size() && p[i + 1] != ']') {
        std::optional<unsigned> hi;
        size_t j = i + 1;
        if (p[j] == '\\' && j + 1 < p.size()) {
          ++j;
          hi = escaped_char(p, j);
        } else {
          hi = unsigned(static_cast<unsigned char>(p[j]));
        }
        if (!hi || (last <= 10 && *hi >= 10)) {
          return true;
        }
        i = j;
        last = -1;
        continue;
      }
      last = static_cast<unsigned char>(c);
      continue;
    }
    if (c == '[') {
      if (i + 1 < p.size() && p[i + 1] == '^') {
        return true;
      }
      in_class = true;
      last = -1;
      if (i + 1 < p.size() && p[i + 1] == ']') {
        ++i; // a ']' first in a class is one of its characters
        last = int(']');
      }
    } else if (c == '(' && i + 2 < p.size() && p[i + 1] == '?') {
      size_t end = p.find_first_of(":)", i);
      if (p.substr(i, end - i).find('s') != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

std::optional<ConsoleMatch> ConsoleMatch::make(const std::string &pattern, bool regex, std::string &error) {
  ConsoleMatch m;
  if (!regex) {
    m.text_ = pattern;
    return m;
  }
  if (pattern.size() > kMaxRegex) {
    error = "longer than " + std::to_string(kMaxRegex) + " characters";
    return std::nullopt;
  }
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) {
    error = re->error();
    return std::nullopt;
  }
  m.re_ = std::move(re);
  m.spans_lines_ = may_match_line_feed(pattern);
  return m;
}

std::optional<size_t> ConsoleMatch::find(std::string_view output, size_t from) {
  if (from_ != from || output.size() < looked_) {
    from_ = from; // a new wait, or other output: from the start
    next_ = from;
    looked_ = 0;
    last_.reset();
  }
  if (output.size() == looked_ && looked_ != 0) {
    return last_; // nothing new since the last look
  }
  looked_ = output.size();
  last_ = look(output);
  return last_;
}

std::optional<size_t> ConsoleMatch::look(std::string_view output) {
  if (next_ > output.size()) {
    return std::nullopt;
  }
  std::string_view rest = output.substr(next_);
  if (re_) {
    // The text from the wait's start, so that ^ matches there only; the search from next_ on.
    std::string_view text = output.substr(*from_);
    re2::StringPiece found;
    if (re_->Match(re2::StringPiece(text.data(), text.size()), next_ - *from_, text.size(), RE2::UNANCHORED,
                   &found, 1)) {
      return *from_ + size_t(found.data() - text.data()) + found.size();
    }
    // A match that holds no line feed and is still to come starts after the last line feed.
    if (size_t nl = rest.rfind('\n'); nl != std::string_view::npos && !spans_lines_) {
      next_ += nl + 1;
    }
    return std::nullopt;
  }
  {
    size_t at = rest.find(text_);
    if (at != std::string_view::npos) {
      return next_ + at + text_.size();
    }
    // A match still to come starts within the text's length of the end.
    next_ = output.size() - std::min(output.size() - next_, text_.empty() ? 0 : text_.size() - 1);
    return std::nullopt;
  }
}

} // namespace vboard::scenario
