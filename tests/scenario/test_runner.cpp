// The scenario runner as its user sees it: vboard --scenario's report, exit status and JUnit XML for
// files that pass, files that must fail (the report names the step, what was expected and what
// was seen), and files that are bad (file:line:column, status 2, nothing run).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/vboard_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The build passes LEDLIGHT_BIN_DIR as a string literal, so the path is joined at compile time.
// The failing cases use this image instead of the default one when their title contains "fault".
const std::string kFaultImage = LEDLIGHT_BIN_DIR "/test-image-fault.elf";

using vboard_run::Result;
using vboard_run::slurp;

// Gets the quoting from with_arg by adding arg to an empty command; substr(1) then drops the first
// character, the separator in front of the argument. It must follow the same quoting as the runs
// made through vboard_run.
std::string shell_quoted(const std::string &arg) { return vboard_run::with_arg("", arg).substr(1); }

// The line of `text` that contains `what` (empty if none).
std::string line_with(const std::string &text, const std::string &what) {
  // The first match decides. For "a\nbcd\n" and "c" the match is at 3, the newline before it at 1,
  // so start is 2 and the three characters "bcd" come back, without their newline.
  size_t at = text.find(what);
  if (at == std::string::npos) {
    return "";
  }
  size_t start = text.rfind('\n', at);
  // With no newline before the match, the line begins at the start of the text.
  start = start == std::string::npos ? 0 : start + 1;
  // On a last line without a newline, find gives npos; the count is then far too large and substr
  // cuts it at the end of the text.
  return text.substr(start, text.find('\n', at) - start);
}

// The base fixture supplies dir, where the tests keep their scenario files, and vboard(), which
// takes the finished argument list.
struct Runner : vboard_run::Fixture {
  // Writes a scenario file and returns its path.
  std::string file(const std::string &name, const std::string &yaml) {
    // Paths are built from dir the same way everywhere, because the report repeats the path as
    // given and the tests compare it literally.
    std::string path = dir + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // vboard reads it. A second call with the same name replaces the content, which the loops
    // below rely on.
    std::ofstream(path, std::ios::binary) << yaml;
    return path;
  }

  // vboard with the options in `args` first, then --scenario and the files among them.
  Result run(const std::vector<std::string> &args) {
    // Sorts the arguments into two lists, each keeping its order: {"--core", "native", f} becomes
    // --core native --scenario f. Tests can therefore mix files and options freely.
    std::vector<std::string> options, files;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string &a = args[i];
      // An option with a value has to be listed here. Otherwise its value, having no leading dash,
      // would be taken for a scenario file and moved behind --scenario.
      bool takes_value = a == "--core" || a == "--image" || a == "--junit";
      if (a.starts_with("-")) {
        options.push_back(a);
        // A valued option at the very end is passed on without a value, so that a test can give
        // vboard an incomplete command line. Otherwise ++i takes the value along and keeps the
        // loop from seeing it again.
        if (takes_value && i + 1 < args.size()) {
          options.push_back(args[++i]);
        }
      } else {
        files.push_back(a);
      }
    }
    // Added even when there are no files, which is how {"--core", "native"} tests a --scenario
    // with nothing after it.
    options.push_back("--scenario");
    options.insert(options.end(), files.begin(), files.end());
    return vboard(options);
  }
};

// ---- Files that pass.

TEST_F(Runner, PassingFileReportsEveryStepWithItsVirtualTime) {
  std::string f = file("pass.yaml", R"(name: Buttons and time
cores: native
steps:
  - delay: 250ms
  - delay: 1.5s
  - hold: left
  - expect-pin: {line: button_left, level: low, within: 1ms}
  - release: left
  - expect-pin: {line: pf4, level: high, within: 1ms}
  - hold: {button: right, for: 200ms}
  - expect-pin: {line: button_right, level: high}
  - type: 'ok\r'
  - wait-console: {text: 'ok\r\n\r', within: 10ms}
  - analog: PE3=1.65V
  - drive-pin: {pin: pc4, level: high}
  - expect-pin: {line: pc4, level: high}
  - drive-pin: {pin: PC4, level: z}
  - expect-pin: {line: pc4, level: low}
)");
  Result r = run({"--core", "native", f});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(f + " on native: Buttons and time\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("     0.250 s  pass  delay 250ms  (line 4)\n"), std::string::npos) << r.out;
  // Times are running totals, printed when the step has ended: 0.250 s + 1.5 s = 1.750 s. The 200
  // ms hold then gives 1.950 s, as the short pin waits between them end at once.
  EXPECT_NE(r.out.find("     1.750 s  pass  delay 1.5s  (line 5)\n"), std::string::npos) << r.out;
  // A hold with a duration lets that time pass before the next step.
  EXPECT_NE(r.out.find("     1.950 s  pass  hold {button: right, for: 200ms}  (line 10)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("pass  analog PE3=1.65V  (line 14)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  passed: 15 steps, 15 passed, 0 failed, 0 skipped; "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("scenarios: 1 passed, 0 failed\n")) << r.out;
}

// With the native core every file starts from the image as loaded: the brightness the first file
// leaves at 60 % is 50 % again in the second, whose first ball frame is the power-on one.
TEST_F(Runner, EachNativeFileStartsFromAFreshImage) {
  // Pressing the right button changes the state that could leak into the next file. LED 8 may
  // reach the colour in a later frame than the next one, so frame: any lets the wait go on for its
  // 100 ms.
  std::string brighter = file("a.yaml", R"(steps:
  - delay: 1s
  - press: right
  - expect-strip: {led: 8, color: 00ff00, frame: any, within: 100ms}
)");
  // The dark frame has to be matched first; the second step then looks at the frame after it. LED
  // 0 and LED 1 carry the colours of the default brightness, so a brightness left over from the
  // other file would make this step fail.
  std::string first = file("b.yaml", R"(steps:
  - expect-strip: {strip: '000000', within: 5ms}
  - expect-strip: {leds: {0: 1c3030, 1: '305050'}, within: 15ms}
)");
  // The order matters: with the files swapped, the test would pass even if state were carried
  // over.
  Result r = run({"--core", "native", brighter, first});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with("scenarios: 2 passed, 0 failed\n")) << r.out;
}

// Without --core each file runs on the cores it names, and is reported as skipped on the others.
TEST_F(Runner, FileRunsOnTheCoresItNames) {
  // A file without a cores key runs on both cores. Two files on two cores make four entries: three
  // runs and one skip.
  std::string both = file("both.yaml", "steps:\n  - delay: 1ms\n");
  std::string emulated = file("emulated_only.yaml", "cores: [emulated]\nsteps:\n  - delay: 1ms\n");
  Result r = run({both, emulated});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const std::string &run : {both + " on native", both + " on emulated", emulated + " on emulated"}) {
    EXPECT_NE(r.out.find(run + ": "), std::string::npos) << run << "\n" << r.out;
  }
  // The scenario has no name key, so the report falls back on the file name without its extension.
  EXPECT_NE(r.out.find(emulated + " on native: emulated_only\n  skipped: runs on emulated only\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("scenarios: 3 passed, 0 failed, 1 skipped\n")) << r.out;

  // A run in which everything is skipped still counts as a success and exits with 0.
  r = run({"--core", "native", emulated});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with("scenarios: 0 passed, 0 failed, 1 skipped\n")) << r.out;
}

// ---- Files that must fail: status 1, the failing step named with what was expected and seen,
// the steps after it skipped.

struct Failing {
  // More than a label: the loop searches this title for "fault" to choose the firmware image. A
  // title containing that word for any other reason would run on the wrong image.
  const char *what;
  const char *core;
  // Line numbers in fail_line count from the first line of this text, so a leading time-limit or
  // part line moves the steps down by one.
  std::string yaml;
  std::string fail_line; // the report's line for the failing step, from its time on
  // Each entry may stand anywhere in the output; their order is not checked.
  std::vector<std::string> says;
};

// The failure time shows when a step gave up. A strip step without frame: any is decided by the
// next frame, so it fails at 0.012 s, when the frame latched at 11.993 ms, and not after its
// default 1 s. With frame: any it waits out the window and fails at 0.200 s.
TEST_F(Runner, FailingStepIsNamedWithWhatWasExpectedAndSeen) {
  // Some numbers here are derived. A delay of 300 ms followed by 1 s stops at the 500 ms limit,
  // not at 1.300 s. A red duty of 0.3000 gives 0.3 x 255 = 76.5, rounded to 77, which is 4d. In
  // the regex case the first wait has already consumed "Welcome", so the second, looking only at
  // later output, does not find it.
  const std::vector<Failing> cases = {
      {"a wrong colour on the strip",
       "native",
       "steps:\n  - expect-strip: {strip: '000000', within: 5ms}\n  - expect-strip: {led: 1, color: ff0000}\n"
       "  - delay: 1s\n",
       "0.012 s  FAIL  expect-strip {led: 1, color: ff0000}  (line 3)",
       {"expected: the next frame within 1.000 s",
        "expected ------ ff0000 ------ ------ ------ ------ ------ ------ ------ ------ ------ ------ ------ "
        "------ "
        "------\n",
        "seen     1c3030 305050 000000 000000 000000 000000 000000 000000 000000 000000 000000 000000 000000 "
        "000000 "
        "000000\n",
        "(latched at 11.993 ms)", "skip  delay 1s  (line 4)", "  FAILED: 3 steps, 1 passed, 1 failed, 1 skipped; "}},
      {"a wrong colour in any frame",
       "emulated",
       "steps:\n  - expect-strip: {led: 14, color: ffffff, frame: any, within: 200ms, tolerance: 16}\n",
       "0.200 s  FAIL  expect-strip",
       {"expected: a frame within 200.000 ms (+-16 per channel)", "the last of 5 frames"}},
      {"console text that never comes",
       "native",
       "steps:\n  - wait-console: {text: 'help\\r\\n', within: 50ms}\n  - expect-no-fault:\n",
       "0.050 s  FAIL  wait-console",
       {"expected: \"help\\r\\n\" within 50.000 ms",
        "seen:     \"Welcome to the LM4F120 decorative LED lamp!\\r\\nType 'help'",
        "skip  expect-no-fault  (line 3)"}},
      {"console output that matches no regex",
       "emulated",
       "steps:\n  - wait-console: 'lamp!'\n  - wait-console: {regex: 'Bye|Welcome', within: 20ms}\n",
       "0.026 s  FAIL  wait-console {regex: Bye|Welcome, within: 20ms}  (line 3)",
       {"expected: output matching /Bye|Welcome/ within 20.000 ms", "(since the last match)"}},
      {"a delay past the time limit",
       "native",
       "time-limit: 500ms\nsteps:\n  - delay: 300ms\n  - delay: 1s\n",
       "0.500 s  FAIL  delay 1s  (line 4)",
       {"the scenario's time limit of 500.000 ms ran out"}},
      {"a wait cut short by the time limit",
       "native",
       "time-limit: 100ms\nsteps:\n  - wait-console: {text: never, within: 1s}\n",
       "0.100 s  FAIL  wait-console",
       {"expected: \"never\" within 1.000 s", "the scenario's time limit of 100.000 ms ran out"}},
      {"the board LED's colour",
       "emulated",
       "steps:\n  - expect-board-led: {color: 00ff00, within: 100ms}\n",
       "0.100 s  FAIL  expect-board-led",
       {"expected: 00ff00 within 100.000 ms",
        "seen:     4d0000 (PWM duties red 0.3000, green 0.0000, blue 0.0000)"}},
      {"a line's level",
       "native",
       "steps:\n  - delay: 100ms\n  - expect-pin: {line: button_left, level: low, within: 20ms}\n",
       "0.120 s  FAIL  expect-pin",
       {"expected: button_left (pf4) low within 20.000 ms", "seen:     high"}},
      {"a pin the board drives",
       "native",
       "steps:\n  - drive-pin: {pin: pf4, level: low}\n",
       "0.000 s  FAIL  drive-pin",
       {"PF4 is driven by the board"}},
      {"strip timing of another part",
       "native",
       "part: ws2812b\nsteps:\n  - delay: 20ms\n  - expect-no-violations:\n",
       "0.020 s  FAIL  expect-no-violations  (line 4)",
       {"expected: every strip pulse within the ws2812b timing", "the first at ",
        "T1H 600 ns outside 650 ns..950 ns"}},
      {"a firmware image that faults",
       "emulated",
       "steps:\n  - delay: 5ms\n  - expect-no-fault:\n",
       "0.005 s  FAIL  expect-no-fault  (line 3)",
       {"expected: no fault", "seen:     bus fault: read from 0x400FF000"}},
      {"no frame from a firmware that faulted",
       "emulated",
       "steps:\n  - expect-strip: {strip: '000000', within: 20ms}\n",
       "0.020 s  FAIL  expect-strip",
       {"seen:     no frame latched", "the firmware faulted: bus fault: read from 0x400FF000"}},
  };
  for (const Failing &c : cases) {
    // The expectations below don't stop the loop, so a failure message needs the title to tell
    // which case it belongs to.
    SCOPED_TRACE(c.what);
    std::string f = file("fail.yaml", c.yaml);
    std::vector<std::string> args = {"--core", c.core, f};
    if (std::string(c.what).find("fault") != std::string::npos) {
      // The list is built anew so that --image comes with the other options; run() keeps its path
      // from being taken for a scenario file.
      args = {"--core", c.core, "--image", kFaultImage, f};
    }
    Result r = run(args);
    // Status 1 means that the scenario ran and failed; a file that could not be used would give 2.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.fail_line), std::string::npos) << r.out;
    for (const auto &s : c.says) {
      EXPECT_NE(r.out.find(s), std::string::npos) << "wants: " << s << "\n" << r.out;
    }
    EXPECT_TRUE(r.out.ends_with("scenarios: 0 passed, 1 failed\n")) << r.out;
  }
}

// The marks under a failed frame stand under the LEDs that differ, and only those.
TEST_F(Runner, MarksStandUnderTheLedsThatDiffer) {
  // LED 1 is asked for with the colour it really has, so it must stay unmarked. LEDs 2 and 14 are
  // dark in that frame and differ from what is asked, LED 14 by a single step of blue.
  std::string f = file("marks.yaml", "steps:\n  - expect-strip: {strip: '000000', within: 5ms}\n"
                                     "  - expect-strip: {leds: {1: '305050', 2: ff0000, 14: '000001'}}\n");
  Result r = run({"--core", "native", f});
  // The text below is cut out of the failure report, so there is no point in going on without one.
  ASSERT_EQ(r.status, 1) << r.out;
  // The dashes of LED 0, for which no colour is asked, set this row apart from the "expected: ..."
  // sentence.
  std::string expected = line_with(r.out, "expected ------");
  // The marks are the line right after the "seen" row. If that row is absent, npos + 1 wraps to 0
  // and the first line of the report is compared instead, which fails the test without an
  // exception.
  size_t marks_at = r.out.find('\n', r.out.find("seen     1c3030")) + 1;
  std::string marks = r.out.substr(marks_at, r.out.find('\n', marks_at) - marks_at);
  // The wanted marks are built in the columns of the "expected" row. A colour and its space take
  // seven columns, so LED 2 is marked 14 columns to the right of LED 0, and LED 14 is marked 98
  // columns to the right.
  std::string want(expected.size(), ' ');
  for (const char *led : {"ff0000", "000001"}) {
    // Six characters replace six, so the columns stay aligned. Both colours must occur just once
    // in the row, and a colour not found would make replace throw.
    want.replace(expected.find(led), 6, "^^^^^^");
  }
  // The report has no trailing blanks after the last mark. The loop ends at a '^' at the latest,
  // so want never becomes empty.
  while (want.back() == ' ') {
    want.pop_back();
  }
  EXPECT_EQ(marks, want) << r.out;
}

// In a terminal, a failure's frames also come as blocks in 24-bit colour; in a pipe they do not.
TEST_F(Runner, FramesAsColouredBlocksOnlyInATerminal) {
  std::string f = file("blocks.yaml", "steps:\n  - expect-strip: {strip: '000000', within: 5ms}\n"
                                      "  - expect-strip: {led: 1, color: ff0000}\n");
  Result piped = run({"--core", "native", f});
  // ESC [ begins the terminal's colour sequences; run() captures the output without a terminal, so
  // none may appear.
  EXPECT_EQ(piped.out.find("\x1b["), std::string::npos) << piped.out;

  // Quoted here for the shell that script starts; the whole command is quoted once more below for
  // the shell that starts script. Dropping either layer would break paths with special characters.
  std::string inner = shell_quoted(VBOARD_PATH) + " --core native --scenario " + shell_quoted(f);
  // script runs the command on a pseudo-terminal and records its screen in the typescript file,
  // which is why its own output can be thrown away. The scenario is meant to fail, so the exit
  // status is ignored and the recording alone is judged.
  std::string cmd = "script -qec " + shell_quoted(inner) + " " + shell_quoted(dir + "/typescript") +
                    " </dev/null >/dev/null 2>&1";
  (void)!std::system(cmd.c_str());
  std::string screen = slurp(dir + "/typescript");
  // 48;2;R;G;B sets a 24-bit background, here under two spaces: ff0000 is 255;0;0.
  EXPECT_NE(screen.find("\x1b[48;2;255;0;0m  \x1b[0m"), std::string::npos) << "the expected LED 1";
  // The colour seen, 305050, is 48;80;80 in decimal.
  EXPECT_NE(screen.find("\x1b[48;2;48;80;80m  \x1b[0m"), std::string::npos) << "the LED 1 seen";
}

// ---- Bad files: file:line:column and what is wrong, status 2, and nothing runs.

struct Bad {
  // The whole text of the file; places count from its first character as 1:1.
  std::string yaml;
  // Points at the offending key or value: in "  - press: middle" the value starts in column 12.
  // When a value is absent the key is named instead, as 2:5 for "  - hold:". An error inside a
  // quoted text has the place of its opening quote.
  std::string place; // line:column
  std::string says;
};

TEST_F(Runner, BadFileIsReportedWithItsPlaceAndNothingRuns) {
  // Covers YAML syntax, unknown names, bad values, wrong combinations of keys and size limits. The
  // texts for the limits go beyond them, such as 1100 characters where a regex may have 1024.
  const std::vector<Bad> cases = {
      {"steps:\n  - delay: [1s\n", "3:1", "end of sequence flow not found"},
      {"steps:\n  - blink: 1s\n", "2:5", "unknown step 'blink'"},
      {"steps:\n  - restore: later\n  - snapshot: later\n", "2:14",
       "no snapshot 'later' taken in a step before"},
      {"steps:\n  - snapshot:\n", "2:5", "'snapshot' needs a name"},
      {"steps:\n  - press: {button: left, fr: 1s}\n", "2:27",
       "unknown key 'fr' in 'press' (keys: button, for)"},
      {"steps:\n  - release: {button: left, for: 1s}\n", "2:29", "unknown key 'for'"},
      {"steps:\n  - press: middle\n", "2:12", "unknown button 'middle' (left, right)"},
      {"steps:\n  - hold:\n", "2:5", "'hold' needs a button"},
      {"steps:\n  - expect-board-led: 12345g\n", "2:23", "bad colour '12345g'"},
      {"steps:\n  - expect-strip: {strip: ['000000', '000000']}\n", "2:27",
       "strip lists all 15 LEDs' colours (2 given)"},
      {"steps:\n  - expect-strip: {led: 15, color: '000000'}\n", "2:25", "bad LED '15'"},
      {"steps:\n  - expect-strip: {leds: {3-1: '000000'}}\n", "2:27", "bad LED range '3-1'"},
      {"steps:\n  - expect-strip: {led: 1, color: '000000', frame: last}\n", "2:52", "bad frame 'last'"},
      {"steps:\n  - expect-strip: {led: 1, leds: {2: '000000'}}\n", "2:19",
       "one of: led with color, leds, strip"},
      {"steps:\n  - delay: 10 parsecs\n", "2:12", "bad duration '10 parsecs'"},
      {"steps:\n  - delay: 5\n", "2:12", "bad duration '5'"},
      {"steps:\n  - delay: -1s\n", "2:12", "bad duration '-1s'"},
      {"steps:\n  - wait-console: {text: a, within: 0.5ps}\n", "2:37", "bad duration '0.5ps'"},
      {"steps:\n  - wait-console: {text: a, regex: b}\n", "2:19", "a text or a regex, one of them"},
      {"steps:\n  - wait-console: {regex: 'a(b'}\n", "2:27", "bad regex 'a(b'"},
      {"steps:\n  - wait-console: {regex: 'x{1,123456}'}\n", "2:27", "invalid repetition size"},
      {"steps:\n  - wait-console: {regex: '(a)\\1'}\n", "2:27", "bad regex '(a)\\1'"},
      {"steps:\n  - type: 'a\\q'\n", "2:11", "unknown escape \\q"},
      {"steps:\n  - type: 'a\\x4'\n", "2:11", "\\x needs two hexadecimal digits"},
      {"steps:\n  - expect-pin: {line: pz9, level: low}\n", "2:24", "unknown line 'pz9'"},
      {"steps:\n  - analog: PF4=1\n", "2:13", "'analog': 'PF4' has no analog function"},
      {"steps:\n  - analog: TEMP=200\n", "2:13", "TEMP takes -40 to 125 degrees"},
      {"steps:\n  - analog:\n", "2:5", "'analog' needs INPUT=VOLTS"},
      {"steps:\n  - expect-pin: {line: pb4, level: up}\n", "2:36", "bad level 'up' (high, low, 1, 0)"},
      {"steps:\n  - reset: now\n", "2:12", "'reset' takes no value"},
      {"steps:\n  - drive-pin: {pin: pg1, level: high}\n", "2:22", "bad pin 'pg1' (pa0 ... pf7)"},
      {"steps:\n  - drive-pin: {pin: pc4, level: up}\n", "2:34", "bad level 'up' (high, low, 1, 0, z)"},
      {"nmae: x\nsteps:\n  - delay: 1s\n", "1:1", "unknown key 'nmae' in a scenario"},
      {"cores: [native, qemu]\nsteps:\n  - delay: 1s\n", "1:17", "unknown core 'qemu' (native, emulated)"},
      {"part: ws2813\nsteps:\n  - delay: 1s\n", "1:7", "unknown LED part 'ws2813'"},
      {"time-limit: soon\nsteps:\n  - delay: 1s\n", "1:13", "bad duration 'soon'"},
      {"name: x\n", "1:1", "no steps"},
      {"steps: []\n", "1:8", "one or more steps"},
      {"", "1:1", "empty file"},
      {"steps:\n  - delay: 1s\n---\nsteps:\n  - delay: 2s\n", "3:1", "a second YAML document"},
      {"steps:\n  - type: " + std::string(40, '[') + "\n", "1:1", "nested deeper than 32 levels"},
      {"steps:\n" +
           [] {
             // Builds 10001 steps, one more than allowed. The place is 2:3, the dash of the first
             // step, because the list as a whole is at fault and not its last entry.
             std::string s;
             for (int i = 0; i < 10001; ++i) {
               s += "  - delay: 1ms\n";
             }
             return s;
           }(),
       "2:3", "10001 steps: a file holds at most 10000"},
      {"steps:\n  - type: '" + std::string(70000, 'x') + "'\n", "2:11",
       "a text of 70000 characters: at most 65536"},
      {"steps:\n  - wait-console: {regex: '" + std::string(1100, 'x') + "'}\n", "2:27", "longer than 1024"},
  };
  for (const Bad &c : cases) {
    SCOPED_TRACE(c.yaml);
    // The good file comes first on the command line, so a runner that ran each file as soon as it
    // was read would print a passed step before it met the bad one.
    std::string good = file("good.yaml", "steps:\n  - delay: 1ms\n");
    std::string bad = file("bad.yaml", c.yaml);
    Result r = run({"--core", "native", good, bad});
    EXPECT_EQ(r.status, 2) << r.out;
    // The complaint has to be the very first output, ahead of any report.
    EXPECT_TRUE(r.out.starts_with(bad + ":" + c.place + ": ")) << r.out;
    // The reason must be on the same line as the place, not just somewhere in the output.
    EXPECT_NE(line_with(r.out, bad + ":").find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("  pass  "), std::string::npos) << "nothing runs while a file is bad\n" << r.out;
  }
}

TEST_F(Runner, MissingFileAndBadArgumentsAreStatus2) {
  // With no text to point into, the message has the path but no line and column.
  Result missing = run({"--core", "native", dir + "/none.yaml"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(missing.out.starts_with(dir + "/none.yaml: cannot read the file")) << missing.out;

  std::string f = file("ok.yaml", "steps:\n  - delay: 1ms\n");
  // An unknown core, an unknown option, no scenario file, and --junit without a value of its own.
  // These are errors of the command line, so the message is expected on stderr, unlike those about
  // files.
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"--core", "qemu", f}, {"--frobnicate", f}, {"--core", "native"}, {"--junit"}}) {
    Result r = run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_TRUE(r.err.starts_with("vboard: ")) << r.err;
  }
  // The arguments are well formed here and the image is what fails to open, so the message names
  // its path on stdout.
  Result no_image = run({"--core", "emulated", "--image", dir + "/none.elf", f});
  EXPECT_EQ(no_image.status, 2);
  EXPECT_NE(no_image.out.find(dir + "/none.elf: cannot open"), std::string::npos) << no_image.out;
}

// ---- JUnit XML.

TEST_F(Runner, JunitHasASuitePerFileAndACasePerStep) {
  // Two files with two steps each give the four tests counted in the XML: two pass, one fails, and
  // the step after the failure is skipped.
  std::string pass = file("pass.yaml", "name: Quiet\nsteps:\n  - delay: 1ms\n  - expect-no-fault:\n");
  std::string fail =
      file("fail.yaml", "name: Loud <&>\nsteps:\n  - wait-console: {text: 'nope', within: 20ms}\n"
                        "  - delay: 1ms\n");
  std::string xml = dir + "/junit.xml";
  Result r = run({"--core", "native", "--junit", xml, pass, fail});
  EXPECT_EQ(r.status, 1) << r.out;
  std::string j = slurp(xml);
  EXPECT_TRUE(
      j.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"scenarios\" tests=\"4\" "
                    "failures=\"1\" errors=\"0\" skipped=\"1\""))
      << j;
  EXPECT_NE(j.find("<testsuite name=\"Quiet (native)\" file=\"" + pass +
                   "\" tests=\"2\" failures=\"0\" errors=\"0\" skipped=\"0\""),
            std::string::npos)
      << j;
  // The name holds <, & and >, which must be escaped for the XML to stay well formed.
  EXPECT_NE(j.find("<testsuite name=\"Loud &lt;&amp;&gt; (native)\""), std::string::npos) << j;
  // The class name is made of the file name without its extension and the core; it does not use
  // the scenario's name, "Loud <&>".
  EXPECT_NE(
      j.find("<testcase name=\"line 3: wait-console {text: nope, within: 20ms}\" classname=\"scenarios.fail."
             "native\" file=\"" +
             fail + "\" line=\"3\""),
      std::string::npos)
      << j;
  EXPECT_NE(j.find("<failure message=\"expected: &quot;nope&quot; within 20.000 ms\" type=\"expectation\">"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("<skipped message=\"an earlier step failed\"/>"), std::string::npos) << j;

  // A bad file is an error of its suite.
  std::string bad = file("bad.yaml", "steps:\n  - blink: 1s\n");
  // Writes to the same XML path again, so the results of the run before must be replaced. The XML
  // is written even though the status is 2 and no step ran.
  r = run({"--core", "native", "--junit", xml, bad});
  EXPECT_EQ(r.status, 2);
  j = slurp(xml);
  EXPECT_NE(j.find("errors=\"1\""), std::string::npos) << j;
  EXPECT_NE(j.find("<error message=\"" + bad + ":2:5: unknown step"), std::string::npos) << j;
}

// What cannot be a scenario file or a JUnit file is refused before anything runs, each with status
// 2 and a line that says why.
TEST_F(Runner, FilesThatCannotBeReadOrWrittenAreRefusedBeforeTheRun) {
  std::string ok = file("ok.yaml", "steps:\n  - delay: 1ms\n");
  // The '#' characters form a YAML comment, so size is the sole reason to refuse the file: 22
  // bytes of steps plus 1048576 make the 1048598 reported.
  std::string big = file("big.yaml", "steps:\n  - delay: 1ms\n" + std::string(1 << 20, '#'));
  // Nothing ever writes to this FIFO, so an ordinary open for reading would block. The kind of
  // file has to be checked before that.
  std::string fifo = dir + "/fifo.yaml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string says; // on stdout, or on stderr for an option
  };
  // /dev/zero has no end, so it must not be read to find its size. The repeated file is spelled
  // with "/./" to show that the same file is recognised under different paths.
  const std::vector<Case> cases{
      {"a directory", {dir}, dir + ": a directory, not a scenario file"},
      {"a device", {"/dev/zero"}, "/dev/zero: not a regular file"},
      {"a FIFO", {fifo}, fifo + ": not a regular file"},
      {"a file over 1 MiB", {big}, big + ": a file of 1048598 bytes: at most 1048576"},
      {"a file given twice", {ok, dir + "/./ok.yaml"}, dir + "/./ok.yaml: given twice (first as " + ok + ")"},
      {"--junit naming a scenario file", {"--junit", ok, ok}, "--junit " + ok + ": names the scenario file"},
      {"--junit in no folder", {"--junit", dir + "/no/such/j.xml", ok}, "no folder " + dir + "/no/such"},
      {"--junit naming a directory", {"--junit", dir, ok}, "--junit " + dir + ": is a directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"--core", "native"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = run(args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    // Messages about scenario files go to stdout and those about options to stderr, so both are
    // searched.
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("  pass  "), std::string::npos) << "nothing runs\n" << r.out;
  }
  // Had --junit opened its target before comparing it with the scenario files, this file would now
  // be truncated or overwritten.
  EXPECT_EQ(slurp(ok), "steps:\n  - delay: 1ms\n") << "the scenario file is as it was";
}

// Regexes that make a backtracking engine run for minutes or overflow its stack: each wait ends
// within its virtual time-out.
TEST_F(Runner, RegexesThatBacktrackBadlyStillEndInTime) {
  // Every pattern needs a Q that never comes, so a backtracking engine would try each way to split
  // the letters. For (a|aa)* four letters can be split in 5 ways, 127 letters in more than 10^26.
  std::string text = std::string(127, 'a');
  for (const char *re : {"(a|aa)*Q", "(.*)*Q", "(a*)*Q", "(a+a+)+Q"}) {
    SCOPED_TRACE(re);
    std::string f = file("re.yaml", "steps:\n  - delay: 50ms\n  - type: '" + text +
                                        "'\n  - wait-console: {regex: '" + re + "', within: 20ms}\n");
    Result r = run({"--core", "native", f});
    // A failed wait is the right outcome: the run must come back with the ordinary time-out
    // report, not with a crash or an error about the regex.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("expected: output matching /" + std::string(re) + "/ within 20.000 ms"),
              std::string::npos)
        << r.out;
  }
}

} // namespace
