// The debug port with the real debugger: gdb-multiarch in batch mode on firmware.elf against
// vboard --gdb, as a user would drive it. What gdb prints is checked against what the board shows
// (the frames the strip latched, the console), and a run with halts against the run without.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/vboard_process.h"
#include "support/vboard_run.h"

namespace {

using namespace std::chrono_literals;
using vboard_run::slurp;
using vboard_run::with_arg;

const std::string kFirmware = LEDLIGHT_BIN_DIR "/firmware.elf";

struct Gdb : vboard_run::Fixture {
  std::unique_ptr<vboard_process::Process> vb;
  std::string where;

  // vboard with its debug port, halted at the reset vector until gdb lets it go.
  void Start(std::vector<std::string> args) {
    vb = std::make_unique<vboard_process::Process>(dir);
    args.insert(args.begin(), {"--headless", "--gdb", "127.0.0.1:0", "--gdb-wait"});
    where = vb->start(args, "gdb server on ");
    ASSERT_FALSE(where.empty()) << vb->err();
  }
  // gdb-multiarch in batch mode on `elf`, attached to vboard, carrying out `commands`; returns
  // what it printed (stdout and stderr).
  std::string Run(const std::vector<std::string> &commands, const std::string &elf = kFirmware) {
    std::string cmd = with_arg("timeout 120 gdb-multiarch -batch -nx", elf);
    cmd = with_arg(cmd + " -ex", "target remote " + where);
    for (const auto &c : commands) {
      cmd = with_arg(cmd + " -ex", c);
    }
    cmd = with_arg(cmd + " </dev/null >", dir + "/gdb.out") + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << slurp(dir + "/gdb.out");
    return slurp(dir + "/gdb.out");
  }
  // The plain run of the same options, without the debug port.
  vboard_run::Result Plain(const std::vector<std::string> &args) { return vboard(args); }
};

bool Has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// The LEDs as the serial image encodes them (green, red, blue; two bits per byte, 1000 for a 0
// bit and 1100 for a 1 bit), as "rrggbb" each.
std::vector<std::string> DecodeImage(const std::string &printed) {
  std::vector<int> bytes;
  std::regex hex("0x([0-9a-f]+)");
  for (auto it = std::sregex_iterator(printed.begin(), printed.end(), hex); it != std::sregex_iterator();
       ++it) {
    bytes.push_back(std::stoi((*it)[1], nullptr, 16));
  }
  std::vector<std::string> leds;
  for (size_t led = 0; led + 1 <= bytes.size() / 12 && led < 15; ++led) {
    int grb[3] = {};
    for (int ch = 0; ch < 3; ++ch) {
      for (int k = 0; k < 4; ++k) {
        int b = bytes[led * 12 + ch * 4 + k];
        grb[ch] = (grb[ch] << 2) | ((b & 0x40) ? 2 : 0) | ((b & 0x04) ? 1 : 0);
      }
    }
    char rgb[8];
    std::snprintf(rgb, sizeof rgb, "%02x%02x%02x", grb[1], grb[0], grb[2]);
    leds.push_back(rgb);
  }
  return leds;
}

// The LEDs of the last frame in a frames file latched at or before `seconds`.
std::vector<std::string> FrameAt(const std::string &frames, double seconds) {
  std::istringstream in(frames);
  std::string line, last;
  std::regex time("\"time_ns\":([0-9]+)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, time) && std::stod(m[1]) <= seconds * 1e9) {
      last = line;
    }
  }
  std::vector<std::string> leds;
  std::regex led("\"([0-9a-f]{6})\"");
  for (auto it = std::sregex_iterator(last.begin(), last.end(), led); it != std::sregex_iterator(); ++it) {
    leds.push_back((*it)[1]);
  }
  return leds;
}

TEST_F(Gdb, BreaksOnTheStripUpdateReadsTheImageStepsAndFinishes) {
  const std::string frames = dir + "/frames.jsonl";
  Start({"--seconds", "1", "--frames", frames});
  std::string out = Run({"break WS2812update", "continue", "continue", "continue",
                         "set print repeats unlimited", "set print elements unlimited", "p/x ws2812dmaBuffer",
                         "p ledBusy", "monitor time", "step", "finish", "p ledBusy", "delete", "continue"});
  EXPECT_TRUE(Has(out, "Breakpoint 1, WS2812update () at")) << out;
  // At the update's entry the image is still the one the strip latched last: gdb reads it from
  // SRAM as the uDMA controller sent it.
  std::smatch image, time;
  ASSERT_TRUE(std::regex_search(out, image, std::regex("\\$1 = \\{([^}]*)\\}"))) << out;
  ASSERT_TRUE(std::regex_search(out, time, std::regex("virtual time ([0-9.]+) s"))) << out;
  EXPECT_TRUE(Has(out, "$2 = 0 '\\000'")) << "the strip is free at the update: " << out;
  EXPECT_TRUE(Has(out, "Value returned is $3 = 0")) << "the update started a transmission: " << out;
  EXPECT_TRUE(Has(out, "$4 = 1 '\\001'")) << "which keeps the strip busy: " << out;
  EXPECT_TRUE(Has(out, "[Inferior 1 (Remote target) exited normally]")) << out;
  EXPECT_EQ(vb->wait(), 0);
  auto shown = FrameAt(slurp(frames), std::stod(time[1]));
  ASSERT_EQ(shown.size(), 15u);
  EXPECT_EQ(DecodeImage(image[1]), shown);
  EXPECT_NE(shown[0], "000000") << "the ball is on the first LED by the third frame";
}

TEST_F(Gdb, AWatchpointOnTheBrightnessFiresInTheTickHandlerOnAButtonPress) {
  Start({"--seconds", "1", "--press", "right@0.3"});
  std::string out = Run({"break main", "continue", "watch masterBrightness", "continue", "bt", "kill"});
  EXPECT_TRUE(Has(out, "Hardware watchpoint 2: masterBrightness")) << out;
  EXPECT_TRUE(Has(out, "Old value = 50")) << out;
  EXPECT_TRUE(Has(out, "New value = 60")) << out;
  // The write is the tick handler's: the backtrace goes through the exception frame into the
  // interrupted foreground.
  std::regex through("#[0-9]+ .*AppButtonHandler[^\\n]*\\n(.*\\n)*#[0-9]+ "
                     ".*SysTickIntHandler[^\\n]*\\n#[0-9]+ +<signal handler "
                     "called>\\n(.*\\n)*#[0-9]+ .*main \\(\\)");
  EXPECT_TRUE(std::regex_search(out, through)) << out;
  EXPECT_EQ(vb->wait(), 0);
}

TEST_F(Gdb, ShowsAndWritesRegistersAndMemoryAfterTheColourWheelRan) {
  Start({"--seconds", "1"});
  std::string out = Run({"break RGBColorSet", "continue", "continue", "info all-registers", "set $s3 = 1.5",
                         "p $s3", "p/x $d1", "p $pc == RGBColorSet", "set var masterBrightness = 77",
                         "p masterBrightness", "x/4xw 0x4000C000", "kill"});
  for (const char *reg : {"r0", "r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask", "basepri",
                          "faultmask", "control", "fpscr", "d0", "d15", "s0", "s31"}) {
    EXPECT_TRUE(std::regex_search(out, std::regex(std::string("\\n") + reg + " +0x|\\n" + reg + " +[-0-9]")))
        << reg << "\n"
        << out;
  }
  // The wheel's sines left values in the floating-point registers.
  std::regex nonzero("\\ns[0-9]+ +[^\\n]*\\(raw 0x0*[1-9a-f][0-9a-f]*\\)");
  EXPECT_TRUE(std::regex_search(out, nonzero)) << out;
  // S3 is the upper half of D1, written through the debug port.
  EXPECT_TRUE(Has(out, "= 1.5")) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("= 0x3fc00000[0-9a-f]{8}"))) << out;
  EXPECT_TRUE(Has(out, "= true")) << out;
  EXPECT_TRUE(Has(out, "= 77")) << "a variable written through the port: " << out;
  // The peripheral space is memory to gdb: the UART's first registers.
  EXPECT_TRUE(std::regex_search(out, std::regex("0x4000c000:(\\s+0x[0-9a-f]{8}){4}"))) << out;
  EXPECT_EQ(vb->wait(), 0);
}

TEST_F(Gdb, LoadRewritesTheFlashAndMonitorResetBootsTheNewImage) {
  // The same firmware with another greeting, of the same length.
  std::string elf = slurp(kFirmware);
  const std::string greeting = "Welcome to the LM4F120 decorative LED lamp!";
  const std::string other = "Welcome to the image that gdb has loaded!!!";
  ASSERT_EQ(greeting.size(), other.size());
  size_t at = elf.find(greeting);
  ASSERT_NE(at, std::string::npos);
  elf.replace(at, greeting.size(), other);
  const std::string patched = dir + "/patched.elf";
  { std::ofstream(patched, std::ios::binary) << elf; }
  Start({"--seconds", "0.5"});
  std::string out = Run({"break WS2812update", "continue", "delete", "load", "monitor reset",
                         "maint flush register-cache", "p $pc", "monitor time", "monitor help", "continue"},
                        patched);
  EXPECT_TRUE(Has(out, "Loading section .text")) << out;
  EXPECT_TRUE(Has(out, "power-on reset; halted at")) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\\$1 = .*<ResetISR"))) << out;
  EXPECT_TRUE(Has(out, "monitor reset")) << "monitor help: " << out;
  EXPECT_TRUE(Has(out, "exited normally")) << out;
  EXPECT_EQ(vb->wait(), 0);
  // The first greeting came from the shipped image, the second from the loaded one after the reset.
  std::string console = vb->out();
  ASSERT_TRUE(Has(console, greeting)) << console;
  EXPECT_GT(console.find(other), console.find(greeting)) << console;
}

TEST_F(Gdb, HaltsStepsAndADetachLeaveTheRunAsItWouldHaveBeen) {
  const std::string plain = dir + "/plain.jsonl", halted = dir + "/halted.jsonl";
  auto without = Plain({"--headless", "--seconds", "0.6", "--frames", plain});
  ASSERT_EQ(without.status, 0);
  Start({"--seconds", "0.6", "--frames", halted});
  std::string out =
      Run({"break WS2812update", "continue", "shell sleep 0.2", "continue", "stepi", "stepi", "next", "next",
           "continue", "finish", "tbreak SysTickIntHandler", "continue", "step", "detach"});
  EXPECT_TRUE(Has(out, "[Inferior 1 (Remote target) detached]")) << out;
  EXPECT_EQ(vb->wait(), 0);
  EXPECT_EQ(vb->out(), without.out) << "the console";
  EXPECT_EQ(slurp(halted), slurp(plain)) << "the frames, with their times";
}

TEST_F(Gdb, KillEndsTheRunWithItsFilesComplete) {
  const std::string frames = dir + "/frames.jsonl", vcd = dir + "/run.vcd";
  Start({"--frames", frames, "--vcd", vcd}); // no end time: it runs until it is ended
  std::string out = Run({"break WS2812update", "continue", "continue", "kill"});
  EXPECT_TRUE(Has(out, "[Inferior 1 (Remote target) killed]")) << out;
  EXPECT_EQ(vb->wait(5000ms), 0);
  std::string text = slurp(frames);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(text.begin(), text.end(), '{'));
  EXPECT_TRUE(Has(slurp(vcd), "$enddefinitions")) << "the trace is written out";
}

} // namespace

namespace {

TEST_F(Gdb, AFaultHaltsAtItsHandlerForTheDebuggerAndTheExitCarriesVboardsStatus) {
  // The image reads an unclocked peripheral about a millisecond after reset: a bus fault.
  const std::string image = LEDLIGHT_BIN_DIR "/test-image-fault.elf";
  Start({"--image", image, "--seconds", "0.2"});
  std::string out = Run({"continue", "info registers pc", "print/x *(unsigned *)0xE000ED28", "monitor reset",
                         "maint flush register-cache", "continue", "stepi", "info registers pc", "continue"},
                        image);
  EXPECT_TRUE(Has(out, "Program received signal SIGBUS")) << out;
  EXPECT_TRUE(Has(out, "FaultISR")) << "halted at the handler's first instruction: " << out;
  EXPECT_TRUE(Has(out, "= 0x8200")) << "CFSR: a precise bus error with its address held" << out;
  EXPECT_TRUE(Has(out, "power-on reset")) << out;
  EXPECT_NE(out.find("SIGBUS"), out.rfind("SIGBUS"))
      << "the second fault, after the reset, halts again: " << out;
  EXPECT_TRUE(Has(out, "exited with code 01")) << "a run with a fault ends with status 1: " << out;
  EXPECT_EQ(vb->wait(), 1);
  EXPECT_TRUE(Has(vb->err(), "the firmware stopped: bus fault")) << vb->err();
}

} // namespace

// ---- Going back: reverse-continue, reverse-stepi and the start of history.

namespace {

// What gdb printed between the marks of Mark(name, ...).
std::string Between(const std::string &out, const std::string &name) {
  size_t at = out.find("==" + name + "==\n");
  if (at == std::string::npos) {
    return "(no " + name + ")";
  }
  at += name.size() + 5;
  // (without gdb's numbers of its values: "$3 = 60" as "$ = 60")
  return std::regex_replace(out.substr(at, out.find("==", at) - at), std::regex("\\$[0-9]+ ="), "$ =");
}

// `commands`, their output marked with `name` for Between().
std::vector<std::string> Mark(const std::string &name, std::vector<std::string> commands) {
  commands.insert(commands.begin(), "echo ==" + name + "==\\n");
  commands.push_back("echo ==\\n");
  return commands;
}

std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto &p : parts) {
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

// The registers and the stack's top words, as gdb prints them.
const std::vector<std::string> kState = {"info registers", "x/8xw $sp", "p masterBrightness"};

TEST_F(Gdb, ReverseContinueComesBackToThePreviousWriteAsTheForwardRunSawItThenToTheStartOfHistory) {
  const std::string plain = dir + "/plain.jsonl", debugged = dir + "/debugged.jsonl";
  const std::vector<std::string> run = {"--seconds", "1", "--press", "right@0.3", "--press", "right@0.6"};
  std::vector<std::string> args = run;
  args.insert(args.end(), {"--frames", plain, "--headless"});
  ASSERT_EQ(Plain(args).status, 0);
  args = run;
  args.insert(args.end(), {"--frames", debugged});
  Start(args);
  std::string out = Run(Join({{"break main", "continue", "watch masterBrightness", "continue"},
                              Mark("forward", kState),
                              {"continue", "reverse-continue"},
                              Mark("reverse", kState),
                              {"reverse-continue"},
                              Mark("main", {"info registers pc"}),
                              {"delete 1", "reverse-continue", "reverse-continue"},
                              Mark("begin", {"info registers pc"}),
                              {"delete", "continue"}}));
  EXPECT_TRUE(Has(out, "Old value = 60\nNew value = 70")) << out;
  EXPECT_TRUE(Has(out, "Old value = 70\nNew value = 60")) << "going back over the second press: " << out;
  EXPECT_TRUE(Has(Between(out, "forward"), "$ = 60")) << out;
  // The same registers, stack and brightness where the forward run stopped at the first press.
  EXPECT_EQ(Between(out, "reverse"), Between(out, "forward")) << out;
  // Back to the breakpoint at main (honoured going back), then without it over the start-up's
  // copy of the initial value, then to the start of history: power-on.
  EXPECT_TRUE(Has(Between(out, "main"), "<main")) << out;
  EXPECT_TRUE(Has(out, "New value = 50")) << out;
  EXPECT_TRUE(Has(out, "No more reverse-execution history.")) << out;
  EXPECT_TRUE(Has(Between(out, "begin"), "<ResetISR")) << out;
  // From power-on the run went on to its end as the plain run: the same frames at the same times.
  EXPECT_TRUE(Has(out, "exited normally")) << out;
  EXPECT_EQ(vb->wait(), 0);
  EXPECT_EQ(slurp(debugged), slurp(plain));
}

TEST_F(Gdb, ReverseStepiThenStepiComesBackToTheSameState) {
  Start({"--seconds", "1"});
  std::string out = Run(Join({{"break RGBColorSet", "continue", "continue", "stepi 3"},
                              Mark("there", {"info registers"}),
                              {"delete", "reverse-stepi 12"},
                              Mark("back", {"info registers pc"}),
                              {"stepi 12"},
                              Mark("again", {"info registers"}),
                              {"set var masterBrightness = 77", "reverse-stepi", "kill"}}));
  EXPECT_TRUE(Has(Between(out, "there"), "<RGBColorSet")) << out;
  EXPECT_NE(Between(out, "back"), "") << out;
  EXPECT_EQ(Between(out, "again"), Between(out, "there")) << out;
  EXPECT_NE(Between(out, "back").substr(0, 40), Between(out, "there").substr(0, 40)) << out;
  // After the debugger changed the run, its history is gone: said, and the processor stays.
  EXPECT_TRUE(Has(out, "no reverse execution: the debugger changed the run")) << out;
}

TEST_F(Gdb, ReverseStepiGoesBackOverAnInterruptsEntryAndItsReturn) {
  Start({"--seconds", "1"});
  std::string out = Run(Join({{"break main", "continue", "break SysTickIntHandler", "continue"},
                              Mark("entry", {"p/x $xpsr & 0x1ff", "info registers pc"}),
                              {"reverse-stepi"},
                              Mark("before", {"p/x $xpsr & 0x1ff", "info registers pc"}),
                              {"delete", "stepi", "reverse-stepi"},
                              Mark("returned", {"p/x $xpsr & 0x1ff", "info registers pc"}),
                              {"reverse-stepi"},
                              Mark("last", {"p/x $xpsr & 0x1ff", "x/i $pc"}),
                              {"kill"}}));
  EXPECT_TRUE(Has(Between(out, "entry"), "= 0xf\n")) << "the tick's handler: " << out;
  EXPECT_TRUE(Has(Between(out, "entry"), "<SysTickIntHandler")) << out;
  // One point back from the handler's first instruction: the interrupted code, before the entry.
  EXPECT_TRUE(Has(Between(out, "before"), "= 0x0\n")) << out;
  EXPECT_FALSE(Has(Between(out, "before"), "<SysTickIntHandler")) << out;
  // Stepping on runs the handler through; one point back is where it returned to, and one more
  // is the handler's return.
  std::string before = Between(out, "before");
  EXPECT_EQ(Between(out, "returned"), before) << out;
  EXPECT_TRUE(Has(Between(out, "last"), "= 0xf\n")) << "back in the handler: " << out;
  EXPECT_TRUE(std::regex_search(Between(out, "last"), std::regex("\\s(pop|bx|ldr)(\\.w)?\\s.*pc|bx\\s+lr")))
      << "at its return: " << out;
}

} // namespace

namespace {

TEST_F(Gdb, ReverseNextAndReverseFinishGoBackOverALineAndOutOfTheFunction) {
  Start({"--seconds", "1"});
  std::string out = Run(Join({{"break RGBColorSet", "continue", "continue", "delete", "next"},
                              Mark("line", {"info registers pc"}),
                              {"next", "reverse-next"},
                              Mark("again", {"info registers pc"}),
                              {"reverse-finish"},
                              Mark("caller", {"bt 1"}),
                              {"kill"}}));
  EXPECT_EQ(Between(out, "again"), Between(out, "line")) << out;
  // Back at the call: in the caller, at the line of the call, which has not run.
  EXPECT_TRUE(std::regex_search(Between(out, "caller"), std::regex("#0 .*AppRainbow"))) << out;
  EXPECT_TRUE(Has(out, "RGBColorSet(g_sAppState.ulColors);\n==caller==")) << out;
}

} // namespace
