#include "web/web_view.h"

#include "machine/snapshot.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

namespace vboard::web {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Edges of the data line kept while a frame comes in: a frame of 15 LEDs has 720, so more means a
// line that never latches; the oldest go then.
constexpr size_t kEdgesKept = 8192;
// How often the speed (virtual seconds per wall second) is measured.
constexpr auto kSpeedWindow = std::chrono::milliseconds(500);

std::string hex(uint8_t r, uint8_t g, uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x", r, g, b);
  return buf;
}

double seconds(Picos t) { return double(t) / double(kSecond); }

// A plain number with a few decimals, for the samples' fragments.
std::string num(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

const char *mode_name(RunMode m) {
  switch (m) {
  case RunMode::kPaused:
    return "pause";
  case RunMode::kFast:
    return "fast";
  case RunMode::kRealTime:
    break;
  }
  return "realtime";
}

} // namespace

WebView::WebView(RigHolder &holder)
    : holder_(holder), board_(&holder.rig().board()), brightness_(holder.rig().brightness()),
      server_(feed_, commands_) {
  listen();
  follower_ = holder_.follow({{}, [this](Rig &now, Rig &) { rebind(now); }});
}

WebView::~WebView() {
  holder_.unfollow(follower_);
  server_.stop();
}

void WebView::listen() {
  board_->strip.on_frame([this](const Frame &f) { on_frame(f); });
  board_->console.on_byte([this](uint8_t c, Picos) { console_ += char(c); });
  board_->pin(net::kStripData).connect([this](const Edge *e, size_t n) {
    if (edges_.size() + n > kEdgesKept) {
      edges_.erase(edges_.begin(), edges_.begin() + std::ptrdiff_t(std::min(edges_.size(), n)));
    }
    edges_.insert(edges_.end(), e, e + n);
  });
}

// Another rig in place of the run's: what the view kept of the old run goes, the page gets the
// new run's console history in place of the old one's, and the latched colours as they stand.
void WebView::rebind(Rig &now) {
  board_ = &now.board();
  brightness_ = now.brightness();
  listen();
  Picos t = board_->sched.now();
  console_ = now.console_text();
  samples_.clear();
  next_sample_.reset();
  edges_.clear();
  frame_ = LastFrame{};
  frame_.number = board_->strip.frame_count();
  frame_.leds = board_->strip.leds();
  frame_.time = t;
  std::erase_if(frame_times_, [t](Picos f) { return f >= t; });
  speed_wall_ = Clock::now();
  speed_virtual_ = t;
  restart_ = true;
  next_publish_ = {};
}

bool WebView::start(const std::string &address, const std::vector<std::string> &allowed_hosts,
                    std::string &error) {
  auto a = parse_address(address, error);
  if (a) {
    a->allowed_hosts = allowed_hosts;
  }
  if (!a || !server_.start(*a, error)) {
    error = "--web: " + error;
    return false;
  }
  speed_wall_ = Clock::now();
  speed_virtual_ = board_->sched.now();
  return true;
}

void WebView::serve() {
  std::deque<Command> cs = std::move(deferred_);
  deferred_.clear();
  for (Command &c : commands_.take()) {
    cs.push_back(std::move(c));
  }
  while (!cs.empty()) {
    if (holder_.pending()) {
      deferred_ = std::move(cs); // what came after a restore goes to the restored run
      return;
    }
    apply(cs.front());
    cs.pop_front();
  }
  commands_.set_console_backlog(holder_.rig().board().console.queued());
  Picos now = board_->sched.now();
  if (!next_sample_ || now >= *next_sample_) {
    sample(now);
    next_sample_ = now + kSampleStep;
  }
  auto wall = Clock::now();
  if (wall >= next_publish_) {
    publish(wall);
    next_publish_ = wall + std::chrono::microseconds(1000000 / kPublishRate);
  }
}

void WebView::apply(const Command &c) {
  switch (c.kind) {
  case Command::Kind::kButton:
    press(c.button, c.action);
    break;
  case Command::Kind::kType:
    holder_.rig().type(c.text);
    break;
  case Command::Kind::kMode:
    holder_.rig().set_mode(c.mode);
    break;
  case Command::Kind::kReset:
    holder_.rig().request_reset();
    break;
  case Command::Kind::kSnapshot:
    commands_.snapshot.fill(snapshot());
    break;
  case Command::Kind::kRestore:
    commands_.restore.fill(restore(c.text));
    break;
  case Command::Kind::kAnalog:
    holder_.rig().set_analog(AnalogSetting{c.text, c.value});
    break;
  }
  next_publish_ = {}; // the page sees what it asked for at once
}

// The run as it stands, made again in a fresh board before it is handed out, so that a client
// never gets a snapshot that does not load. The run waits meanwhile (for the time its prefix takes).
SnapshotSlot::Result WebView::snapshot() {
  std::string error;
  auto s = take_snapshot(holder_.rig(), board_->sched.now(), error);
  if (!s) {
    return {false, error};
  }
  Rig again(holder_.rig().request());
  again.board().diag.set_quiet(true);
  if (!restore_snapshot(again, *s, error)) {
    return {false, "the run made again did not come to the same state: " + error};
  }
  return {true, s->text()};
}

// The run put back to the snapshot in `text`: made again in a fresh board and checked, then in
// place of the run's at the run's next stop. The run waits meanwhile.
SnapshotSlot::Result WebView::restore(const std::string &text) {
  std::string error;
  auto s = Snapshot::parse(text, error);
  if (!s || !restore_in_place(holder_, *s, error)) {
    return {false, error};
  }
  char at[32];
  std::snprintf(at, sizeof at, "%.9f", seconds(s->at));
  return {true, std::string("the run goes on from ") + at + " s"};
}

void WebView::press(Button b, ButtonAction a) {
  switch (a) {
  case ButtonAction::kTap:
    holder_.rig().tap(b);
    break;
  case ButtonAction::kPress:
    holder_.rig().press(b);
    break;
  case ButtonAction::kRelease:
    holder_.rig().release(b);
    break;
  case ButtonAction::kToggle:
    holder_.rig().toggle(b);
    break;
  }
}

void WebView::sample(Picos now) {
  while (!samples_.empty() && samples_.front().time + kPlotWindow < now) {
    samples_.pop_front();
  }
  samples_.push_back({'w',
                      now,
                      {brightness_ ? double(brightness_()) : -1.0, board_->rgb_led.duty(RgbLed::kRed),
                       board_->rgb_led.duty(RgbLed::kGreen), board_->rgb_led.duty(RgbLed::kBlue)}});
}

// One sample as the page takes it: ["w", t, brightness|null, r, g, b] or ["f", t, period].
std::string WebView::fragment(const Sample &s) {
  // (Built by appending: GCC 12 at -O3 warns falsely about prepending a literal to a temporary.)
  std::string f = s.kind == 'w' ? "[\"w\"," : "[\"f\",";
  f += num(seconds(s.time), 6);
  if (s.kind == 'f') {
    f += ',';
    f += num(s.values[0], 4);
  } else {
    f += ',';
    f += s.values[0] < 0 ? "null" : num(s.values[0], 0);
    for (size_t i = 1; i < 4; ++i) {
      f += ',';
      f += num(s.values[i], 4);
    }
  }
  f += ']';
  return f;
}

void WebView::on_frame(const Frame &f) {
  if (frame_.number > 0) {
    samples_.push_back({'f', f.time, {double(f.time - frame_.time) / double(kMs), 0, 0, 0}});
  }
  frame_.number = board_->strip.frame_count();
  frame_.time = f.time;
  frame_.leds = f.leds;
  frame_.start = f.first_edge;
  // The edges so far are the frame's (those before its first rising edge are left out when
  // published); the rare ones after its last falling edge belong to the next frame. Swapped, not
  // copied: the run pays for the edges only once, as they come.
  frame_.edges.swap(edges_);
  edges_.clear();
  auto next = std::find_if(frame_.edges.begin(), frame_.edges.end(),
                           [&](const Edge &e) { return e.when > f.last_edge; });
  edges_.assign(next, frame_.edges.end());
  frame_.edges.erase(next, frame_.edges.end());
  frame_times_.push_back(f.time);
  while (frame_times_.front() + kSecond < f.time) {
    frame_times_.pop_front();
  }
}

void WebView::publish(Clock::time_point wall) {
  const Rig::View v = holder_.rig().view();
  Picos now = v.now;
  if (wall - speed_wall_ >= kSpeedWindow) {
    double dw = std::chrono::duration<double>(wall - speed_wall_).count();
    speed_ = seconds(now - speed_virtual_) / dw;
    speed_wall_ = wall;
    speed_virtual_ = now;
  }
  if (v.mode == RunMode::kPaused) {
    speed_ = 0;
  }

  json leds = json::array();
  for (const Rgb &c : frame_.leds) {
    leds.push_back(hex(c.r, c.g, c.b));
  }
  json edges = json::array();
  for (const Edge &e : frame_.edges) {
    if (e.when >= frame_.start) {
      edges.push_back(uint64_t((e.when - frame_.start + kNs / 2) / kNs));
    }
  }
  // Frames of the last virtual second before the latest one (with the latest, one more than the
  // periods in that second).
  double fps = 0;
  if (frame_times_.size() >= 2) {
    fps = double(frame_times_.size() - 1) / seconds(frame_times_.back() - frame_times_.front());
  }
  RgbLed::Color led = v.board_led;
  json buttons = json::object();
  for (size_t i = 0; i < 2; ++i) {
    buttons[std::string(Buttons::kNames[i])] = {{"pressed", v.pressed[i]}, {"held", v.held[i]}};
  }
  json state = {
      {"time_ns", uint64_t(now / kNs)},
      {"mode", mode_name(v.mode)},
      {"speed", speed_},
      {"core", std::string(holder_.rig().core().name())},
      {"part", v.part},
      {"frames", v.frames},
      {"fps", fps},
      {"violations", v.violations},
      {"frame",
       {{"number", frame_.number},
        {"time_ns", uint64_t(frame_.time / kNs)},
        {"leds", leds},
        {"edges_ns", edges}}},
      {"board_led", {{"rgb", hex(led.r, led.g, led.b)}, {"duty", {v.duties[0], v.duties[1], v.duties[2]}}}},
      {"buttons", buttons},
      {"brightness", brightness_ ? json(brightness_()) : json(nullptr)},
      {"fault", v.fault},
      {"run", holder_.replacements()}, // counts the rigs put in place of the first
  };
  // Only what the plots still show: a fast run makes many more samples than a page can use.
  std::vector<std::string> fragments;
  for (const Sample &s : samples_) {
    if (s.time + kPlotWindow >= now) {
      fragments.push_back(fragment(s));
    }
  }
  feed_.publish(state.dump(), console_, std::move(fragments), restart_);
  restart_ = false;
  console_.clear();
  samples_.clear();
}

} // namespace vboard::web
