#include "board/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vboard {

namespace {
// Changes kept before a write-out is tried.
constexpr size_t kBatch = 4096;

int port_index(char port) { return port == 'A' ? 0 : port == 'B' ? 1 : port == 'F' ? 2 : -1; }
} // namespace

Trace::Trace(Scheduler &sched, Gpio &porta, Gpio &portb, Gpio &portf, Timer &timer0, Timer &timer1)
    : sched_(sched), ports_{&porta, &portb, &portf}, timer0_(timer0), timer1_(timer1) {
  std::memset(signal_of_, -1, sizeof(signal_of_));
  for (size_t s = 0; s < kSignals; ++s) {
    signal_of_[port_index(kProbes[s].port)][kProbes[s].pin] = int8_t(s);
  }
}

// The ports' listeners, from the first recording on: a board that never records pays nothing on
// its pin changes.
void Trace::listen() {
  if (listening_) {
    return;
  }
  listening_ = true;
  const char names[3] = {'A', 'B', 'F'};
  for (int p = 0; p < 3; ++p) {
    char port = names[p];
    ports_[p]->on_changes([this, port](int pin, const PinEdge *edges, size_t count) {
      for (size_t i = 0; i < count; ++i) {
        on_pin(port, pin, edges[i].level, edges[i].when);
      }
    });
  }
}

Trace::~Trace() {
  std::string ignored;
  stop(ignored);
}

// VCD identifier codes: printable characters from 'a' on. Legal codes start at '!', but '#' (the
// timestamp mark) and '$' (keywords) trip some readers, so the codes keep clear of them.
std::string Trace::code(size_t signal) { return std::string(1, char('a' + signal)); }

bool Trace::start(const std::string &path, std::string &error) {
  if (recording()) {
    error = "a trace is already being recorded";
    return false;
  }
  listen();
  out_.open(path, std::ios::out | std::ios::trunc);
  if (!out_) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  out_ << "$version vboard trace recorder $end\n"
       << "$timescale 1 ns $end\n"
       << "$scope module board $end\n";
  for (size_t s = 0; s < kSignals; ++s) {
    out_ << "$var wire 1 " << code(s) << ' ' << kProbes[s].name << " $end\n";
  }
  out_ << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (size_t s = 0; s < kSignals; ++s) {
    last_[s] = ports_[port_index(kProbes[s].port)]->level(kProbes[s].pin);
    out_ << (last_[s] ? '1' : '0') << code(s) << '\n';
  }
  out_ << "$end\n";
  pending_.clear();
  last_time_ = 0;
  timer0_.set_edge_trace(true);
  timer1_.set_edge_trace(true);
  return bool(out_);
}

void Trace::on_pin(char port, int pin, bool level, Picos when) {
  if (!recording()) {
    return;
  }
  int8_t s = signal_of_[port_index(port)][pin];
  if (s < 0) {
    return;
  }
  pending_.push_back(Change{when, seq_++, uint8_t(s), level});
  if (pending_.size() >= kBatch) {
    flush();
  }
}

void Trace::flush() { write_until(sched_.now(), false); }

// Writes, in time order, every kept change before `limit` (all of them with `all`). A change that
// is still to come never lies before now, so everything before now is final.
void Trace::write_until(Picos limit, bool all) {
  if (!recording() || pending_.empty()) {
    return;
  }
  std::stable_sort(pending_.begin(), pending_.end(),
                   [](const Change &a, const Change &b) { return a.when < b.when; });
  size_t n = 0;
  for (; n < pending_.size() && (all || pending_[n].when < limit); ++n) {
    const Change &c = pending_[n];
    if (c.level == last_[c.signal]) {
      continue;
    }
    last_[c.signal] = c.level;
    auto t = uint64_t(c.when / kNs);
    if (t != last_time_) {
      out_ << '#' << t << '\n';
      last_time_ = t;
    }
    out_ << (c.level ? '1' : '0') << code(c.signal) << '\n';
  }
  pending_.erase(pending_.begin(), pending_.begin() + long(n));
}

bool Trace::stop(std::string &error) {
  if (!recording()) {
    return true;
  }
  write_until(0, true);
  // The time the recording covers: a viewer shows the last values up to here.
  auto end = uint64_t(sched_.now() / kNs);
  if (end > last_time_) {
    out_ << '#' << end << '\n';
  }
  out_.flush();
  bool ok = bool(out_);
  out_.close();
  timer0_.set_edge_trace(false);
  timer1_.set_edge_trace(false);
  if (!ok) {
    error = "writing the trace failed";
  }
  return ok;
}

} // namespace vboard
