#include "debug/debug_run.h"

#include "debug/hex.h"

#include "machine/board.h"
#include "machine/emulated/emulated_core.h"
#include "machine/rig.h"
#include "machine/rig_holder.h"

#include <stdexcept>
#include <utility>

namespace vboard::debug {

namespace {

using Go = GdbCommands::Go;
using Kind = EmulatedCore::DebugStop::Kind;

// How long a halted run waits on the port before it looks after the rest of the session.
constexpr auto kIdle = std::chrono::milliseconds(20);
// How often a running processor looks at the port, in wall time.
constexpr auto kPollEvery = std::chrono::milliseconds(1);
// Packets kept for later while the processor runs (a debugger sends at most a few).
constexpr size_t kMaxQueued = 64;

EmulatedCore &debuggable(Rig &rig) {
  if (rig.debuggable() == nullptr) {
    throw std::logic_error("the debug port needs the emulated core, asked for with the debugger");
  }
  return *rig.debuggable();
}
} // namespace

DebugRun::DebugRun(RigHolder &holder, std::unique_ptr<GdbServer> server, bool wait, std::function<bool()> idle,
                   std::function<int()> exit_status)
    : holder_(holder), board_(&holder.rig().board()), core_(&debuggable(holder.rig())), server_(std::move(server)),
      target_(*board_, *core_), commands_(target_), idle_(std::move(idle)), exit_status_(std::move(exit_status)),
      halted_(wait) {
  target_.set_holder(&holder_);
  follower_ = holder_.follow({{}, [this](Rig &now, Rig &) { rebind(now); }});
}

DebugRun::~DebugRun() { holder_.unfollow(follower_); }

// Another rig in place of the one debugged: the same halt (or run), the same breakpoints and
// watchpoints, on its core.
void DebugRun::rebind(Rig &rig) {
  board_ = &rig.board();
  core_ = &debuggable(rig);
  target_.rebind(*board_, *core_);
  core_->catch_faults(attached_);
  if (auto why = std::exchange(stop_after_swap_, std::nullopt)) {
    halt(*why, true); // the stop of a step or continue backwards, from the rig now in place
  }
}

void DebugRun::run(Picos span) {
  const Picos end = board_->sched.now() + span;
  while (!ended_) {
    if (halted_) {
      serve();
      if (ended_) {
        break;
      }
    }
    if (holder_.pending()) {
      return; // the driver puts the other rig in place and comes back
    }
    Picos now = board_->sched.now();
    if (now >= end) {
      break;
    }
    go_on(end - now);
    after_run(end);
    if (holder_.pending()) {
      return;
    }
  }
  if (waiting_ && attached_) {
    StopReason exited{StopReason::Kind::kExited};
    exited.status = exit_status_ ? exit_status_() : 0;
    server_->send(commands_.stop_reply(exited));
  }
}

void DebugRun::go_on(Picos left) {
  ask_ = Ask::kNone;
  if (go_ == Go::kStep) {
    core_->step(left);
    return;
  }
  if (go_ != Go::kRangeStep) {
    core_->run(left);
    return;
  }
  core_->step_range(range_start_, range_end_, left); // GDB's step and next over a source line
}

void DebugRun::after_run(Picos end) {
  if (holder_.pending()) {
    return; // stopped for another rig, which goes on from here
  }
  const auto &d = core_->debug_stop();
  if (ask_ == Ask::kDetach) {
    detach(); // the debugger went away: the run goes on without it
    return;
  }
  if (d.kind != Kind::kNone) {
    if (!attached_) {
      go_ = Go::kContinue; // a stop for a debugger that has left
      return;
    }
    StopReason why = stop_reason(d);
    if (!refine_watch_stop(why)) {
      halt(why, true);
    }
    return;
  }
  switch (ask_) {
  case Ask::kAttach:
    halt({StopReason::Kind::kTrap}, false);
    return;
  case Ask::kInterrupt:
    halt({StopReason::Kind::kInterrupt}, true);
    return;
  default:
    break;
  }
  if (core_->stopped() && board_->sched.now() < end) {
    ended_ = true; // stopped from elsewhere: the session ends the run
  }
}

StopReason DebugRun::stop_reason(const EmulatedCore::DebugStop &d) {
  StopReason why{StopReason::Kind::kTrap};
  if (d.kind == Kind::kBreakpoint) {
    why = {StopReason::Kind::kBreakpoint, d.addr};
  } else if (d.kind == Kind::kWatchpoint) {
    why = {StopReason::Kind::kWatchpoint, d.addr, d.access};
  } else if (d.kind == Kind::kFault) {
    why.kind = StopReason::Kind::kFault;
    why.fault = d.fault;
  }
  return why;
}

bool DebugRun::refine_watch_stop(const StopReason &why) {
  // The core stops at the block start after a watched access. GDB takes a watchpoint's stop on
  // this processor as one before the accessing instruction has run, and steps over it itself:
  // the run made again to the point before that instruction takes this one's place (when the
  // run can be made again), so that GDB comes to the point right after it.
  auto w = why.kind == StopReason::Kind::kWatchpoint ? core_->take_watch_point() : std::nullopt;
  std::string error;
  if (!w || !history_ready(error)) {
    return false;
  }
  History history(holder_.rig());
  auto after = history.access_point(*w, target_.stops(), error);
  return after && *after < core_->point() &&
         go_back_to(RunPoint{after->instructions - 1, after->entries, w->block.cycles}, why, error);
}

bool DebugRun::history_ready(std::string &error) {
  if (target_.changed_run()) {
    error = "the debugger changed the run outside its inputs (a register, memory or flash written, or a "
            "peripheral register read): there is no history to go back in until monitor reset";
    return false;
  }
  History history(holder_.rig());
  if (!history.available(error)) {
    return false;
  }
  RunPoint present = history.present();
  if (checked_ && *checked_ == present && checked_->cycles == present.cycles) {
    return true;
  }
  if (!history.check(error)) {
    return false;
  }
  checked_ = present;
  return true;
}

void DebugRun::reverse(bool to_stop) {
  std::string error;
  std::optional<RunPoint> to;
  StopReason why{StopReason::Kind::kTrap};
  History history(holder_.rig());
  if (history_ready(error)) {
    RunPoint here = core_->point();
    if (to_stop) {
      if (auto hit = history.last_hit_before(here, target_.stops(), error)) {
        to = hit->point;
        why = {StopReason::Kind::kBreakpoint, hit->addr};
        if (hit->kind == ReplayHit::Kind::kWatchpoint) {
          // Going back, GDB steps back over the instruction of a watchpoint's stop itself: the
          // stop is the point after the one right after the access, so that GDB comes to that.
          to = RunPoint{hit->point.instructions, hit->point.entries + 1, hit->point.cycles};
          why = {StopReason::Kind::kWatchpoint, hit->addr, hit->access};
        }
      }
    } else {
      to = history.previous(here, error);
    }
  }
  if (!to && error.empty()) {
    to = RunPoint{}; // power-on, where history begins
    why = {StopReason::Kind::kHistoryBegin};
  }
  if (!error.empty() || !go_back_to(*to, why, error)) {
    // The processor stays where it is.
    server_->send(std::string("O").append(to_hex("vboard: no reverse execution: " + error + "\n")));
    server_->send("E01");
    waiting_ = false;
  }
}

bool DebugRun::go_back_to(const RunPoint &p, const StopReason &why, std::string &error) {
  std::unique_ptr<Rig> fresh;
  try {
    fresh = holder_.fresh();
  } catch (const std::exception &e) {
    error = e.what();
    return false;
  }
  if (!History(holder_.rig()).replay_into(*fresh, p, error)) {
    return false;
  }
  halted_ = true;
  waiting_ = true;
  stop_after_swap_ = why;
  holder_.replace(std::move(fresh));
  return true;
}

void DebugRun::halt(const StopReason &why, bool tell) {
  halted_ = true;
  ask_ = Ask::kNone;
  std::string reply = commands_.stop_reply(why);
  if (tell && waiting_) {
    server_->send(reply);
    waiting_ = false;
  }
}

void DebugRun::detach() {
  target_.remove_all_points();
  core_->catch_faults(false); // without a debugger a fault takes its course
  halted_ = false;
  attached_ = false;
  waiting_ = false;
  go_ = Go::kContinue;
  ask_ = Ask::kNone;
}

void DebugRun::serve() {
  auto since = std::chrono::steady_clock::now();
  std::vector<GdbServer::Event> events = std::move(queued_);
  queued_.clear();
  for (;;) {
    for (size_t i = 0; i < events.size(); ++i) {
      if (holder_.pending()) {
        // Another rig takes this one's place: what is left is answered by it.
        queued_.assign(events.begin() + std::ptrdiff_t(i), events.end());
        break;
      }
      handle(events[i]);
    }
    if (!halted_ || ended_ || holder_.pending()) {
      break;
    }
    if (!idle_()) {
      ended_ = true;
      break;
    }
    if (holder_.pending()) {
      break;
    }
    events = server_->poll(kIdle);
  }
  holder_.rig().skip_wall(std::chrono::steady_clock::now() - since);
}

void DebugRun::poll() {
  auto now = std::chrono::steady_clock::now();
  if (now < next_poll_) {
    return;
  }
  next_poll_ = now + kPollEvery;
  for (const auto &e : server_->poll(std::chrono::milliseconds(0))) {
    handle(e);
  }
}

void DebugRun::handle(const GdbServer::Event &e) {
  using K = GdbServer::Event::Kind;
  switch (e.kind) {
  case K::kConnected:
    attached_ = true;
    waiting_ = false;
    core_->catch_faults(true);
    break;
  case K::kPacket:
  case K::kOversized:
    if (!halted_) {
      // Answered once the processor is halted: a debugger that attaches finds it halted (one that
      // does not speak the protocol halts nothing). GDB sends nothing more while it runs.
      if (queued_.size() < kMaxQueued) {
        queued_.push_back(e);
      }
      if (!waiting_ && ask_ == Ask::kNone) {
        ask_ = Ask::kAttach;
        core_->stop();
      }
    } else if (e.kind == K::kOversized) {
      server_->send("E01");
    } else {
      answer(e.data);
    }
    break;
  case K::kInterrupt:
    if (!halted_ && attached_) {
      ask_ = Ask::kInterrupt;
      core_->stop();
    }
    break;
  case K::kGone:
    queued_.clear();
    if (halted_) {
      detach();
    } else {
      attached_ = false;
      waiting_ = false;
      ask_ = Ask::kDetach; // points are taken out once the processor stands still
      core_->stop();
    }
    break;
  }
}

void DebugRun::answer(const std::string &packet) {
  GdbCommands::Answer a = commands_.handle(packet);
  for (const auto &o : a.output) {
    server_->send(o);
  }
  if (a.reply) {
    server_->send(*a.reply);
  }
  if (a.no_ack) {
    server_->set_no_ack();
  }
  switch (a.go) {
  case Go::kNone:
    break;
  case Go::kContinue:
  case Go::kStep:
  case Go::kRangeStep:
    go_ = a.go;
    range_start_ = a.range_start;
    range_end_ = a.range_end;
    halted_ = false;
    waiting_ = true;
    break;
  case Go::kReverseStep:
  case Go::kReverseContinue:
    reverse(a.go == Go::kReverseContinue);
    break;
  case Go::kDetach:
    detach();
    server_->hang_up();
    break;
  case Go::kKill:
    ended_ = true;
    server_->hang_up();
    break;
  }
}

std::string DebugRun::status() const {
  if (halted_) {
    return std::string("halted by the debugger at ").append(target_.where());
  }
  return (attached_ ? "debugger attached on " : "gdb server on ") + server_->where();
}

} // namespace vboard::debug
