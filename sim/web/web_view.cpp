#include "web/web_view.h"

#include <nlohmann/json.hpp>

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

WebView::WebView(Board &board, const Core &core, std::function<uint32_t()> brightness, Controls controls)
    : board_(board), core_(core), brightness_(std::move(brightness)), controls_(std::move(controls)),
      server_(feed_, commands_) {
  board_.strip.on_frame([this](const Frame &f) { on_frame(f); });
  board_.console.on_byte([this](uint8_t c, Picos) { console_ += char(c); });
  board_.pin(net::kStripData).connect([this](const Edge *e, size_t n) {
    if (edges_.size() + n > kEdgesKept) {
      edges_.erase(edges_.begin(), edges_.begin() + std::ptrdiff_t(std::min(edges_.size(), n)));
    }
    edges_.insert(edges_.end(), e, e + n);
  });
}

WebView::~WebView() { server_.stop(); }

bool WebView::start(const std::string &address, std::string &error) {
  auto a = parse_address(address, error);
  if (!a || !server_.start(*a, error)) {
    error = "--web: " + error;
    return false;
  }
  speed_wall_ = Clock::now();
  speed_virtual_ = board_.sched.now();
  return true;
}

void WebView::serve(const RunState &run) {
  for (const Command &c : commands_.take()) {
    apply(c);
  }
  Picos now = board_.sched.now();
  if (!next_sample_ || now >= *next_sample_) {
    sample(now);
    next_sample_ = now + kSampleStep;
  }
  auto wall = Clock::now();
  if (wall >= next_publish_) {
    publish(run, wall);
    next_publish_ = wall + std::chrono::microseconds(1000000 / kPublishRate);
  }
}

void WebView::apply(const Command &c) {
  switch (c.kind) {
  case Command::Kind::kButton:
    controls_.button(c.button, c.action);
    break;
  case Command::Kind::kType:
    board_.console.type(c.text);
    break;
  case Command::Kind::kMode:
    controls_.set_mode(c.mode);
    break;
  case Command::Kind::kReset:
    controls_.reset();
    break;
  }
  next_publish_ = {}; // the page sees what it asked for at once
}

void WebView::sample(Picos now) {
  std::string s = "[\"w\"," + num(seconds(now), 6) + ",";
  s += brightness_ ? std::to_string(brightness_()) : "null";
  for (RgbLed::Channel c : {RgbLed::kRed, RgbLed::kGreen, RgbLed::kBlue}) {
    s += "," + num(board_.rgb_led.duty(c), 4);
  }
  s += "]";
  samples_.push_back(std::move(s));
}

void WebView::on_frame(const Frame &f) {
  if (frame_.number > 0) {
    samples_.push_back("[\"f\"," + num(seconds(f.time), 6) + "," +
                       num(double(f.time - frame_.time) / double(kMs), 4) + "]");
  }
  frame_.number = board_.strip.frame_count();
  frame_.time = f.time;
  frame_.leds = f.leds;
  frame_.start = f.first_edge;
  frame_.edges.clear();
  size_t used = 0;
  for (const Edge &e : edges_) {
    if (e.when > f.last_edge) {
      break;
    }
    ++used;
    if (e.when >= f.first_edge) {
      frame_.edges.push_back(e.when - f.first_edge);
    }
  }
  edges_.erase(edges_.begin(), edges_.begin() + std::ptrdiff_t(used));
  frame_times_.push_back(f.time);
  while (frame_times_.front() + kSecond < f.time) {
    frame_times_.pop_front();
  }
}

void WebView::publish(const RunState &run, Clock::time_point wall) {
  Picos now = board_.sched.now();
  if (wall - speed_wall_ >= kSpeedWindow) {
    double dw = std::chrono::duration<double>(wall - speed_wall_).count();
    speed_ = seconds(now - speed_virtual_) / dw;
    speed_wall_ = wall;
    speed_virtual_ = now;
  }
  if (run.mode == RunMode::kPaused) {
    speed_ = 0;
  }

  json leds = json::array();
  for (const Rgb &c : frame_.leds) {
    leds.push_back(hex(c.r, c.g, c.b));
  }
  json edges = json::array();
  for (Picos t : frame_.edges) {
    edges.push_back(uint64_t((t + kNs / 2) / kNs));
  }
  // Frames of the last virtual second before the latest one (with the latest, one more than the
  // periods in that second).
  double fps = 0;
  if (frame_times_.size() >= 2) {
    fps = double(frame_times_.size() - 1) / seconds(frame_times_.back() - frame_times_.front());
  }
  RgbLed::Color led = board_.rgb_led.color();
  json buttons = json::object();
  for (int i = 0; i < 2; ++i) {
    buttons[i == 0 ? "left" : "right"] = {{"pressed", board_.buttons.pressed(Buttons::Button(i))},
                                          {"held", run.held[size_t(i)]}};
  }
  json state = {
      {"time_ns", uint64_t(now / kNs)},
      {"mode", mode_name(run.mode)},
      {"speed", speed_},
      {"core", std::string(core_.name())},
      {"part", std::string(Strip::part_name(board_.strip.part()))},
      {"frames", board_.strip.frame_count()},
      {"fps", fps},
      {"violations", board_.strip.violation_count()},
      {"frame",
       {{"number", frame_.number},
        {"time_ns", uint64_t(frame_.time / kNs)},
        {"leds", leds},
        {"edges_ns", edges}}},
      {"board_led",
       {{"rgb", hex(led.r, led.g, led.b)},
        {"duty",
         {board_.rgb_led.duty(RgbLed::kRed), board_.rgb_led.duty(RgbLed::kGreen),
          board_.rgb_led.duty(RgbLed::kBlue)}}}},
      {"buttons", buttons},
      {"brightness", brightness_ ? json(brightness_()) : json(nullptr)},
      {"fault", core_.fault().value_or("")},
  };
  feed_.publish(state.dump(), console_, std::move(samples_));
  console_.clear();
  samples_.clear();
}

} // namespace vboard::web
