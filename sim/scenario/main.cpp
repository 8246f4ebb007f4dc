// vboard-scenario: runs scenario files on one core of the virtual board and judges them.
//
//   vboard-scenario [--core native|emulated] [--image FILE] [--junit FILE] FILE...
//
// Exit status: 0 every file passed, 1 one failed, 2 a bad file or bad arguments.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "scenario/scenarios.h"

namespace {

constexpr const char *kUsage = R"(usage: vboard-scenario [options] FILE...
Runs scenario files (YAML) against the virtual board and reports each step.
  --core native|emulated  run on this core only (default: each file on the cores it names); a
                          file that names only the other core is skipped
  --image FILE            the image the emulated core runs (default: firmware.elf of the build)
  --junit FILE            also write the results as JUnit XML
  --help                  this text
Exit status: 0 every file passed, 1 one failed, 2 a bad file or bad arguments.
)";

// Returns the exit status for bad arguments, so main can report and leave in one statement.
int bad(const std::string &message) {
  std::fprintf(stderr, "vboard-scenario: %s\n", message.c_str());
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  using vboard::scenario::CoreKind;
  vboard::scenario::ScenarioOptions opts;
  std::vector<std::string> files;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Moves i on by reference, so the loop does not see the value again as an option or a file.
    // The next argument is taken whatever it looks like: --image --junit makes "--junit" the
    // image. False means that nothing follows.
    auto value = [&](std::string &into) {
      if (i + 1 >= args.size()) {
        return false;
      }
      into = std::string(args[++i]);
      return true;
    };
    std::string v;
    // Acts as soon as it is reached, so an error in an earlier argument is reported first.
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--core") {
      if (!value(v) || (v != "native" && v != "emulated")) {
        return bad("--core takes native or emulated");
      }
      // Assignment replaces the list, so the last --core given wins.
      opts.cores = {v == "native" ? CoreKind::kNative : CoreKind::kEmulated};
    } else if (a == "--image") {
      if (!value(opts.image)) {
        return bad("--image takes a file");
      }
    } else if (a == "--junit") {
      if (!value(opts.junit_path)) {
        return bad("--junit takes a file");
      }
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" has size 1, so it does not come here and is taken as a file name.
      return bad("unknown option " + std::string(a) + " (--help lists them)");
    } else {
      files.emplace_back(a);
    }
  }
  if (files.empty()) {
    return bad("no scenario files (--help)");
  }
  // Output sent to a file or a pipe is not a terminal and leaves colour off.
  opts.color = isatty(STDOUT_FILENO) != 0;
  return vboard::scenario::run_scenarios(files, opts, std::cout);
}
