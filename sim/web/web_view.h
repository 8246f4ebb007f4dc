// The web view's side in the run: it watches the board (the strip's frames and the data line's
// edges, the board LED, the buttons, the console's output, the firmware's brightness level), carries
// out what the page's clients ask and publishes the board's state to them through the server.
//
// Everything here runs in the run, from the core's hook and the board's listeners; the server's
// threads see only the feed and the command queue. Publishing is at most kPublishRate a wall
// second, whatever the run's speed, and costs the run the same with no client or many.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/line.h"
#include "machine/board.h"
#include "machine/rig.h"
#include "machine/rig_holder.h"
#include "web/commands.h"
#include "web/feed.h"
#include "web/server.h"

namespace vboard::web {

class WebView {
public:
  // Publications per wall second.
  static constexpr int kPublishRate = 30;
  // Virtual time between two samples of the plotted levels.
  static constexpr Picos kSampleStep = 10 * kMs;
  // Virtual time the page's plots cover: older samples are not sent.
  static constexpr Picos kPlotWindow = 10 * kSecond;

  // What the page asks goes to the controls of the holder's rig (buttons, typing, the pace, a
  // power-on reset, a restore); the view follows every rig put in its place.
  explicit WebView(RigHolder &holder);
  ~WebView();
  WebView(const WebView &) = delete;
  WebView &operator=(const WebView &) = delete;

  // Listens on `address` ("[HOST:]PORT"). Returns false with a one-line `error`.
  bool start(const std::string &address, const std::vector<std::string> &allowed_hosts, std::string &error);
  std::string url() const { return server_.url(); }

  // From the core's hook: what clients asked, the samples that are due, and a publication when
  // one is due.
  void serve();

private:
  void apply(const Command &c);
  void listen();
  void rebind(Rig &now);
  SnapshotSlot::Result snapshot();
  SnapshotSlot::Result restore(const std::string &text);
  void press(Button b, ButtonAction a);
  void sample(Picos now);
  struct Sample;
  static std::string fragment(const Sample &s);
  void on_frame(const Frame &f);
  void publish(std::chrono::steady_clock::time_point wall);

  RigHolder &holder_;
  size_t follower_ = 0;
  Board *board_;
  bool restart_ = false; // another run is in place of the one last published
  std::function<uint32_t()> brightness_;
  Feed feed_;
  CommandQueue commands_;
  std::deque<Command> deferred_; // taken after a restore, for the rig put in place
  Server server_;

  std::chrono::steady_clock::time_point next_publish_{}, speed_wall_{};
  Picos speed_virtual_ = 0;
  double speed_ = 0;
  std::optional<Picos> next_sample_;
  std::string console_; // bytes since the last publication
  // A plotted level at a virtual time: the watch and the board LED's duties, or a frame period.
  struct Sample {
    char kind; // 'w' watch, 'f' frame
    Picos time;
    std::array<double, 4> values; // 'w': brightness (-1: none), duty r, g, b; 'f': period in ms
  };
  std::deque<Sample> samples_; // since the last publication, within the plots' window

  // The last frame: its time, colours and the data line's edges from its first rising edge to its
  // last falling edge; the edges that came since; the times of the frames of the last second.
  struct LastFrame {
    uint64_t number = 0;
    Picos time = 0;
    std::array<Rgb, 15> leds{};
    Picos start = 0;         // its first rising edge
    std::vector<Edge> edges; // up to its last falling edge
  } frame_;
  std::vector<Edge> edges_;
  std::deque<Picos> frame_times_;
};

} // namespace vboard::web
