#include "board/trace.h"

#include "base/cut_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace vboard {

namespace {
// Changes kept before a write-out is tried.
constexpr size_t kBatch = 4096;
} // namespace

void Trace::add(const std::string &name, TimedLine &line) {
  size_t s = signals_.size();
  signals_.push_back({name, [&line] { return line.level(); }});
  line.connect([this, s](const Edge *edges, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      on_change(s, edges[i].level, edges[i].when);
    }
  });
}

void Trace::add(const std::string &name, Line &line) {
  size_t s = signals_.size();
  signals_.push_back({name, [&line] { return line.level(); }});
  line.connect([this, s](bool level) { on_change(s, level, sched_.now()); });
}

bool Trace::has(const std::string &name) const {
  for (const auto &sig : signals_) {
    if (sig.name == name) {
      return true;
    }
  }
  return false;
}

Trace::~Trace() {
  std::string ignored;
  stop(ignored);
}

// VCD identifier codes: printable characters from 'a' on, then two characters. Legal codes start
// at '!', but '#' (the timestamp mark) and '$' (keywords) trip some readers, so the codes keep
// clear of them.
std::string Trace::code(size_t signal) {
  constexpr size_t kFirst = 'a', kCount = '~' - 'a' + 1;
  if (signal < kCount) {
    return std::string(1, char(kFirst + signal));
  }
  signal -= kCount;
  return std::string{char(kFirst + signal / kCount), char(kFirst + signal % kCount), '_'};
}

bool Trace::start(const std::string &path, std::string &error, Picos from) {
  if (recording()) {
    error = "a trace is already being recorded";
    return false;
  }
  out_.open(path, std::ios::out | std::ios::trunc);
  if (!out_) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  out_ << "$version vboard trace recorder $end\n"
       << "$timescale 1 ns $end\n"
       << "$scope module board $end\n";
  for (size_t s = 0; s < signals_.size(); ++s) {
    out_ << "$var wire 1 " << code(s) << ' ' << signals_[s].name << " $end\n";
  }
  out_ << "$upscope $end\n$enddefinitions $end\n";
  last_.assign(signals_.size(), false);
  codes_.clear();
  for (size_t sig = 0; sig < signals_.size(); ++sig) {
    codes_.push_back(code(sig));
  }
  for (size_t s = 0; s < signals_.size(); ++s) {
    last_[s] = signals_[s].level();
  }
  pending_.clear();
  from_ = std::max(from, sched_.now());
  dumped_ = false;
  held_ = false;
  goes_on_ = false;
  if (from_ == sched_.now()) {
    std::string dump = dumpvars();
    out_.write(dump.data(), std::streamsize(dump.size()));
  }
  path_ = path;
  if (!out_) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The levels at the time the recording shows from (0 for a run from power-on).
std::string Trace::dumpvars() {
  dumped_ = true;
  last_time_ = uint64_t(from_ / kNs);
  // Built by appending: GCC 12 at -O3 warns falsely about prepending a literal to a temporary.
  std::string out;
  out += '#';
  out += std::to_string(last_time_);
  out += goes_on_ ? "\n$dumpall\n" : "\n$dumpvars\n";
  for (size_t s = 0; s < signals_.size(); ++s) {
    out += last_[s] ? '1' : '0';
    out += codes_[s];
    out += '\n';
  }
  out += "$end\n";
  return out;
}

void Trace::on_change(size_t s, bool level, Picos when) {
  if (!recording()) {
    return;
  }
  pending_.push_back(Change{when, seq_++, uint32_t(s), level});
  if (pending_.size() >= kBatch) {
    flush();
  }
}

// Edges a model still owes (deferred steps) lie at or after the scheduler's deferred_from().
void Trace::flush() { write_until(std::min(sched_.now(), sched_.deferred_from()), false); }

// Writes, in time order, every kept change before `limit` (all of them with `all`). A change that
// is still to come never lies before now, so everything before now is final. The text goes out
// through a buffer kept from call to call, in one write.
void Trace::write_until(Picos limit, bool all) {
  if (!recording() || pending_.empty()) {
    return;
  }
  // In time order, changes at the same time in the order they came. They come nearly in order (a
  // batch ahead of the others now and then): an insertion sort, which keeps that order, moves few.
  for (size_t i = 1; i < pending_.size(); ++i) {
    if (!(pending_[i].when < pending_[i - 1].when)) {
      continue;
    }
    Change c = pending_[i];
    size_t j = i;
    for (; j > 0 && c.when < pending_[j - 1].when; --j) {
      pending_[j] = pending_[j - 1];
    }
    pending_[j] = c;
  }
  // At most a time line ('#', 20 digits, newline) and a change line (level, a code of up to 3
  // characters, newline) per change.
  if (text_.size() < pending_.size() * 28) {
    text_.resize(pending_.size() * 28);
  }
  char *out = text_.data();
  size_t n = 0;
  for (; n < pending_.size() && (all || pending_[n].when < limit); ++n) {
    const Change &c = pending_[n];
    if (!dumped_) {
      // Changes before the time the recording shows from only set the levels it starts with.
      if (c.when < from_) {
        last_[c.signal] = c.level;
        continue;
      }
      std::string dump = dumpvars();
      out_.write(text_.data(), std::streamsize(out - text_.data()));
      out_.write(dump.data(), std::streamsize(dump.size()));
      out = text_.data();
    }
    if (c.level == last_[c.signal]) {
      continue;
    }
    last_[c.signal] = c.level;
    // In 64 bits where the time fits (the first 213 days), which spares a 128-bit division.
    auto t = c.when >> 64 == 0 ? uint64_t(c.when) / uint64_t(kNs) : uint64_t(c.when / kNs);
    if (t != last_time_) {
      *out++ = '#';
      out = std::to_chars(out, out + 20, t).ptr;
      *out++ = '\n';
      last_time_ = t;
    }
    *out++ = c.level ? '1' : '0';
    const std::string &code = codes_[c.signal];
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): characters into a text buffer, no C string
    std::memcpy(out, code.data(), code.size());
    out += code.size();
    *out++ = '\n';
  }
  if (out_.is_open()) {
    out_.write(text_.data(), std::streamsize(out - text_.data()));
  }
  pending_.erase(pending_.begin(), pending_.begin() + long(n));
}

void Trace::hold() {
  last_.assign(signals_.size(), false);
  for (size_t s = 0; s < signals_.size(); ++s) {
    last_[s] = signals_[s].level();
  }
  pending_.clear();
  // Never reached while held: every change only sets a level.
  from_ = ~Picos(0);
  dumped_ = false;
  held_ = true;
}

// The file written up to `from`: everything from its first time mark at or after `from` cut off
// (a run that took the place of this one after it wrote ahead of the new run's time).
bool Trace::cut_file(Picos from, std::string &error) { return cut_file_at(path_, uint64_t(from / kNs), "#", error); }

bool Trace::take_over(Trace &old, std::string &error) {
  if (!old.out_.is_open()) {
    return true;
  }
  // What the old run wrote up to where it stands, then its file is this trace's.
  old.flush();
  old.out_.flush();
  bool written = bool(old.out_);
  old.out_.close();
  old.pending_.clear();
  path_ = old.path_;
  bool same = old.signals_.size() == signals_.size();
  for (size_t s = 0; same && s < signals_.size(); ++s) {
    same = old.signals_[s].name == signals_[s].name;
  }
  if (!written || !same) {
    error = !written ? "writing the trace " + path_ + " failed"
                     : "the restored run's trace records other signals than " + path_;
    held_ = false;
    return false;
  }
  if (!held_) {
    error = "the restored run's trace was not following its signals";
    return false;
  }
  Picos now = sched_.now();
  if (!cut_file(now, error)) {
    held_ = false;
    return false;
  }
  out_.open(path_, std::ios::out | std::ios::app);
  held_ = false;
  if (!out_) {
    error = "cannot write " + path_ + ": " + std::strerror(errno);
    return false;
  }
  codes_.clear();
  for (size_t sig = 0; sig < signals_.size(); ++sig) {
    codes_.push_back(code(sig));
  }
  // The changes before now set the levels the file goes on with; the later ones follow.
  from_ = now;
  write_until(now, false);
  goes_on_ = old.dumped_; // a file without its first levels yet gets them as the first
  std::string dump = dumpvars();
  out_.write(dump.data(), std::streamsize(dump.size()));
  return bool(out_);
}

bool Trace::stop(std::string &error) {
  held_ = false;
  if (!out_.is_open()) {
    return true;
  }
  sched_.settle(sched_.now());
  write_until(0, true);
  if (!dumped_) {
    out_ << dumpvars();
  }
  // The time the recording covers: a viewer shows the last values up to here.
  auto end = uint64_t(sched_.now() / kNs);
  if (end > last_time_) {
    out_ << '#' << end << '\n';
  }
  out_.flush();
  bool ok = bool(out_);
  out_.close();
  if (!ok) {
    error = "writing the trace " + path_ + " failed";
  }
  return ok;
}

} // namespace vboard
