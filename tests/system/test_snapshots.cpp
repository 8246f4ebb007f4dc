// Snapshots through the vboard command: --save-at T FILE writes one without changing the run, and
// --load FILE goes on from it exactly as the run that never stopped; a snapshot that does not belong
// to the run (another image, another format version, cut short, changed in a byte, a state the
// inputs do not reach) is refused with one line and status 2 before anything runs or is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "support/vboard_run.h"

namespace {

using vboard_run::Result;
using vboard_run::slurp;

constexpr uint64_t kSaveNs = 3'000'000'000;

// The run: presses and typing before and after the snapshot's time, so that the snapshot holds
// inputs still to come.
const std::vector<std::string> kInputs = {"--press",     "left@1", "--press",   "right@4.5", "--type",
                                          "status\\r@2", "--type", "help\\r@5", "--analog",  "PE3=1.65@4"};

std::vector<std::string> args(std::vector<std::string> more, bool inputs = true) {
  std::vector<std::string> a = {"--headless", "--core", "emulated", "--seconds", "6"};
  if (inputs) {
    a.insert(a.end(), kInputs.begin(), kInputs.end());
  }
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// The frames file's lines for frames at or after `t` (ns).
std::string frames_from(const std::string &text, uint64_t t) {
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line)) {
    auto at = line.find("\"time_ns\":");
    if (at != std::string::npos && std::strtoull(line.c_str() + at + 10, nullptr, 10) >= t) {
      out += line + '\n';
    }
  }
  return out;
}

// The VCD's value changes (past the levels dumped at its start) from the first time stamp after
// `t` (ns) on.
std::string vcd_after(const std::string &text, uint64_t t) {
  size_t pos = text.find("$dumpvars");
  pos = pos == std::string::npos ? 0 : text.find("$end\n", pos);
  while ((pos = text.find("\n#", pos)) != std::string::npos) {
    if (std::strtoull(text.c_str() + pos + 2, nullptr, 10) > t) {
      return text.substr(pos + 1);
    }
    ++pos;
  }
  return {};
}

// A snapshot's text with its check made again over the text before it (a well-formed file that
// says something else).
std::string rechecked(std::string text) {
  auto check = text.rfind("\ncheck ");
  text.resize(check + 1);
  return text + "check " + vboard::Sha256::hex_of(text) + "\n";
}

struct Snapshots : vboard_run::Fixture {
  std::string path(const std::string &name) const { return dir + "/" + name; }
  void write(const std::string &name, const std::string &text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }
  // The snapshot at 3 s of the run, and the run's outputs.
  std::string save() {
    Result r = vboard(
        args({"--save-at", "3", path("s.snap"), "--vcd", path("saved.vcd"), "--frames", path("saved.json")}));
    EXPECT_EQ(r.status, 0) << r.err;
    saved_console = r.out;
    return slurp(path("s.snap"));
  }
  std::string saved_console;
};

TEST_F(Snapshots, LoadedRunGoesOnAsTheRunThatNeverStopped) {
  Result whole = vboard(args({"--vcd", path("whole.vcd"), "--frames", path("whole.json")}));
  ASSERT_EQ(whole.status, 0) << whole.err;
  save();
  // Taking the snapshot changes nothing of the run.
  EXPECT_TRUE(slurp(path("saved.vcd")) == slurp(path("whole.vcd")));
  EXPECT_EQ(slurp(path("saved.json")), slurp(path("whole.json")));
  EXPECT_EQ(saved_console, whole.out);

  // The loaded run gets no inputs of its own: those still to come are in the snapshot.
  Result loaded = vboard(
      args({"--load", path("s.snap"), "--vcd", path("loaded.vcd"), "--frames", path("loaded.json")}, false));
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  std::string frames = slurp(path("loaded.json"));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames, frames_from(slurp(path("whole.json")), kSaveNs));
  std::string vcd = slurp(path("loaded.vcd"));
  EXPECT_NE(vcd.find("\n#3000"), std::string::npos) << "the levels dumped at the snapshot's time";
  std::string after = vcd_after(vcd, kSaveNs);
  EXPECT_GT(after.size(), 1000u);
  EXPECT_TRUE(after == vcd_after(slurp(path("whole.vcd")), kSaveNs)); // (no diff of megabytes)
  // The console: what came after 3 s, the answer to help typed at 5 s among it.
  ASSERT_NE(loaded.out.find("help"), std::string::npos);
  ASSERT_GT(whole.out.size(), loaded.out.size()) << "the greeting and the status answer came before";
  EXPECT_EQ(whole.out.substr(whole.out.size() - loaded.out.size()), loaded.out);

  // A press given to the loaded run itself, and a snapshot of it, load again.
  Result again = vboard({"--headless", "--core", "emulated", "--seconds", "5", "--load", path("s.snap"),
                         "--press", "left@3.5", "--save-at", "4", path("t.snap")});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(slurp(path("t.snap")).find(" between press_at 0 3500000000000 "), std::string::npos);
  Result third = vboard({"--headless", "--core", "emulated", "--seconds", "4.5", "--load", path("t.snap")});
  EXPECT_EQ(third.status, 0) << third.err;
}

TEST_F(Snapshots, BadSnapshotsAreRefusedBeforeAnythingRuns) {
  const std::string good = save();
  ASSERT_FALSE(good.empty());
  std::string flipped = good;
  flipped[good.find("\nat ") + 5] ^= 0x01; // a digit of the time
  std::string other_version = good;
  other_version.replace(0, good.find('\n'), "vboard snapshot 99");
  std::string other_state = good;
  auto state = good.find("\nstate ") + 7;
  other_state[state] = other_state[state] == '0' ? '1' : '0';
  std::string later_press = good;
  later_press.replace(later_press.find("press_at 0 1000000000000"), 24, "press_at 0 1100000000000");

  struct Case {
    const char *name;
    std::string text;
    std::vector<std::string> extra;
    const char *says;
  } cases[] = {
      {"cut short", good.substr(0, good.size() / 2), {}, "cut short"},
      {"cut in its check", good.substr(0, good.size() - 10), {}, "cut short"},
      {"a flipped byte", flipped, {}, "damaged"},
      {"another version", other_version, {}, "format version 99"},
      {"not a snapshot", "hello\n", {}, "not a vboard snapshot"},
      {"a state its inputs do not reach", rechecked(other_state), {}, "did not reach the state"},
      {"other inputs than the state's", rechecked(later_press), {}, "did not reach the state"},
      {"another image",
       good,
       {"--image", std::string(LEDLIGHT_BIN_DIR) + "/test-image-core.elf"},
       "another image"},
      {"another LED part", good, {"--part", "sk6812"}, "--part ws2812"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write("bad.snap", c.text);
    std::vector<std::string> a = {"--headless", "--core",         "emulated", "--seconds",    "5",
                                  "--load",     path("bad.snap"), "--vcd",    path("bad.vcd")};
    a.insert(a.end(), c.extra.begin(), c.extra.end());
    Result r = vboard(a);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "") << "nothing ran";
    EXPECT_FALSE(std::ifstream(path("bad.vcd")).good()) << "nothing written";
  }
}

TEST_F(Snapshots, OptionsThatCannotBeMetAreRefused) {
  save();
  struct Case {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"--headless", "--core", "native", "--seconds", "2", "--save-at", "1", path("n.snap")},
       "emulated core"},
      {{"--headless", "--core", "native", "--seconds", "2", "--load", path("s.snap")}, "emulated core"},
      {{"--headless", "--core", "emulated", "--seconds", "2", "--save-at", "3", path("n.snap")},
       "past the end"},
      {{"--headless", "--core", "emulated", "--seconds", "2", "--load", path("s.snap")},
       "before the snapshot"},
      {{"--headless", "--core", "emulated", "--seconds", "5", "--load", path("s.snap"), "--press", "left@2"},
       "before the snapshot"},
      {{"--headless", "--core", "emulated", "--seconds", "2", "--save-at", "1", dir + "/no/such/dir/x.snap"},
       "--save-at"},
      {{"--headless", "--core", "emulated", "--seconds", "2", "--load", path("missing.snap")}, "cannot read"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    Result r = vboard(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(std::ifstream(path("n.snap")).good());
  }
}

} // namespace

// ---- Branches from one snapshot, as the scenario runner makes them, against runs from scratch.

#include "machine/rig.h"
#include "machine/snapshot.h"

namespace {

using vboard::Picos;
using vboard::Rig;

constexpr Picos kPrefix = 1 * vboard::kSecond, kEnd = 3 * vboard::kSecond;

// What a run shows from some point on: the frames latched (time and colours) and the console bytes.
struct Seen {
  std::vector<std::pair<Picos, std::array<vboard::Rgb, 15>>> frames;
  std::string console;
  bool operator==(const Seen &) const = default;
};

void follow(Rig &rig, Seen &seen) {
  rig.board().strip.on_frame([&seen](const vboard::Frame &f) { seen.frames.emplace_back(f.time, f.leds); });
  rig.board().console.on_byte([&seen](uint8_t c, Picos) { seen.console += char(c); });
}

vboard::CoreRequest emulated() {
  vboard::CoreRequest r;
  r.name = "emulated";
  return r;
}

// The branches: what each gives the board at the snapshot's time.
const std::vector<std::function<void(Rig &)>> kBranches = {
    [](Rig &rig) { rig.type("brightness 70\r"); },
    [](Rig &rig) {
      rig.tap(Rig::Button::kRight);
      rig.press_at(Rig::Button::kRight, kPrefix + 400 * vboard::kMs);
    },
    [](Rig &rig) { rig.press(Rig::Button::kLeft); },
};

TEST(SnapshotBranches, EachBranchIsTheRunFromScratch) {
  Rig trunk(emulated());
  trunk.type("status\r", 200 * vboard::kMs);
  trunk.core().run(kPrefix);
  std::string error;
  auto snapshot = vboard::take_snapshot(trunk, kPrefix, error);
  ASSERT_TRUE(snapshot) << error;

  std::vector<Seen> branched;
  for (const auto &branch : kBranches) {
    Rig scratch(emulated());
    scratch.type("status\r", 200 * vboard::kMs);
    scratch.core().run(kPrefix);
    Seen from_scratch;
    follow(scratch, from_scratch);
    branch(scratch);
    scratch.core().run(kEnd - scratch.board().sched.now());

    Rig fork(emulated());
    ASSERT_TRUE(vboard::restore_snapshot(fork, *snapshot, error)) << error;
    EXPECT_EQ(vboard::state_digest(fork), snapshot->state);
    Seen from_snapshot;
    follow(fork, from_snapshot);
    branch(fork);
    fork.core().run(kEnd - fork.board().sched.now());

    ASSERT_GE(from_scratch.frames.size(), 30u);
    EXPECT_TRUE(from_snapshot == from_scratch) << "branch " << branched.size();
    EXPECT_EQ(vboard::state_digest(fork), vboard::state_digest(scratch));
    branched.push_back(from_snapshot);
  }
  // The branches differ from each other: each saw only its own inputs.
  EXPECT_FALSE(branched[0] == branched[1]);
  EXPECT_FALSE(branched[1] == branched[2]);
}

// A client typing without pause (a console port's flood: a piece every millisecond while the text
// before it is still going out) is one input of the rig's log, which makes the run again; a piece
// typed after the line has gone idle is an input of its own.
TEST(SnapshotTyping, AFloodOfTypingIsOneInputAndMakesTheRunAgain) {
  Rig trunk(emulated());
  const std::string line = "status\rbrightness 40\r";
  std::string flood;
  Picos next = 100 * vboard::kMs;
  size_t pieces = 0;
  trunk.core().set_hook([&] {
    if (pieces < 40 && trunk.board().sched.now() >= next) {
      next += vboard::kMs;
      const std::string piece = line.substr(pieces % line.size()) + line.substr(0, pieces % line.size());
      flood += piece;
      ++pieces;
      trunk.type(piece);
    }
  });
  trunk.core().run(500 * vboard::kMs);
  trunk.core().set_hook({});
  trunk.type("help\r");
  trunk.core().run(kPrefix - trunk.board().sched.now());

  ASSERT_EQ(trunk.inputs().size(), 2u);
  EXPECT_EQ(trunk.inputs()[0].text, flood);
  EXPECT_TRUE(trunk.inputs()[0].mid_run);
  EXPECT_EQ(trunk.inputs()[1].text, "help\r");
  EXPECT_NE(trunk.console_text().find("brightness 40"), std::string::npos) << trunk.console_text();

  std::string error;
  auto snapshot = vboard::take_snapshot(trunk, kPrefix, error);
  ASSERT_TRUE(snapshot) << error;
  Rig again(emulated());
  ASSERT_TRUE(vboard::restore_snapshot(again, *snapshot, error)) << error;
  EXPECT_EQ(again.console_text(), trunk.console_text());
}

// Past its bound the log is let go: the run says so, and a snapshot of it is refused.
TEST(SnapshotTyping, InputBeyondTheLogsBoundRefusesTheSnapshot) {
  Rig rig(emulated());
  rig.board().diag.set_quiet(true);
  const std::string mib(size_t(1) << 20, 'x');
  for (size_t i = 0; i <= Rig::kInputLog / mib.size(); ++i) {
    rig.type(mib);
  }
  EXPECT_FALSE(rig.inputs_complete());
  EXPECT_TRUE(rig.inputs().empty());
  std::string error;
  EXPECT_FALSE(vboard::take_snapshot(rig, 0, error));
  EXPECT_NE(error.find("more input than a snapshot holds (64 MiB"), std::string::npos) << error;
  bool warned = false;
  for (const auto &m : rig.board().diag.messages()) {
    warned = warned || m.find("can no longer be made again") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

} // namespace

// ---- monitor save on the debug port.

#include <unistd.h>

#include "support/rsp_client.h"
#include "support/vboard_process.h"

namespace {

std::string monitor(rsp_client::Client &c, const std::string &cmd) {
  auto out = c.request("qRcmd," + rsp_client::hex(cmd));
  if (!out || !out->starts_with("O")) {
    return "no answer: " + out.value_or("");
  }
  std::string text = rsp_client::unhex(out->substr(1));
  EXPECT_EQ(c.packet(), "OK");
  return text;
}

TEST_F(Snapshots, MonitorSaveWritesASnapshotTheCommandLoads) {
  // vboard writes the file in its folder, which is this test's.
  const std::string name = "monitor-" + std::to_string(getpid()) + ".snap";
  vboard_process::Process vb(dir);
  std::string where =
      vb.start({"--headless", "--gdb", "127.0.0.1:0", "--press", "left@0.2", "--type", "status\\r@0.3"},
               "gdb server on ");
  ASSERT_FALSE(where.empty()) << vb.err();
  rsp_client::Client c(where);
  ASSERT_TRUE(c.connected());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_EQ(c.request("?").value_or("").substr(0, 3), "T05") << "attaching halts the processor";

  EXPECT_NE(monitor(c, "save ../x.snap").find("plain file name"), std::string::npos);
  EXPECT_NE(monitor(c, "save notes.txt").find("plain file name"), std::string::npos);
  std::string saved = monitor(c, "save " + name);
  EXPECT_NE(saved.find("saved the run at "), std::string::npos) << saved;
  // A register the debugger wrote is no input a snapshot holds.
  EXPECT_EQ(c.request("P0=01000000"), "OK");
  EXPECT_NE(monitor(c, "save other.snap").find("changed registers"), std::string::npos);
  EXPECT_FALSE(std::ifstream("other.snap").good());
  EXPECT_EQ(c.request("D"), "OK");
  vb.stop();

  std::string snap = slurp(name);
  std::remove(name.c_str());
  ASSERT_NE(snap.find(" press_at 0 200000000000 "), std::string::npos) << snap;
  write("m.snap", snap);
  auto at = std::strtoull(saved.c_str() + saved.find("at ") + 3, nullptr, 10); // ns
  std::string end = std::to_string(double(at) / 1e9 + 0.5);
  Result r = vboard({"--headless", "--core", "emulated", "--seconds", end, "--load", path("m.snap")});
  EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace

// ---- monitor load on the debug port: the run goes on from the snapshot, in the same files.

#include "machine/emulated/elf_image.h"

namespace {

// Virtual time in ns, as monitor time says it.
uint64_t monitor_ns(rsp_client::Client &c) {
  std::string t = monitor(c, "time");
  auto at = t.find("virtual time ");
  if (at == std::string::npos) {
    return 0;
  }
  char *end = nullptr;
  uint64_t s = std::strtoull(t.c_str() + at + 13, &end, 10);
  return s * 1'000'000'000 + std::strtoull(end + 1, nullptr, 10);
}

// The processor halted at the strip update's breakpoint (left in place; its packet returned) at or
// after `ns` of virtual time; empty when it did not get there.
std::string halt_after(rsp_client::Client &c, uint64_t ns) {
  auto image = vboard::ElfImage::load(LEDLIGHT_BIN_DIR "/firmware.elf");
  char z1[32];
  std::snprintf(z1, sizeof z1, "Z1,%x,2", image.address_of("WS2812update") & ~1u);
  if (c.request(z1).value_or("E") != "OK") {
    return {};
  }
  for (int i = 0; i < 2000 && monitor_ns(c) < ns; ++i) {
    if (c.request("c").value_or("").substr(0, 3) != "T05") {
      return {};
    }
  }
  return z1;
}

// The cycles monitor time gives.
uint64_t monitor_cycles(rsp_client::Client &c) {
  std::string t = monitor(c, "time");
  auto at = t.find(" s, ");
  return at == std::string::npos ? 0 : std::strtoull(t.c_str() + at + 4, nullptr, 10);
}

// A VCD without the levels dumped where a restored run took over (its time mark, "$dumpall" to
// "$end"); the mark stays when changes at that time follow.
std::string without_dumpall(std::string vcd) {
  for (size_t at; (at = vcd.find("\n$dumpall\n")) != std::string::npos;) {
    size_t mark = vcd.rfind("\n#", at) + 1;
    size_t end = vcd.find("$end\n", at) + 5;
    bool changes_follow = end < vcd.size() && vcd[end] != '#';
    vcd.erase(changes_follow ? at + 1 : mark, end - (changes_follow ? at + 1 : mark));
  }
  return vcd;
}

TEST_F(Snapshots, MonitorLoadGoesOnFromTheSnapshotInTheSameFiles) {
  save();
  Result loaded = vboard(args({"--load", path("s.snap")}, false));
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  const std::string name = "load-" + std::to_string(getpid()) + ".snap";
  const std::string bad = "bad-" + std::to_string(getpid()) + ".snap";
  std::string snap = slurp(path("s.snap"));
  std::ofstream(name, std::ios::binary) << snap;
  std::string flipped = snap;
  flipped[flipped.size() / 2] ^= 1;
  std::ofstream(bad, std::ios::binary) << flipped;

  // The snapshot's registers, as a run loaded from the command line has them.
  std::string want;
  uint64_t at_ns = 0;
  {
    vboard_process::Process vb(dir);
    std::string where =
        vb.start({"--headless", "--core", "emulated", "--load", path("s.snap"), "--gdb", "127.0.0.1:0", "--gdb-wait"},
                 "gdb server on ");
    ASSERT_FALSE(where.empty()) << vb.err();
    rsp_client::Client c(where);
    want = c.request("g").value_or("");
    at_ns = monitor_ns(c); // the first clean stop at or after the snapshot's time
    EXPECT_GE(at_ns, kSaveNs);
    EXPECT_LT(at_ns, kSaveNs + 1'000'000);
  }
  ASSERT_GT(want.size(), 100u);

  // The run of the same inputs to 3.5 s, put back to 3 s by the debugger, then to its end (its
  // stdout in a folder of its own: the command runs below write theirs meanwhile).
  ASSERT_EQ(std::system(("mkdir -p " + dir + "/p").c_str()), 0);
  vboard_process::Process vb(dir + "/p");
  std::string where = vb.start(args({"--gdb", "127.0.0.1:0", "--gdb-wait", "--vcd", path("r.vcd"), "--frames",
                                     path("r.json")}),
                               "gdb server on ");
  ASSERT_FALSE(where.empty()) << vb.err();
  rsp_client::Client c(where);
  std::string z1 = halt_after(c, 3'500'000'000);
  ASSERT_FALSE(z1.empty());
  std::string before = c.request("g").value_or("");

  // Refused, and the run left as it stands: a name outside the folder, a changed byte.
  EXPECT_NE(monitor(c, "load ../" + name).find("plain file name"), std::string::npos);
  std::string refused = monitor(c, "load " + bad);
  Result cli = vboard(args({"--load", bad}, false));
  EXPECT_EQ(cli.status, 2);
  EXPECT_EQ("monitor load: " + cli.err.substr(cli.err.find(bad)), refused) << "the line --load gives";
  EXPECT_EQ(c.request("g").value_or(""), before);

  std::string answer = monitor(c, "load " + name);
  EXPECT_NE(answer.find("loaded " + name + ": the run stands at 3000000000 ns"), std::string::npos) << answer;
  EXPECT_EQ(c.request("g").value_or(""), want);
  EXPECT_NE(want, before);
  EXPECT_EQ(monitor_ns(c), at_ns);
  // The breakpoint went over to the loaded run.
  ASSERT_EQ(c.request("c").value_or("").substr(0, 3), "T05");
  EXPECT_GT(monitor_ns(c), at_ns);
  z1[0] = 'z';
  ASSERT_EQ(c.request(z1).value_or("E"), "OK");
  c.send_raw(rsp_client::Client::frame("c"));
  EXPECT_EQ(c.packet(std::chrono::milliseconds(30000)).value_or("").substr(0, 3), "W00") << "the run ended";
  EXPECT_EQ(vb.wait(), 0) << vb.err();
  std::remove(name.c_str());
  std::remove(bad.c_str());

  // The files: the run that never stopped (the levels dumped where the restored run took over
  // aside); the console: the first run's to 3.5 s, then the restored run's from 3 s.
  std::string vcd = slurp(path("r.vcd"));
  EXPECT_NE(vcd.find("\n#" + std::to_string(at_ns) + "\n$dumpall\n"), std::string::npos);
  EXPECT_TRUE(without_dumpall(vcd) == slurp(path("saved.vcd")));
  EXPECT_EQ(slurp(path("r.json")), slurp(path("saved.json")));
  std::string out = slurp(dir + "/p/out");
  ASSERT_GT(out.size(), loaded.out.size());
  EXPECT_EQ(out.substr(out.size() - loaded.out.size()), loaded.out);
  EXPECT_EQ(saved_console.substr(0, out.size() - loaded.out.size()), out.substr(0, out.size() - loaded.out.size()));
}

// The profile of a run put back is the runs it is made of: the first run's cycles to the load and
// the loaded run's from there, stack by stack (the prefix made again to get there not counted).
TEST_F(Snapshots, ProfileOfARunPutBackAddsUpTheRunsItIsMadeOf) {
  auto folded = [](const std::string &text) {
    std::map<std::string, uint64_t> stacks;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      stacks[line.substr(0, line.rfind(' '))] += std::stoull(line.substr(line.rfind(' ') + 1));
    }
    return stacks;
  };
  auto sum = [](const std::map<std::string, uint64_t> &stacks) {
    uint64_t n = 0;
    for (const auto &[stack, cycles] : stacks) {
      n += cycles;
    }
    return n;
  };
  save();
  Result plain = vboard(args({"--profile", path("plain.folded")}));
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string name = "profile-" + std::to_string(getpid()) + ".snap";
  std::ofstream(name, std::ios::binary) << slurp(path("s.snap"));

  ASSERT_EQ(std::system(("mkdir -p " + dir + "/p").c_str()), 0);
  vboard_process::Process vb(dir + "/p");
  std::string where = vb.start(args({"--gdb", "127.0.0.1:0", "--gdb-wait", "--profile", path("put-back.folded")}),
                               "gdb server on ");
  ASSERT_FALSE(where.empty()) << vb.err();
  rsp_client::Client c(where);
  std::string z1 = halt_after(c, 3'500'000'000);
  ASSERT_FALSE(z1.empty());
  z1[0] = 'z';
  ASSERT_EQ(c.request(z1).value_or("E"), "OK");
  uint64_t before = monitor_cycles(c);
  EXPECT_NE(monitor(c, "load " + name).find("loaded"), std::string::npos);
  uint64_t loaded = monitor_cycles(c);
  c.send_raw(rsp_client::Client::frame("c"));
  EXPECT_EQ(c.packet(std::chrono::milliseconds(30000)).value_or("").substr(0, 3), "W00");
  EXPECT_EQ(vb.wait(), 0) << vb.err();
  std::remove(name.c_str());

  auto whole = folded(slurp(path("plain.folded"))), put_back = folded(slurp(path("put-back.folded")));
  ASSERT_GT(before, loaded);
  EXPECT_EQ(sum(put_back), before + (sum(whole) - loaded));
  // Between the snapshot's time and the load the run ran twice: every stack has at least its
  // cycles of the run that never stopped.
  for (const auto &[stack, cycles] : whole) {
    EXPECT_GE(put_back[stack], cycles) << stack;
  }
}

} // namespace
