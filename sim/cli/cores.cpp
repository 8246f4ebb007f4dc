#include "cli/cores.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "analysis/run_analysis.h"
#include "cli/output_file.h"

#include "machine/emulated/emulated_core.h"
#include "machine/host_image.h"
#include "machine/native_core.h"

namespace vboard::cli {

namespace {

// A request the core cannot meet; its text is the one-line error.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The function of the image whose calls --stats counts: the strip update.
constexpr const char *kProfiled = "WS2812update";
// The firmware's strip brightness, a 16-bit static, for the watch.
constexpr const char *kBrightness = "masterBrightness";

// The shipped image: firmware.elf next to vboard, else in the build's bin folder.
std::string shipped_image() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::vector<std::string> candidates;
  if (n > 0) {
    std::string exe(buf, size_t(n));
    candidates.push_back(exe.substr(0, exe.rfind('/')) + "/firmware.elf");
  }
  candidates.push_back(LEDLIGHT_BIN_DIR "/firmware.elf");
  for (const auto &path : candidates) {
    if (access(path.c_str(), R_OK) == 0) {
      return path;
    }
  }
  return candidates.back();
}

// Coverage and the profile of the run, when asked for: their files are made beside their targets
// now (a place that cannot be written is found before the run) and take their names at the end.
std::function<bool(std::string &)> analysis_of(EmulatedCore &core, const CoreRequest &request) {
  if (request.coverage_path.empty() && request.profile_path.empty()) {
    return {};
  }
  if (!request.coverage_path.empty() && request.coverage_path == request.profile_path) {
    throw Refused("--coverage and --profile name the same file: " + request.profile_path);
  }
  std::shared_ptr<analysis::RunAnalysis> run;
  try {
    run = std::make_shared<analysis::RunAnalysis>(core, !request.coverage_path.empty(),
                                                  !request.profile_path.empty());
  } catch (const std::exception &e) {
    throw Refused(std::string("--coverage: ") + e.what());
  }
  auto coverage = std::make_shared<OutputFile>(), profile = std::make_shared<OutputFile>();
  std::string error;
  if ((!request.coverage_path.empty() && !coverage->create(request.coverage_path, error)) ||
      (!request.profile_path.empty() && !profile->create(request.profile_path, error))) {
    throw Refused(error);
  }
  std::string test_name = core.image().path();
  test_name = test_name.substr(test_name.rfind('/') + 1);
  return [run, coverage, profile, test_name](std::string &error) {
    try {
      if (auto t = run->coverage(test_name)) {
        std::ofstream out(coverage->temp_path(), std::ios::trunc);
        t->write(out);
        out.flush();
        if (!out) {
          error = coverage->temp_path() + ": cannot write the coverage tracefile";
          return false;
        }
      }
      if (!profile->temp_path().empty()) {
        std::fputs(run->write_profile(profile->temp_path()).c_str(), stderr);
      }
    } catch (const std::exception &e) {
      error = e.what();
      return false;
    }
    return (coverage->temp_path().empty() || coverage->commit(error)) &&
           (profile->temp_path().empty() || profile->commit(error));
  };
}

ReadyCore make_emulated(Board &board, const CoreRequest &request) {
  std::string image = request.image_path.empty() ? shipped_image() : request.image_path;
  if (access(image.c_str(), R_OK) != 0) {
    throw Refused(image +
                  ": no firmware image to run (make target builds it; --core native runs the host build)");
  }
  auto core = std::make_unique<EmulatedCore>(board);
  // An image that is no firmware image is a bad value too, as a missing one is.
  try {
    core->load(image, request.stop);
    if (request.stats) {
      core->profile(kProfiled);
    }
  } catch (const ElfImage::Stopped &) {
    throw;
  } catch (const std::exception &e) {
    throw Refused(std::string(e.what()) + " (--image runs another image)");
  }
  ReadyCore ready;
  if (request.stats) {
    ready.stats = [c = core.get()] { return c->report(); };
  }
  ready.write_analysis = analysis_of(*core, request);
  if (auto s = core->image().symbol(kBrightness)) {
    ready.brightness = [c = core.get(), addr = s->start()] { return c->peek(addr, 2); };
  }
  if (request.debugger) {
    ready.debuggable = core.get();
  }
  ready.core = std::move(core);
  return ready;
}

ReadyCore make_native(Board &board, const CoreRequest &request) {
  if (!request.image_path.empty()) {
    throw Refused("--image: only the emulated core runs an image (--core emulated)");
  }
  if (!request.coverage_path.empty() || !request.profile_path.empty()) {
    throw Refused(std::string(request.coverage_path.empty() ? "--profile" : "--coverage") +
                  ": the native core runs host code; coverage and the cycle profile come from the emulated "
                  "core (--core emulated)");
  }
  if (request.stats) {
    throw Refused("--stats: instruction counts come from the emulated core (--core emulated)");
  }
  if (request.debugger) {
    throw Refused(
        "--gdb: the debug port serves the emulated core (--core emulated); the native core is "
        "debugged with the host's gdb on vboard itself (gdb --args build/bin/vboard --core native ...)");
  }
  ReadyCore ready;
  ready.core = std::make_unique<NativeCore>(board, firmware_host_image());
  ready.brightness = host_watch(kBrightness); // the host build's own static of that name
  return ready;
}

struct Entry {
  CoreKind kind;
  ReadyCore (*make)(Board &, const CoreRequest &);
};

const Entry kCores[] = {
    {{"emulated", "the shipped firmware.elf on an emulated Cortex-M4F"}, make_emulated},
    {{"native", "the host build of the firmware"}, make_native},
};

} // namespace

const std::vector<CoreKind> &core_kinds() {
  static const std::vector<CoreKind> kinds = [] {
    std::vector<CoreKind> k;
    for (const Entry &e : kCores) {
      k.push_back(e.kind);
    }
    return k;
  }();
  return kinds;
}

ReadyCore make_core(Board &board, const CoreRequest &request, std::string &error) {
  std::string_view name = request.name.empty() ? kCores[0].kind.name : std::string_view(request.name);
  for (const Entry &e : kCores) {
    if (e.kind.name != name) {
      continue;
    }
    try {
      return e.make(board, request);
    } catch (const Refused &r) {
      error = r.what();
      return {};
    } catch (const ElfImage::Stopped &s) {
      error = s.what();
      ReadyCore stopped;
      stopped.stopped = true;
      return stopped;
    }
  }
  error = "--core: no core named '" + std::string(name) + "'";
  return {};
}

} // namespace vboard::cli
