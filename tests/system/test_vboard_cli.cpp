// The vboard command as a script uses it: headless runs, the trace and frame files it writes, and
// the errors it gives for bad input.
#include <gtest/gtest.h>

#include "support/greeting.h"
#include "support/vboard_run.h"
#include "support/vcd.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vboard_run::Result;
using vboard_run::slurp;
using vboard_run::with_arg;
using vcd::Vcd;

struct Cli : vboard_run::Fixture {};

TEST_F(Cli, HeadlessRunWritesTheConsoleTraceAndFrames) {
  Result r = vboard({"--headless", "--seconds", "1.2", "--vcd", dir + "/run.vcd", "--frames",
                     dir + "/frames.jsonl", "--press", "right@0.5", "--type", "hi\\r@0.3"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The greeting, then the echo of the typed line (its carriage return comes back as CR LF CR)
  // and the answer to it.
  EXPECT_EQ(r.out, std::string(greeting::kOnWire) +
                       "hi\r\n\rUnknown command 'hi'. Type 'help' for a list of commands\r\n> ");

  Vcd vcd(slurp(dir + "/run.vcd"));
  EXPECT_EQ(vcd.timescale, "1 ns");
  EXPECT_TRUE(vcd.dump_at_zero);
  EXPECT_TRUE(vcd.times_increase);
  for (const char *name :
       {"ws", "uart_tx", "uart_rx", "trace", "led_r", "led_g", "led_b", "btn_left", "btn_right"}) {
    EXPECT_TRUE(vcd.initial.count(name)) << name << " has no value at time 0";
  }
  // The right button: down at 0.5 s, up 0.1 s later (pressed = low).
  auto &btn = vcd.changes["btn_right"];
  ASSERT_GE(btn.size(), 2u);
  EXPECT_EQ(btn[btn.size() - 2], (std::pair<uint64_t, bool>{500'000'000, false}));
  EXPECT_EQ(btn.back(), (std::pair<uint64_t, bool>{600'000'000, true}));
  // The typed 'h' starts its start bit at 0.3 s on the receive line.
  auto &rx = vcd.changes["uart_rx"];
  ASSERT_FALSE(rx.empty());
  EXPECT_EQ(rx.front(), (std::pair<uint64_t, bool>{300'000'000, false}));
  EXPECT_GT(vcd.changes["uart_tx"].size(), 124u);
  EXPECT_GT(vcd.changes["led_r"].size(), 1000u) << "the red channel's PWM at 1.2 kHz";

  // One JSON object per latched frame; every frame's 360 bits begin with a rise of ws.
  std::ifstream frames(dir + "/frames.jsonl");
  std::regex frame_re(R"(\{"time_ns":(\d+),"leds":\[((?:"[0-9a-f]{6}",?){15})\],"violations":\[(.*)\]\})");
  std::vector<std::vector<std::string>> leds;
  std::vector<uint64_t> times;
  std::string line;
  while (std::getline(frames, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, frame_re)) << line;
    EXPECT_EQ(m[3].str(), "") << "the default part takes every pulse";
    times.push_back(std::stoull(m[1]));
    std::vector<std::string> row;
    std::string list = m[2];
    for (size_t i = 0; i < 15; ++i) {
      row.push_back(list.substr(i * 9 + 1, 6));
    }
    leds.push_back(row);
  }
  ASSERT_GE(leds.size(), 20u);
  EXPECT_EQ(leds[0], std::vector<std::string>(15, "000000"));
  size_t rises = vcd.rises("ws");
  EXPECT_GE(rises, 360 * leds.size());
  EXPECT_LT(rises, 360 * (leds.size() + 1));
  bool marker = false;
  for (size_t i = 0; i < leds.size(); ++i) {
    marker = marker || (times[i] > 500'000'000 && leds[i][8] == "00ff00");
  }
  EXPECT_TRUE(marker) << "the brightness marker after the right button";
}

// Probes add signals to the trace by name: SSI2's interrupt rises once per frame, when the uDMA
// channel has moved the image, whose completion is the channel's done line.
TEST_F(Cli, ProbesAddPeripheralLinesToTheTrace) {
  Result r = vboard({"--headless", "--seconds", "0.5", "--vcd", dir + "/run.vcd", "--probe", "ssi2_irq",
                     "--probe", "udma_ch13_done", "--probe", "ssi2_tx_dma_burst"});
  ASSERT_EQ(r.status, 0) << r.err;
  Vcd vcd(slurp(dir + "/run.vcd"));
  for (const char *name : {"ws", "ssi2_irq", "udma_ch13_done", "ssi2_tx_dma_burst"}) {
    EXPECT_TRUE(vcd.initial.count(name)) << name;
  }
  size_t frames = vcd.rises("trace") - 1; // the trace pin pulses once at start, then once per frame
  EXPECT_GE(frames, 8u);
  EXPECT_EQ(vcd.rises("ssi2_irq"), frames);
  EXPECT_EQ(vcd.rises("udma_ch13_done"), frames);
  EXPECT_GE(vcd.rises("ssi2_tx_dma_burst"), frames);
}

TEST_F(Cli, PartSelectsTheTimingTableTheStripChecks) {
  // The strip's 600 ns one-bit high is too short for a WS2812B (650 ns at least).
  Result r = vboard({"--seconds=0.2", "--part=ws2812b", "--frames", dir + "/f.jsonl"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string frames = slurp(dir + "/f.jsonl");
  EXPECT_NE(frames.find(R"("what":"T1H)"), std::string::npos) << frames.substr(0, 400);
  // Output to a pipe is the headless form: the console's bytes only, no terminal control.
  EXPECT_EQ(r.out, greeting::kOnWire);
}

TEST_F(Cli, BadInputGetsOneLineAndStatus2) {
  struct Case {
    std::vector<std::string> args;
    const char *says;
  };
  const std::string nowhere = dir + "/no/such/dir/file";
  for (const Case &c : std::vector<Case>{
           {{"--seconds", "abc"}, "--seconds"},
           {{"--seconds", "-1"}, "--seconds"},
           {{"--seconds", "0"}, "--seconds"},
           {{"--seconds"}, "missing value"},
           {{"--press", "middle@1"}, "--press"},
           {{"--press", "left"}, "--press"},
           {{"--press", "left@1+0"}, "--press"},
           {{"--type", "no time"}, "--type"},
           {{"--type", "\\q@1"}, "--type"},
           {{"--analog", "PF4=1"}, "'PF4' has no analog function"},
           {{"--analog", "PE3=4"}, "takes 0 to 3.6 volts"},
           {{"--analog", "PE3"}, "expected INPUT=VOLTS"},
           {{"--analog", "PE3=1@soon"}, "--analog"},
           {{"--part", "ws2813"}, "ws2813"},
           {{"--frobnicate"}, "--frobnicate"},
           {{"stray"}, "stray"},
           {{"--headless=yes"}, "--headless"},
           {{"--seconds", "0.1", "--vcd", nowhere}, nowhere.c_str()},
           {{"--seconds", "0.1", "--frames", nowhere}, nowhere.c_str()},
           {{"--seconds", "0.1", "--vcd", dir + "/p.vcd", "--probe", "pz9"}, "pz9"},
           {{"--seconds", "0.1", "--probe", "pb7"}, "--vcd"},
           {{"--console", "serial"}, "--console"},
           {{"--seconds", "1e10"}, "at most 86400000"},
           {{"--seconds", "1e"}, "--seconds"},
           {{"--seconds", "0.1", "--vcd", dir + "/same", "--frames", dir + "/./same"}, "the same file"},
           {{"--seconds", "0.1", "--console", "tcp:99999"}, "99999"},
           {{"--seconds", "0.1", "--gdb", "99999"}, "99999"},
           {{"--seconds", "0.1", "--gdb", "localhost:"}, "--gdb"},
           {{"--seconds", "0.1", "--core", "native", "--gdb", "0"}, "emulated core"},
           {{"--seconds", "0.1", "--gdb-wait"}, "--gdb"},
           {{"--console-uart", "8"}, "--console-uart"},
           {{"--console-baud", "115k"}, "--console-baud"},
           {{"--console-baud", "0"}, "--console-baud"},
           {{"--pin", "PG1=1"}, "--pin"},
           {{"--pin", "PC8=1"}, "--pin"},
           {{"--pin", "PC4=2"}, "--pin"},
           {{"--pin", "PC4=1@x"}, "--pin"},
           {{"--seconds", "0.1", "--pin", "PF4=0"}, "driven by the board"},
       }) {
    Result r = vboard(c.args);
    std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, 2) << what;
    EXPECT_TRUE(r.out.empty()) << what << ": " << r.out;
    EXPECT_TRUE(r.err.starts_with("vboard: ")) << what << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << what << ": " << r.err;
  }
}

// A run that fails leaves the files it would have written as they were; a complete one replaces
// them. Exponents are numbers too.
TEST_F(Cli, AFailingRunLeavesExistingResultsUntouched) {
  const std::string vcd = dir + "/o.vcd", frames = dir + "/o.jsonl", bad = dir + "/bad.elf";
  std::ofstream(vcd) << "an earlier trace\n";
  std::ofstream(frames) << "earlier frames\n";
  std::ofstream(bad) << "not an image";
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"--seconds", "0.1", "--vcd", vcd, "--frames", frames, "--image", bad},
           {"--seconds", "0.1", "--vcd", vcd, "--frames", dir + "/no/such/dir/f.jsonl"},
       }) {
    Result r = vboard(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(slurp(vcd), "an earlier trace\n");
    EXPECT_EQ(slurp(frames), "earlier frames\n");
  }
  Result ok = vboard({"--core", "native", "--seconds", "0.5e0", "--vcd", vcd, "--frames", frames});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(slurp(vcd).starts_with("$version"));
  EXPECT_NE(slurp(frames), "earlier frames\n");
  // No temporary file is left beside them.
  std::string listing;
  FILE *ls = popen(with_arg("ls -A", dir).c_str(), "r");
  for (char buf[256]; std::fgets(buf, sizeof buf, ls) != nullptr;) {
    listing += buf;
  }
  pclose(ls);
  EXPECT_EQ(listing.find(".vboard-"), std::string::npos) << listing;
}

// Result files get the mode the umask gives, as any file a program creates: 0640 under umask 027
// (neither the 0600 of a private temporary file nor a fixed 0644).
TEST_F(Cli, ResultFilesTakeTheUmasksMode) {
  const std::string vcd = dir + "/m.vcd", frames = dir + "/m.jsonl";
  std::string run = with_arg(
      with_arg(with_arg("umask 027; exec", VBOARD_PATH) + " --core native --seconds 0.1 --vcd", vcd) +
          " --frames",
      frames);
  ASSERT_EQ(std::system((run + " >/dev/null 2>&1").c_str()), 0);
  for (const std::string &f : {vcd, frames}) {
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0640u) << f;
  }
}

// The live view in a terminal (script gives it one): where the console and the web view listen is
// on the screen from the start, and Ctrl-C, a key there, ends the run as SIGINT would: status 130,
// the trace written.
TEST_F(Cli, LiveViewShowsWhereToConnectAndCtrlCEndsWith130) {
  const std::string vcd = dir + "/live.vcd";
  std::string inner = with_arg(with_arg("", VBOARD_PATH) + " --core native --console pty --web 0 --vcd", vcd);
  std::string cmd = "{ sleep 2; printf '\\003'; sleep 3; } | " +
                    with_arg(with_arg("script -qec", inner), dir + "/typescript") + " >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 130);
  std::string screen = slurp(dir + "/typescript");
  size_t view = screen.find("\x1b[?1049h");
  ASSERT_NE(view, std::string::npos) << "no live view";
  size_t first_frame_end = screen.find("\x1b[J", view);
  ASSERT_NE(first_frame_end, std::string::npos);
  std::string first = screen.substr(view, first_frame_end - view);
  EXPECT_TRUE(std::regex_search(
      first, std::regex("console /dev/pts/[0-9]+   web http://127\\.0\\.0\\.1:[0-9]+/")))
      << first;
  // The trace takes its name only once it is complete.
  Vcd v(slurp(vcd));
  EXPECT_TRUE(v.dump_at_zero);
  EXPECT_TRUE(v.times_increase);
  EXPECT_GT(v.rises("ws"), 1000u) << "two seconds of strip frames";
}

// A console that cannot be written is a failure the status tells, not a success.
TEST_F(Cli, AConsoleThatCannotBeWrittenFailsTheRun) {
  std::string cmd = with_arg("", VBOARD_PATH) + " --core native --seconds 0.2 >/dev/full 2>" + dir + "/err";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 2);
  EXPECT_NE(slurp(dir + "/err").find("writing the console to stdout failed"), std::string::npos)
      << slurp(dir + "/err");
}

// In a terminal (script gives it one) the live view takes the alternate screen; an error found
// before the run must be printed where the user still sees it once vboard has exited.
TEST_F(Cli, InATerminalAMissingImageStaysOnTheScreen) {
  const std::string missing = dir + "/missing.elf";
  std::string inner = with_arg(with_arg("", VBOARD_PATH) + " --image", missing);
  std::string cmd =
      with_arg(with_arg("script -qec", inner), dir + "/typescript") + " </dev/null >/dev/null 2>&1";
  (void)!std::system(cmd.c_str());
  std::string screen = slurp(dir + "/typescript");
  EXPECT_NE(screen.find(missing + ": no firmware image"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("\x1b[?1049h"), std::string::npos) << "the error went to the alternate screen";
}

// The console piped into a reader that has gone (as `| head` leaves it): the run stops with the
// status of SIGPIPE and the trace is still completed, also with the web view on (whose sockets
// never raise SIGPIPE).
TEST_F(Cli, ClosedPipeOnStdoutStillCompletesTheTrace) {
  for (std::string extra : {"", " --web 127.0.0.1:0"}) {
    SCOPED_TRACE(extra);
    const std::string vcd = dir + "/t.vcd", status = dir + "/status";
    std::string run =
        with_arg(with_arg("", VBOARD_PATH) + " --core native --seconds 5" + extra + " --vcd", vcd);
    // The reader exits at once; vboard starts writing well after that.
    std::string cmd = "{ sleep 0.3; timeout 20 " + run + " 2>/dev/null; echo $? >" + with_arg("", status) +
                      "; } </dev/null | true";
    (void)!std::system(cmd.c_str());
    EXPECT_EQ(slurp(status), "141\n");
    std::string text = slurp(vcd);
    Vcd v(text);
    EXPECT_TRUE(v.dump_at_zero) << text.substr(0, 400);
    ASSERT_TRUE(text.ends_with("\n"));
    size_t last = text.rfind('\n', text.size() - 2);
    EXPECT_EQ(text[last + 1], '#') << "the trace does not end with its end time";
  }
}

// A terminal at a fixed rate other than the firmware's reads garbage, and vboard says so once; a
// header pin driven from outside shows in the trace at its time.
TEST_F(Cli, ConsoleAtAnotherRateAndAHeaderPinDrivenFromOutside) {
  Result r = vboard({"--headless", "--seconds", "0.3", "--console-baud", "9600", "--pin", "PC4=1@0.1", "--pin",
                     "PC4=z@0.2", "--vcd", dir + "/run.vcd", "--probe", "pc4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Welcome"), std::string::npos) << r.out;
  EXPECT_FALSE(r.out.empty());
  EXPECT_EQ(r.err, "vboard: console: the terminal is set to 9600 baud, UART0 sends at 115191 baud: expect framing "
                   "errors and garbage\n");
  Vcd vcd(slurp(dir + "/run.vcd"));
  EXPECT_EQ(vcd.rises("pc4"), 1u);
  // The console's default rate follows the firmware's: the greeting, no word on stderr.
  Result follow = vboard({"--headless", "--seconds", "0.3", "--console-uart", "0"});
  EXPECT_EQ(follow.out, greeting::kOnWire);
  EXPECT_EQ(follow.err, "");
}

TEST_F(Cli, HelpNamesEveryOption) {
  Result r = vboard({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char *o :
       {"--seconds", "--headless", "--vcd", "--frames", "--press", "--type", "--part", "--console-uart",
        "--console-baud", "--pin", "q, Ctrl-C"}) {
    EXPECT_NE(r.out.find(o), std::string::npos) << o;
  }
}

} // namespace
