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
// Text kept before it is written to the file.
constexpr size_t kBlock = size_t(1) << 20;
// At most a time line ('#', 20 digits, newline) and a change line (level, a code of up to 3
// characters, newline) per change; the time's digits are copied 24 at a time and a code 4 at a
// time, which stays within it.
constexpr size_t kMaxPerChange = 32;

// "00" to "99".
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
} // namespace

void Trace::add(const std::string &name, TimedLine &line) {
  size_t s = signals_.size();
  signals_.push_back({name, [&line] { return line.level(); }});
  line.connect([this, s](const Edge *edges, size_t count) { on_changes(s, edges, count); });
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

void Trace::make_codes() {
  codes_.clear();
  for (size_t sig = 0; sig < signals_.size(); ++sig) {
    const std::string c = code(sig);
    Code k{};
    std::memcpy(k.text, c.data(), c.size());
    k.size = uint8_t(c.size());
    codes_.push_back(k);
  }
}

bool Trace::start(const std::string &path, std::string &error, Picos from) {
  if (recording()) {
    error = "a trace is already being recorded";
    return false;
  }
  out_.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!out_) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  recording_ = true;
  text_used_ = 0;
  std::string header = "$version vboard trace recorder $end\n"
                       "$timescale 1 ns $end\n"
                       "$scope module board $end\n";
  for (size_t s = 0; s < signals_.size(); ++s) {
    header += "$var wire 1 " + code(s) + ' ' + signals_[s].name + " $end\n";
  }
  header += "$upscope $end\n$enddefinitions $end\n";
  append(header.data(), header.size());
  last_.assign(signals_.size(), 0);
  make_codes();
  for (size_t s = 0; s < signals_.size(); ++s) {
    last_[s] = signals_[s].level() ? 1 : 0;
  }
  pending_.clear();
  from_ = std::max(from, sched_.now());
  dumped_ = false;
  held_ = false;
  goes_on_ = false;
  if (from_ == sched_.now()) {
    std::string dump = dumpvars();
    append(dump.data(), dump.size());
  }
  path_ = path;
  write_out();
  if (!out_) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    out_.close();
    recording_ = false;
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
    out += last_[s] != 0 ? '1' : '0';
    out.append(codes_[s].text, codes_[s].size);
    out += '\n';
  }
  out += "$end\n";
  return out;
}

void Trace::on_change(size_t s, bool level, Picos when) {
  if (!recording()) {
    return;
  }
  pending_.push_back(Change{when, uint32_t(s), level});
  if (pending_.size() >= kBatch) {
    flush();
  }
}

// A timed line's batch: its edges in time order, taken in one go.
void Trace::on_changes(size_t s, const Edge *edges, size_t count) {
  if (!recording() || count == 0) {
    return;
  }
  pending_.reserve(pending_.size() + count);
  for (size_t i = 0; i < count; ++i) {
    pending_.push_back(Change{edges[i].when, uint32_t(s), edges[i].level});
  }
  if (pending_.size() >= kBatch) {
    flush();
  }
}

// Edges a model still owes (deferred steps) lie at or after the scheduler's deferred_from().
void Trace::flush() { write_until(std::min(sched_.now(), sched_.deferred_from()), false); }

void Trace::append(const char *text, size_t size) {
  if (text_.size() < text_used_ + size) {
    text_.resize(std::max(text_used_ + size, kBlock + kBlock / 4));
  }
  std::memcpy(text_.data() + text_used_, text, size);
  text_used_ += size;
}

void Trace::write_out() {
  if (text_used_ != 0 && out_.is_open()) {
    out_.write(text_.data(), std::streamsize(text_used_));
    text_used_ = 0;
  }
}

// Writes, in time order, every kept change before `limit` (all of them with `all`). A change that
// is still to come never lies before now, so everything before now is final. The text collects in
// a buffer kept from call to call and goes to the file in blocks of about kBlock.
void Trace::write_until(Picos limit, bool all) {
  if (!recording() || pending_.empty()) {
    return;
  }
  // In time order, changes at the same time in the order they came. They come nearly in order (a
  // batch ahead of the others now and then): an insertion sort, which keeps that order, moves few.
  Change *p = pending_.data();
  const size_t count = pending_.size();
  for (size_t i = 1; i < count; ++i) {
    if (!(p[i].when < p[i - 1].when)) {
      continue;
    }
    Change c = p[i];
    size_t j = i;
    for (; j > 0 && c.when < p[j - 1].when; --j) {
      p[j] = p[j - 1];
    }
    p[j] = c;
  }
  if (text_.size() < text_used_ + count * kMaxPerChange) {
    text_.resize(std::max(text_used_ + count * kMaxPerChange, kBlock + kBlock / 4));
  }
  char *out = text_.data() + text_used_;
  size_t n = 0;
  for (; n < count && (all || p[n].when < limit); ++n) {
    const Change &c = p[n];
    // In 64 bits where the time fits (the first 213 days), which spares a 128-bit division.
    const uint64_t t = c.when >> 64 == 0 ? uint64_t(c.when) / uint64_t(kNs) : uint64_t(c.when / kNs);
    if (!dumped_) {
      // Changes before the time the recording shows from only set the levels it starts with.
      if (c.when < from_) {
        last_[c.signal] = c.level ? 1 : 0;
        continue;
      }
      text_used_ = size_t(out - text_.data());
      std::string dump = dumpvars();
      append(dump.data(), dump.size());
      if (text_.size() < text_used_ + (count - n) * kMaxPerChange) {
        text_.resize(text_used_ + (count - n) * kMaxPerChange);
      }
      out = text_.data() + text_used_;
    }
    if (uint8_t(c.level) == last_[c.signal]) {
      continue;
    }
    last_[c.signal] = uint8_t(c.level);
    if (t != last_time_) {
      last_time_ = t;
      *out++ = '#';
      // The digits above the last four are the same from change to change for 10 us at a time:
      // they are kept as text, and the last four come from a table of digit pairs.
      if (t < 10000) {
        out = std::to_chars(out, out + 20, t).ptr;
      } else {
        if (t - time_high_ >= 10000) {
          const uint64_t high = t / 10000;
          time_high_ = high * 10000;
          time_size_ = size_t(std::to_chars(time_digits_, time_digits_ + sizeof time_digits_, high).ptr -
                              time_digits_);
        }
        // A fixed-size copy of the whole digit buffer (the room per change allows it) spares a
        // call per time line; the characters past the time's own are written over next.
        std::memcpy(out, time_digits_, sizeof time_digits_);
        out += time_size_;
        const auto low = unsigned(t - time_high_);
        std::memcpy(out, kDigitPairs + size_t(2) * (low / 100), 2);
        std::memcpy(out + 2, kDigitPairs + size_t(2) * (low % 100), 2);
        out += 4;
      }
      *out++ = '\n';
    }
    *out++ = c.level ? '1' : '0';
    const Code &code = codes_[c.signal];
    std::memcpy(out, code.text, sizeof code.text);
    out += code.size;
    *out++ = '\n';
  }
  text_used_ = size_t(out - text_.data());
  pending_.erase(pending_.begin(), pending_.begin() + long(n));
  if (text_used_ >= kBlock) {
    write_out();
  }
}

void Trace::hold() {
  last_.assign(signals_.size(), 0);
  for (size_t s = 0; s < signals_.size(); ++s) {
    last_[s] = signals_[s].level() ? 1 : 0;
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
  if (!old.recording_) {
    return true;
  }
  // What the old run wrote up to where it stands, then its file is this trace's.
  old.flush();
  old.write_out();
  old.out_.flush();
  bool written = bool(old.out_);
  old.out_.close();
  old.recording_ = false;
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
  out_.open(path_, std::ios::out | std::ios::app | std::ios::binary);
  held_ = false;
  if (!out_) {
    error = "cannot write " + path_ + ": " + std::strerror(errno);
    return false;
  }
  recording_ = true;
  text_used_ = 0;
  make_codes();
  // The changes before now set the levels the file goes on with; the later ones follow.
  from_ = now;
  write_until(now, false);
  goes_on_ = old.dumped_; // a file without its first levels yet gets them as the first
  std::string dump = dumpvars();
  append(dump.data(), dump.size());
  write_out();
  return bool(out_);
}

bool Trace::stop(std::string &error) {
  held_ = false;
  if (!recording_) {
    return true;
  }
  sched_.settle(sched_.now());
  write_until(0, true);
  if (!dumped_) {
    std::string dump = dumpvars();
    append(dump.data(), dump.size());
  }
  // The time the recording covers: a viewer shows the last values up to here.
  auto end = uint64_t(sched_.now() / kNs);
  if (end > last_time_) {
    std::string line;
    line += '#';
    line += std::to_string(end);
    line += '\n';
    append(line.data(), line.size());
  }
  write_out();
  out_.flush();
  bool ok = bool(out_);
  out_.close();
  recording_ = false;
  if (!ok) {
    error = "writing the trace " + path_ + " failed";
  }
  return ok;
}

} // namespace vboard
