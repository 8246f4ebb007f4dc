/*
 * Plays a scenario's steps on a simulated board, in virtual time. run() gives each step kind the
 * runner and the step's action, and gets back nothing for a pass or a Failure with the lines to
 * report. Callbacks set up by attach() collect console text, frames, violations and pin levels
 * while the core runs; waiting steps advance time through run_for, which also enforces the
 * scenario's time limit. Snapshots save the collected state with the rig, and restore swaps in
 * another rig and puts that state back.
 */
#include "scenario/runner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "machine/snapshot.h"
#include "scenario/console_match.h"
#include "scenario/values.h"

namespace vboard::scenario {

namespace {

// What a failed console wait shows of the output: at most this many characters, the newest.
constexpr size_t kConsoleShown = 240;

// The tolerance is inclusive and applies to each channel by itself: at 2, a red of 255 matches 253
// but not 252.
bool near(const Rgb &want, const Rgb &seen, int tolerance) {
  auto ok = [tolerance](uint8_t a, uint8_t b) { return std::abs(int(a) - int(b)) <= tolerance; };
  return ok(want.r, seen.r) && ok(want.g, seen.g) && ok(want.b, seen.b);
}

// Two spaces on a coloured background, then a reset so the colour does not run on. The longest
// result is 26 bytes with its terminator.
std::string block(const Rgb &c) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "\x1b[48;2;%d;%d;%dm  \x1b[0m", c.r, c.g, c.b);
  return buf;
}

// A frame's LEDs as colour values, "------" for an LED the expectation leaves open.
std::string leds_text(const std::array<std::optional<Rgb>, Strip::kLeds> &leds) {
  std::string s;
  for (const auto &l : leds) {
    if (!s.empty()) {
      s += ' ';
    }
    s += l ? color_text(*l) : std::string("------");
  }
  return s;
}

// Wraps a real frame in optionals, so that expected and seen frames go through the same
// formatters.
std::array<std::optional<Rgb>, Strip::kLeds> all(const std::array<Rgb, Strip::kLeds> &leds) {
  std::array<std::optional<Rgb>, Strip::kLeds> out;
  std::copy(leds.begin(), leds.end(), out.begin());
  return out;
}

// The same as blocks of two cells per LED, an open LED as dots, lined up with leds_text's columns.
std::string leds_blocks(const std::array<std::optional<Rgb>, Strip::kLeds> &leds) {
  std::string s;
  for (const auto &l : leds) {
    // Two columns in, then five between blocks of two: 7 columns per LED, the same step as six
    // digits and a space in leds_text.
    s += s.empty() ? "  " : "     ";
    s += l ? block(*l) : std::string("..");
  }
  return s;
}

// Open LEDs are passed over, so an expectation for one LED ignores the other fourteen.
bool frame_matches(const ExpectStrip &e, const Frame &f) {
  for (int i = 0; i < Strip::kLeds; ++i) {
    if (e.leds[size_t(i)] && !near(*e.leds[size_t(i)], f.leds[size_t(i)], e.tolerance)) {
      return false;
    }
  }
  return true;
}

std::string tolerance_text(int tolerance) {
  return tolerance == 0 ? "" : " (+-" + std::to_string(tolerance) + " per channel)";
}

} // namespace

LineNames line_names(Board &board) {
  LineNames names;
  for (const std::string &p : board.probe_names()) {
    names[p] = p;
  }
  for (const net::Named &n : net::kNamed) {
    // Written after the probes, so where a net and a probe share a name, the net's meaning wins.
    names[std::string(n.name)] = board.pin_probe_name(n.pin);
  }
  return names;
}

// An edge can be reported before its time comes, so it is queued with its time. Edges must arrive
// in time order, because at() looks only at the front of the queue.
void Runner::Level::edge(bool level, Picos when, Picos now) {
  at(now);
  ahead_.emplace_back(when, level);
}

// Applies the edges that are due and forgets them, so now must not go backwards between calls.
// With high at 5 and low at 9, at(7) gives high and leaves the second edge queued.
bool Runner::Level::at(Picos now) {
  while (!ahead_.empty() && ahead_.front().first <= now) {
    level_ = ahead_.front().second;
    ahead_.pop_front();
  }
  return level_;
}

Runner::Runner(RigHolder &holder, const Scenario &scenario)
    : holder_(holder), board_(&holder.rig().board()), core_(&holder.rig().core()), scenario_(scenario) {
  board_->strip.set_part(scenario_.part);
  attach();
  // When the holder changes its rig, the old pointers and subscriptions no longer fit; this takes
  // the new board and core and subscribes again.
  follower_ = holder_.follow({{}, [this](Rig &now, Rig &) {
                                board_ = &now.board();
                                core_ = &now.core();
                                attach();
                              }});
}

// The follower captures this, so it has to be removed before the runner goes away.
Runner::~Runner() { holder_.unfollow(follower_); }

// What the runner follows of the board: console bytes, frames, the levels of the lines it expects.
void Runner::attach() {
  board_->console.on_byte([this](uint8_t c, Picos) { console_ += char(c); });
  board_->strip.on_frame([this](const Frame &f) {
    // Only the first violation is kept in detail, for expect_no_violations; later ones just add to
    // the count.
    if (f.violation_count != 0 && !first_violation_ && !f.violations.empty()) {
      first_violation_ = f.violations.front();
    }
    violations_ += f.violation_count;
    // Frames are copied only while expect_strip is waiting, so a long run does not pile them up.
    if (collecting_) {
      fresh_.push_back(f);
    }
  });
  // Levels belong to one board's history, so a new rig starts with new ones. Steps that name the
  // same probe share one Level.
  levels_.clear();
  for (const Step &s : scenario_.steps) {
    if (const auto *p = std::get_if<ExpectPin>(&s.action); p != nullptr && levels_.count(p->probe) == 0) {
      auto level = std::make_unique<Level>();
      // The callback keeps this raw pointer. It stays valid when the unique_ptr moves into the
      // map, since the Level itself does not move.
      Level *l = level.get();
      board_->watch(p->probe, [this, l](bool v, Picos when) { l->edge(v, when, board_->sched.now()); });
      levels_[p->probe] = std::move(level);
    }
  }
}

// Runs the steps in order and stops executing at the first failure, but still returns one
// StepResult per step. The status is only pass or fail here.
FileResult Runner::run() {
  FileResult r;
  r.path = scenario_.path;
  r.name = scenario_.name;
  r.core = std::string(core_->name());
  auto wall_start = std::chrono::steady_clock::now();
  start_ = board_->sched.now();
  // One absolute deadline in virtual time, shared by all the steps, not a limit for each.
  deadline_ = start_ + scenario_.time_limit;
  bool failed = false;
  for (const Step &s : scenario_.steps) {
    StepResult sr;
    sr.mark = s.mark;
    sr.summary = s.summary;
    // Recorded with the default outcome, which is skip.
    if (failed) {
      r.steps.push_back(std::move(sr));
      continue;
    }
    auto t0 = std::chrono::steady_clock::now();
    Check c;
    try {
      c = s.kind->run(*this, s.action);
    } catch (const std::exception &e) {
      // An exception from a step becomes an ordinary failure, so the results gathered so far are
      // still returned.
      c = Failure{{std::string("the run stopped: ") + e.what()}, {}};
    }
    sr.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sr.time = board_->sched.now() - start_;
    if (c) {
      sr.outcome = Outcome::kFail;
      sr.detail = std::move(c->detail);
      sr.blocks = std::move(c->blocks);
      failed = true;
    } else {
      sr.outcome = Outcome::kPass;
    }
    r.steps.push_back(std::move(sr));
  }
  r.status = failed ? FileResult::Status::kFail : FileResult::Status::kPass;
  r.time = board_->sched.now() - start_;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  return r;
}

Runner::Wait Runner::run_for(const std::function<bool()> &done, Picos span) {
  // What is due at this instant happens before anything is looked at (a release just made, an
  // edge that has come).
  board_->sched.run_until(board_->sched.now());
  // Looking before running is what makes a span of 0 work as an immediate check.
  if (done()) {
    return Wait::kDone;
  }
  Picos now = board_->sched.now();
  // Held at 0 once the deadline has passed, so the subtraction cannot go below zero.
  Picos left = deadline_ > now ? deadline_ - now : 0;
  Picos s = std::min(span, left);
  if (s > 0 && core_->run_until(done, s)) {
    return Wait::kDone;
  }
  // Says which bound stopped the wait. With 2 s left, a span of 3 s runs for 2 s and gives kLimit,
  // while a span of 2 s gives kTimeout.
  return span > left ? Wait::kLimit : Wait::kTimeout;
}

Runner::Failure Runner::limit_reached() const {
  return Failure{
      {"the scenario's time limit of " + time_text(scenario_.time_limit) + " ran out" + fault_note()}, {}};
}

// A fault explains most failures that follow it: named with them.
std::string Runner::fault_note() const {
  return core_->fault() ? "; the firmware faulted: " + *core_->fault() : "";
}

Runner::Check Runner::take_snapshot(const TakeSnapshot &t) {
  std::string error;
  auto snapshot = vboard::take_snapshot(rig(), board_->sched.now(), error);
  if (!snapshot) {
    return Failure{{error}, {}};
  }
  // Keeps what the runner has seen beside the rig's state, since that lives outside the rig. A
  // second snapshot under the same name replaces the first.
  saved_.insert_or_assign(t.name,
                          Saved{std::move(*snapshot), console_, cursor_, violations_, first_violation_});
  return std::nullopt;
}

// A fresh rig brought to the snapshot (its prefix made again from power-on and checked), in place
// of the one the runner drove; what the runner had seen by then comes back with it.
Runner::Check Runner::restore(const Restore &r) {
  // The parser has refused names that no earlier step takes, and a failed snapshot step ends the
  // run, so the entry exists. It is only read, so one snapshot can be restored repeatedly.
  const Saved &saved = saved_.at(r.name);
  std::unique_ptr<Rig> fresh = holder_.fresh();
  std::string error;
  // Restored to the side first: on failure, the rig in use has not been touched.
  if (!restore_snapshot(*fresh, saved.snapshot, error)) {
    return Failure{{"restore '" + r.name + "': " + error}, {}};
  }
  // In place here, between steps: the rig of the branch before goes with its callbacks.
  holder_.replace(std::move(fresh));
  holder_.settle();
  // Assigned after the swap has settled, so these values replace whatever the callbacks collected
  // in between.
  console_ = saved.console;
  cursor_ = saved.cursor;
  violations_ = saved.violations;
  first_violation_ = saved.first_violation;
  fresh_.clear();
  collecting_ = false;
  return std::nullopt;
}

// The condition is never true, so kTimeout is the normal end of a delay and only kLimit is a
// failure.
Runner::Check Runner::delay(const Delay &d) {
  if (run_for([] { return false; }, d.span) == Wait::kLimit) {
    return limit_reached();
  }
  return std::nullopt;
}

Runner::Check Runner::hold(const Hold &h) {
  rig().press(h.button);
  // Without a duration the button stays down for the steps that follow.
  if (!h.duration) {
    return std::nullopt;
  }
  if (run_for([] { return false; }, *h.duration) == Wait::kLimit) {
    return limit_reached();
  }
  rig().release(h.button);
  return std::nullopt;
}

// Searches from cursor_, which moves to the end of the match on success, so the next wait sees
// only later output. On failure the cursor stays where it was.
Runner::Check Runner::wait_console(const WaitConsole &w) {
  std::string error;
  auto match = ConsoleMatch::make(w.pattern, w.regex, error);
  if (!match) {
    throw std::invalid_argument("bad regex '" + w.pattern + "': " + error); // the reader took it
  }
  // Where the first match ends, if there is one (the core may ask more than once).
  auto match_end = [&] { return match->find(console_, cursor_); };
  size_t from = cursor_;
  Wait r = run_for([&] { return match_end().has_value(); }, w.within);
  // Decided by searching the text again, not by the wait's result, because the end position is
  // needed as well.
  if (auto end = match_end()) {
    cursor_ = *end;
    return std::nullopt;
  }
  std::string seen = console_.substr(from);
  std::string cut;
  if (seen.size() > kConsoleShown) {
    cut = "... ";
    // Of 300 characters the first 60 go and the newest 240 stay, with "... " in front.
    seen = seen.substr(seen.size() - kConsoleShown);
  }
  Failure f;
  f.detail.push_back(std::string("expected: ") +
                     (w.regex ? "output matching /" + w.pattern + "/" : "\"" + escaped(w.pattern) + "\"") +
                     " within " + time_text(w.within));
  f.detail.push_back(
      "seen:     " +
      (seen.empty() && cut.empty() ? std::string("no output") : cut + "\"" + escaped(seen) + "\"") +
      (from == 0 ? "" : " (since the last match)"));
  // The limit's text already carries any fault note, so the fault gets a line of its own only in
  // the other case.
  if (r == Wait::kLimit) {
    f.detail.push_back(limit_reached().detail.front());
  } else if (core_->fault()) {
    f.detail.push_back("the firmware faulted: " + *core_->fault());
  }
  return f;
}

Runner::Check Runner::expect_strip(const ExpectStrip &e) {
  // Only frames that arrive from this step on are judged; older ones are dropped.
  fresh_.clear();
  collecting_ = true;
  // Kept across calls of done, so each frame is compared once however often the core asks.
  size_t checked = 0;
  bool matched = false;
  auto done = [&] {
    if (e.which == ExpectStrip::Which::kNext) {
      return !fresh_.empty();
    }
    for (; checked < fresh_.size(); ++checked) {
      if (frame_matches(e, fresh_[checked])) {
        matched = true;
        return true;
      }
    }
    return false;
  };
  Wait r = run_for(done, e.within);
  collecting_ = false;
  // Judges the first frame even if more came before the core stopped; a later match does not count
  // for next.
  if (e.which == ExpectStrip::Which::kNext && !fresh_.empty()) {
    matched = frame_matches(e, fresh_.front());
  }
  if (matched) {
    return std::nullopt;
  }
  Failure f;
  std::string what = e.which == ExpectStrip::Which::kNext ? "the next frame" : "a frame";
  f.detail.push_back("expected: " + what + " within " + time_text(e.within) + tolerance_text(e.tolerance));
  f.detail.push_back("  expected " + leds_text(e.leds));
  f.blocks.push_back("  expected " + leds_blocks(e.leds));
  if (fresh_.empty()) {
    f.detail.push_back("seen:     no frame latched");
  } else {
    // The frame that was judged: the next one, or the last of those that came.
    const Frame &seen = e.which == ExpectStrip::Which::kNext ? fresh_.front() : fresh_.back();
    f.detail.push_back("  seen     " + leds_text(all(seen.leds)));
    f.blocks.push_back("  seen     " + leds_blocks(all(seen.leds)));
    // Eleven spaces, the width of "  expected ", so the carets land under the LEDs that are off.
    // Each LED then takes six columns and a space.
    std::string marks = "           ";
    for (int i = 0; i < Strip::kLeds; ++i) {
      bool off = e.leds[size_t(i)] && !near(*e.leds[size_t(i)], seen.leds[size_t(i)], e.tolerance);
      marks += std::string(off ? "^^^^^^" : "      ") + (i + 1 < Strip::kLeds ? " " : "");
    }
    while (!marks.empty() && marks.back() == ' ') {
      marks.pop_back();
    }
    f.detail.push_back(marks);
    std::string when = "(latched at " + time_text(seen.time - start_);
    if (e.which == ExpectStrip::Which::kAny) {
      when += "; the last of " + std::to_string(fresh_.size()) + " frames";
    }
    f.detail.push_back("  " + when + ")");
  }
  if (r == Wait::kLimit) {
    f.detail.push_back(limit_reached().detail.front());
  } else if (core_->fault()) {
    f.detail.push_back("the firmware faulted: " + *core_->fault());
  }
  return f;
}

// Passes as soon as the colour is within tolerance at some point during the wait. With a within of
// 0 the colour is looked at once, and the failure text names no time.
Runner::Check Runner::expect_board_led(const ExpectBoardLed &e) {
  auto seen = [&] {
    auto c = board_->rgb_led.color();
    return Rgb{c.r, c.g, c.b};
  };
  Wait r = run_for([&] { return near(e.color, seen(), e.tolerance); }, e.within);
  if (r == Wait::kDone) {
    return std::nullopt;
  }
  // Read again after the wait, so the failure shows the colour at its end.
  Rgb s = seen();
  char duties[96];
  std::snprintf(duties, sizeof duties, "PWM duties red %.4f, green %.4f, blue %.4f",
                board_->rgb_led.duty(RgbLed::kRed), board_->rgb_led.duty(RgbLed::kGreen),
                board_->rgb_led.duty(RgbLed::kBlue));
  Failure f;
  f.detail.push_back("expected: " + color_text(e.color) + tolerance_text(e.tolerance) +
                     (e.within == 0 ? std::string() : " within " + time_text(e.within)));
  f.detail.push_back("seen:     " + color_text(s) + " (" + duties + ")");
  f.blocks.push_back("  expected " + block(e.color) + "  seen " + block(s));
  if (r == Wait::kLimit) {
    f.detail.push_back(limit_reached().detail.front());
  }
  return f;
}

Runner::Check Runner::expect_pin(const ExpectPin &e) {
  // attach() made a Level for each probe that an expect-pin step names, so the lookup succeeds.
  Level &level = *levels_.at(e.probe);
  Wait r = run_for([&] { return level.at(board_->sched.now()) == e.level; }, e.within);
  if (r == Wait::kDone) {
    return std::nullopt;
  }
  auto name = [](bool v) { return std::string(v ? "high" : "low"); };
  // Shows the probe in brackets when the scenario used another name for the line.
  std::string line = e.line == e.probe ? e.line : e.line + " (" + e.probe + ")";
  Failure f;
  f.detail.push_back("expected: " + line + " " + name(e.level) +
                     (e.within == 0 ? std::string() : " within " + time_text(e.within)));
  f.detail.push_back("seen:     " + name(level.at(board_->sched.now())));
  if (r == Wait::kLimit) {
    f.detail.push_back(limit_reached().detail.front());
  }
  return f;
}

Runner::Check Runner::expect_no_violations() {
  // The runner's tally comes from latched frames, the other from the strip itself. Taking the
  // larger avoids adding up the same violations twice, and one known to either side still fails
  // the step.
  uint64_t count = std::max(violations_, board_->strip.violation_count());
  if (count == 0) {
    return std::nullopt;
  }
  Failure f;
  f.detail.push_back("expected: every strip pulse within the " +
                     std::string(Strip::part_name(scenario_.part)) + " timing");
  std::string first;
  // The count can be above 0 with no details recorded; then only the number is shown.
  if (first_violation_) {
    const Violation &v = *first_violation_;
    first = "; the first at " + time_text(v.time - start_) +
            (v.led >= 0 ? ", LED " + std::to_string(v.led) : std::string(", past the chain")) +
            (v.bit >= 0 ? " bit " + std::to_string(v.bit) : std::string()) + ": " + v.what;
  }
  f.detail.push_back("seen:     " + std::to_string(count) + " violation" + (count == 1 ? "" : "s") + first);
  return f;
}

Runner::Check Runner::expect_no_fault() {
  if (!core_->fault()) {
    return std::nullopt;
  }
  Failure f;
  f.detail.push_back("expected: no fault");
  f.detail.push_back("seen:     " + *core_->fault() +
                     (core_->locked_up() ? " (the processor locked up)" : ""));
  return f;
}

} // namespace vboard::scenario
