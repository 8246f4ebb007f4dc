// vboard: the LED light's firmware from reset on the virtual board, live in the terminal or
// headless for scripts and tests, or judged against scenario files.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/analysis_output.h"
#include "cli/options.h"
#include "cli/session.h"
#include "machine/host_image.h"
#include "scenario/scenarios.h"

namespace {

int run_scenarios(const vboard::cli::Options &o) {
  vboard::scenario::ScenarioOptions so;
  if (!o.core.name.empty()) {
    so.cores = {o.core.name};
  }
  so.core = o.core;
  so.junit_path = o.junit_path;
  so.color = isatty(STDOUT_FILENO) != 0;
  if (o.coverage_path.empty()) {
    return vboard::scenario::run_scenarios(o.scenarios, so, std::cout);
  }
  // Coverage of every file's run on the emulated core, added into one tracefile.
  std::string error;
  vboard::cli::CoverageOfRuns coverage;
  if (!coverage.start(o.coverage_path, so.cores, so.core.image_path, error)) {
    return vboard::cli::fail(error, 2);
  }
  so.watch = [&coverage](vboard::RigHolder &holder, const vboard::scenario::Scenario &sc) {
    return coverage.watch(holder, sc.name);
  };
  int status = vboard::scenario::run_scenarios(o.scenarios, so, std::cout);
  if (!coverage.finish(error)) {
    return vboard::cli::fail(error, 2);
  }
  return status;
}

} // namespace

int main(int argc, char **argv) {
  using namespace vboard::cli;
  std::string error;
  auto opts = parse_options(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!opts) {
    return fail(error, 2);
  }
  if (opts->help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (!opts->junit_path.empty() && opts->scenarios.empty()) {
    return fail("--junit reports scenario runs: it needs --scenario FILE...", 2);
  }
  if (!opts->profile_path.empty() && !opts->scenarios.empty()) {
    return fail("--profile profiles a single run; it cannot be combined with --scenario", 2);
  }
  catch_stop_signals();
  opts->core.host = vboard::firmware_host_build(); // the native core runs vboard's own host build
  try {
    if (!opts->scenarios.empty()) {
      return run_scenarios(*opts);
    }
    return Session(*opts).run();
  } catch (const std::exception &e) {
    return fail(e.what(), 1);
  }
}
