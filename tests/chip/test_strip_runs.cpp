// The strip taking a shifter's frames whole (FrameRun) against the same frames as the line's edges:
// over many frames, for every part, LED codes whose bits fall on frame boundaries or across them,
// bit grids with and without gaps between frames, reset gaps inside a run (so that frames start
// part way through one) and between runs, violations of every kind, the part or the grid changed
// between runs, and runs cut anywhere. Every frame (times, bits, colours, pulse statistics,
// violations) must be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/line.h"
#include "base/scheduler.h"
#include "board/strip.h"

namespace {

using vboard::FrameRun;
using vboard::kNs;
using vboard::kUs;
using vboard::Picos;
using vboard::Rgb;
using Part = vboard::Strip::Part;

// How an LED bit is sent: `width` shifter bits, the pattern of a 0 and of a 1 (most significant
// first).
struct Code {
  int width;
  unsigned zero, one;
};
constexpr Code kFour{4, 0b1000, 0b1100};   // a bit in half a frame: the firmware's code
constexpr Code kThree{3, 0b100, 0b110};    // bits across frame boundaries
constexpr Code kFive{5, 0b11000, 0b11110}; // a long 1 (some parts' T1H is shorter)
constexpr Code kEight{8, 0b11000000, 0b11110000}; // a bit a frame

// The bytes that send `leds` colours in `code`, then `reset` zero bytes.
std::vector<uint8_t> Encode(const std::vector<Rgb> &leds, const Code &code, int reset) {
  std::vector<bool> bits;
  for (const Rgb &c : leds) {
    const uint32_t grb = uint32_t(c.g) << 16 | uint32_t(c.r) << 8 | c.b;
    for (int i = 23; i >= 0; --i) {
      const unsigned p = (grb >> i) & 1 ? code.one : code.zero;
      for (int k = code.width - 1; k >= 0; --k) {
        bits.push_back((p >> k) & 1);
      }
    }
  }
  std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) {
      out[i / 8] |= uint8_t(0x80 >> (i % 8));
    }
  }
  out.insert(out.end(), size_t(reset), 0);
  return out;
}

std::vector<Rgb> Colours(std::mt19937 &rng, int n) {
  std::vector<Rgb> leds(static_cast<size_t>(n));
  for (Rgb &c : leds) {
    // Mostly dark or a few set levels, as an animation shows them, with some of everything.
    auto level = [&rng] {
      const unsigned r = rng() % 8;
      return uint8_t(r < 4 ? 0 : r < 6 ? 0x40 * (r - 3) : rng());
    };
    c = Rgb{level(), level(), level()};
  }
  return leds;
}

// One run as the shifter hands it over, and what to change before it.
struct Piece {
  Picos start = 0, bit = 0, frame = 0;
  std::vector<uint8_t> data;
  bool before = false;
  std::optional<Part> part; // set before the run
};

// A stream of `frames` LED frames on one grid from `start`, cut into runs of `cut` bytes (0: at
// random, 1 to 40).
struct Stream {
  Code code;
  Picos bit, frame;
  int frames, leds, reset; // reset: zero bytes after each frame
  size_t cut;
};

std::vector<Piece> Cut(const Stream &s, Picos start, std::mt19937 &rng) {
  std::vector<uint8_t> all;
  for (int f = 0; f < s.frames; ++f) {
    const std::vector<uint8_t> bytes = Encode(Colours(rng, s.leds), s.code, s.reset);
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  std::vector<Piece> out;
  bool level = false;
  for (size_t at = 0; at < all.size();) {
    const size_t n = std::min(all.size() - at, s.cut != 0 ? s.cut : size_t(1 + rng() % 40));
    Piece p;
    p.start = start + Picos(at) * s.frame;
    p.bit = s.bit;
    p.frame = s.frame;
    p.data.assign(all.begin() + std::ptrdiff_t(at), all.begin() + std::ptrdiff_t(at + n));
    p.before = level;
    level = (p.data.back() & 1) != 0;
    out.push_back(std::move(p));
    at += n;
  }
  return out;
}

std::string Describe(const vboard::Frame &f) {
  auto t = [](Picos p) { return std::to_string(uint64_t(p)); };
  std::string s = t(f.time) + " " + t(f.first_edge) + ".." + t(f.last_edge) + " bits " + std::to_string(f.bits) +
                  " violations " + std::to_string(f.violation_count);
  for (const Rgb &c : f.leds) {
    s += " " + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
  }
  for (const vboard::PulseStats *p : {&f.t0h, &f.t0l, &f.t1h, &f.t1l, &f.period}) {
    s += " [" + t(p->min) + " " + t(p->max) + " " + std::to_string(p->count) + "]";
  }
  for (const vboard::Violation &v : f.violations) {
    s += " {" + t(v.time) + " " + std::to_string(v.led) + " " + std::to_string(v.bit) + " " + v.what + "}";
  }
  return s;
}

// The frames a strip sees of the pieces: taken whole, or as the edges they stand for (a second
// watcher of the line takes edges only, so the line makes them for both).
std::vector<std::string> Play(const std::vector<Piece> &pieces, Part part, bool whole) {
  vboard::Scheduler sched;
  vboard::TimedLine line("data");
  vboard::Strip strip(sched);
  strip.set_part(part);
  strip.connect(line);
  if (!whole) {
    line.connect([](const vboard::Edge *, size_t) {});
  }
  for (const Piece &p : pieces) {
    sched.run_until(p.start);
    if (p.part) {
      strip.set_part(*p.part);
    }
    line.drive(FrameRun{p.start, uint64_t(p.bit), uint64_t(p.frame), p.data.data(), p.data.size(), p.before});
  }
  sched.run_until(sched.now() + 1000 * kUs);
  std::vector<std::string> out;
  for (const vboard::Frame &f : strip.frames()) {
    out.push_back(Describe(f));
  }
  out.push_back("total " + std::to_string(strip.frame_count()) + " frames, " +
                std::to_string(strip.violation_count()) + " violations");
  return out;
}

std::vector<Piece> Join(std::vector<Piece> a, const std::vector<Piece> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(StripRuns, FramesTakenWholeGiveWhatTheirEdgesGive) {
  const Picos b300 = 300 * kNs, b400 = 400 * kNs, b200 = 200 * kNs;
  struct Case {
    const char *name;
    std::vector<Stream> streams; // one after the other, each from where the last ended plus `gap`
    Picos gap;
  };
  const Case cases[] = {
      {"the firmware's code, runs of 21", {{kFour, b300, 8 * b300, 12, 15, 120, 21}}, 0},
      {"the firmware's code, one run", {{kFour, b300, 8 * b300, 12, 15, 120, 1 << 20}}, 0},
      {"the firmware's code, runs cut anywhere", {{kFour, b300, 8 * b300, 12, 15, 120, 0}}, 0},
      {"bits across frame boundaries", {{kThree, b400, 8 * b400, 10, 15, 100, 0}}, 0},
      {"a gap between frames", {{kFour, b300, 8 * b300 + 150 * kNs, 10, 15, 120, 0}}, 0},
      {"long ones", {{kFive, b200, 8 * b200, 8, 15, 200, 0}}, 0},
      {"a bit a frame", {{kEight, 150 * kNs, 8 * 150 * kNs, 8, 15, 300, 0}}, 0},
      {"a bit a frame, one run", {{kEight, 150 * kNs, 8 * 150 * kNs, 12, 15, 300, 1 << 20}}, 0},
      {"fewer LEDs than the chain, then more",
       {{kFour, b300, 8 * b300, 4, 9, 120, 0}, {kFour, b300, 8 * b300, 4, 17, 120, 0}},
       0},
      {"a reset gap too short for some parts", {{kFour, b300, 8 * b300, 10, 15, 22, 0}}, 0},
      {"runs apart and a new grid",
       {{kFour, b300, 8 * b300, 5, 15, 120, 0},
        {kFour, b400, 8 * b400, 5, 15, 100, 0},
        {kThree, b400, 8 * b400, 5, 15, 100, 0}},
       3 * kUs},
  };
  for (Part part : {Part::kWs2812, Part::kWs2812b, Part::kWs2812bV5, Part::kSk6812}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on " + std::string(vboard::Strip::part_name(part)));
      std::mt19937 rng(7);
      std::vector<Piece> pieces;
      Picos t = 5 * kUs;
      for (const Stream &s : c.streams) {
        std::vector<Piece> more = Cut(s, t, rng);
        const Piece &last = more.back();
        t = last.start + Picos(last.data.size()) * last.frame + c.gap;
        pieces = Join(std::move(pieces), more);
      }
      const std::vector<std::string> edges = Play(pieces, part, false);
      EXPECT_EQ(Play(pieces, part, true), edges);
      ASSERT_GE(edges.size(), 2u); // a frame at least, and the totals
    }
  }
}

TEST(StripRuns, WhatBreaksAFrameGivesTheSameAsItsEdges) {
  // Random bytes (stuck highs, pulses of every length, partial LEDs), a stream whose part changes
  // between runs, and one whose runs start with the line high.
  std::mt19937 rng(11);
  std::vector<Piece> noise;
  Picos t = 5 * kUs;
  for (int i = 0; i < 60; ++i) {
    Piece p;
    p.start = t;
    p.bit = (150 + rng() % 300) * kNs;
    p.frame = 8 * p.bit + (rng() % 3) * 100 * kNs;
    p.data.resize(1 + rng() % 60);
    for (uint8_t &d : p.data) {
      const unsigned r = rng() % 10;
      d = r < 3 ? 0x88 : r < 5 ? 0xCC : r < 7 ? 0 : r < 8 ? 0xFF : uint8_t(rng());
    }
    if (i % 7 == 0) {
      p.data.insert(p.data.end(), 30 + rng() % 200, 0); // a reset inside the run
    }
    p.before = !noise.empty() && (noise.back().data.back() & 1) != 0; // held until this run
    if (i % 9 == 4) {
      p.part = Part(rng() % 4);
    }
    t = p.start + Picos(p.data.size()) * p.frame + (rng() % 2 ? 0 : (rng() % 100) * kUs);
    noise.push_back(std::move(p));
  }
  for (Part part : {Part::kWs2812, Part::kWs2812bV5}) {
    SCOPED_TRACE(std::string(vboard::Strip::part_name(part)));
    const std::vector<std::string> edges = Play(noise, part, false);
    EXPECT_EQ(Play(noise, part, true), edges);
    ASSERT_GT(edges.size(), 4u);
  }
}

TEST(StripRuns, EdgesBetweenRunsCountWhereTheyFall) {
  // A pulse driven into the low end of a run's last frame, then the next run from that frame's end:
  // the run after it measures its first low from the pulse, as the edges do.
  const Picos bit = 300 * kNs, frame = 8 * bit;
  const std::vector<uint8_t> data(20, 0x88);
  for (const Picos high : {100 * kNs, 600 * kNs}) {
    SCOPED_TRACE(uint64_t(high / kNs));
    std::vector<std::string> seen[2];
    for (bool whole : {false, true}) {
      vboard::Scheduler sched;
      vboard::TimedLine line("data");
      vboard::Strip strip(sched);
      strip.connect(line);
      if (!whole) {
        line.connect([](const vboard::Edge *, size_t) {});
      }
      Picos t = 5 * kUs;
      for (int i = 0; i < 4; ++i) {
        line.drive(FrameRun{t, uint64_t(bit), uint64_t(frame), data.data(), data.size(), false});
        t += Picos(data.size()) * frame;
        if (i % 2 == 1) {
          const vboard::Edge pulse[] = {{t - 2 * bit, true}, {t - 2 * bit + high, false}};
          line.drive(pulse, 2);
        }
      }
      sched.run_until(t + 1000 * kUs);
      for (const vboard::Frame &f : strip.frames()) {
        seen[whole].push_back(Describe(f));
      }
    }
    EXPECT_EQ(seen[1], seen[0]);
    ASSERT_EQ(seen[0].size(), 1u);
  }
}

TEST(StripRuns, ColoursSentInTheFirmwaresCodeAreShownWithoutViolations) {
  // The same frames once more as they should come out: every LED's colour, 360 bits, nothing wrong.
  std::mt19937 rng(3);
  std::vector<std::vector<Rgb>> sent;
  std::vector<uint8_t> all;
  for (int f = 0; f < 6; ++f) {
    sent.push_back(Colours(rng, vboard::Strip::kLeds));
    const std::vector<uint8_t> bytes = Encode(sent.back(), kFour, 25);
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  vboard::Scheduler sched;
  vboard::TimedLine line("data");
  vboard::Strip strip(sched);
  strip.connect(line);
  const Picos start = 5 * kUs, frame = 2400 * kNs;
  for (size_t at = 0; at < all.size(); at += 21) {
    const size_t n = std::min<size_t>(21, all.size() - at);
    sched.run_until(start + Picos(at) * frame);
    line.drive(FrameRun{start + Picos(at) * frame, uint64_t(300 * kNs), uint64_t(frame), all.data() + at, n, false});
  }
  sched.run_until(sched.now() + 1000 * kUs);
  ASSERT_EQ(strip.frames().size(), sent.size());
  for (size_t f = 0; f < sent.size(); ++f) {
    SCOPED_TRACE(f);
    const vboard::Frame &fr = strip.frames()[f];
    EXPECT_EQ(fr.bits, 360);
    EXPECT_EQ(fr.violation_count, 0u);
    EXPECT_TRUE(std::equal(sent[f].begin(), sent[f].end(), fr.leds.begin()));
    EXPECT_EQ(fr.t0h.min, 300 * kNs);
    EXPECT_EQ(fr.t1h.max, 600 * kNs);
    EXPECT_EQ(fr.period.count, 359u);
  }
}

} // namespace
