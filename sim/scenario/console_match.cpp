#include "scenario/console_match.h"

#include <re2/re2.h>

namespace vboard::scenario {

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
  options.set_never_nl(true);
  if (pattern.find('\n') != std::string::npos || pattern.find("\\n") != std::string::npos) {
    error = "a regex matches within one line of output: a line feed cannot be part of it";
    return std::nullopt;
  }
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) {
    error = re->error();
    return std::nullopt;
  }
  m.re_ = std::move(re);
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
    // No match holds a line feed: one still to come starts after the last line feed.
    if (size_t nl = rest.rfind('\n'); nl != std::string_view::npos) {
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
