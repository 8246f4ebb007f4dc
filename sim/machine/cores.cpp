/*
 * Turns a request into a core that is ready to run, by looking its name up in a constant table
 * that pairs each kind's description with a factory function. The factory checks the request's
 * options first, throws CoreRefused with a one-line message for what it cannot meet, and otherwise
 * returns the core together with callbacks that read from it. The listing, default and lookup
 * functions draw on the same table, so a new core needs only a factory and a row there.
 */
#include "machine/cores.h"

#include <unistd.h>

#include "machine/board.h"
#include "machine/emulated/emulated_core.h"
#include "machine/native_core.h"

namespace vboard {

namespace {

// The function of the image whose calls the stats count: the strip update.
constexpr const char *kProfiled = "WS2812update";
// The firmware's strip brightness, a 16-bit static, for the watch.
constexpr const char *kBrightness = "masterBrightness";

ReadyCore make_emulated(Board &board, const CoreRequest &request) {
  std::string image = request.image_path.empty() ? shipped_image() : request.image_path;
  if (access(image.c_str(), R_OK) != 0) {
    throw CoreRefused(
        image + ": no firmware image to run (make target builds it; --core native runs the host build)");
  }
  auto core = std::make_unique<EmulatedCore>(board);
  core->set_fast_forward(request.fast_forward);
  // An image that is no firmware image is a bad value too, as a missing one is.
  try {
    // The load polls request.stop; the Stopped it may throw is rethrown ahead of the general
    // handler, so a requested stop is not reported as a bad image.
    core->load(image, request.stop);
    if (request.stats) {
      core->profile(kProfiled);
    }
  } catch (const ElfImage::Stopped &) {
    throw;
  } catch (const std::exception &e) {
    throw CoreRefused(std::string(e.what()) + " (--image runs another image)");
  }
  ReadyCore ready;
  if (request.stats) {
    // The callback holds a plain pointer into the core that ready.core will own, so it must not be
    // called once that core is destroyed.
    ready.stats = [c = core.get()] { return c->report(); };
  }
  if (auto s = core->image().symbol(kBrightness)) {
    ready.brightness = [c = core.get(), addr = s->start()] { return c->peek(addr, 2); };
  }
  ready.emulated = core.get();
  if (request.debugger) {
    ready.debuggable = core.get();
  }
  // Moved last, because core is null from here on; the object keeps its address, so the pointers
  // taken above stay good.
  ready.core = std::move(core);
  return ready;
}

// Options only the emulated core has are refused rather than ignored, except fast_forward and
// stop, which have no effect here.
ReadyCore make_native(Board &board, const CoreRequest &request) {
  if (!request.image_path.empty()) {
    throw CoreRefused("--image: only the emulated core runs an image (--core emulated)");
  }
  if (request.stats) {
    throw CoreRefused("--stats: instruction counts come from the emulated core (--core emulated)");
  }
  if (request.debugger) {
    throw CoreRefused(
        "--gdb: the debug port serves the emulated core (--core emulated); the native core is "
        "debugged with the host's gdb on vboard itself (make host, then gdb --args build/host/bin/vboard "
        "--core native ...)");
  }
  if (!request.host) {
    throw CoreRefused("the native core runs the firmware's host build, which this program does not hold");
  }
  ReadyCore ready;
  ready.core = std::make_unique<NativeCore>(board, request.host->image);
  if (request.host->watch != nullptr) {
    ready.brightness = request.host->watch(kBrightness); // the host build's own static of that name
  }
  return ready;
}

struct Entry {
  CoreKind kind;
  ReadyCore (*make)(Board &, const CoreRequest &);
};

const Entry kCores[] = {
    {{NativeCore::kName, "the host build of the firmware", false, true}, make_native},
    {{EmulatedCore::kName, "the shipped firmware.elf on an emulated Cortex-M4F", true, false}, make_emulated},
};

} // namespace

const std::vector<CoreKind> &core_kinds() {
  // Built once and never changed afterwards, so the pointers find_core hands out stay valid.
  static const std::vector<CoreKind> kinds = [] {
    std::vector<CoreKind> k;
    for (const Entry &e : kCores) {
      k.push_back(e.kind);
    }
    return k;
  }();
  return kinds;
}

std::string_view default_core() {
  for (const Entry &e : kCores) {
    if (e.kind.is_default) {
      return e.kind.name;
    }
  }
  return kCores[0].kind.name;
}

const CoreKind *find_core(std::string_view name) {
  for (const CoreKind &k : core_kinds()) {
    if (k.name == name) {
      return &k;
    }
  }
  return nullptr;
}

std::string shipped_image() {
  char buf[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::vector<std::string> candidates;
  if (n > 0) {
    std::string exe(buf, size_t(n));
    // For example, /opt/sim/vboard gives /opt/sim/firmware.elf.
    candidates.push_back(exe.substr(0, exe.rfind('/')) + "/firmware.elf");
  }
  candidates.push_back(LEDLIGHT_BIN_DIR "/firmware.elf");
  for (const auto &path : candidates) {
    if (access(path.c_str(), R_OK) == 0) {
      return path;
    }
  }
  // With no readable candidate the build folder's path is returned all the same, and make_emulated
  // then names it in its refusal.
  return candidates.back();
}

ReadyCore make_core(Board &board, const CoreRequest &request) {
  std::string_view name = request.name.empty() ? default_core() : std::string_view(request.name);
  for (const Entry &e : kCores) {
    if (e.kind.name == name) {
      return e.make(board, request);
    }
  }
  throw CoreRefused("--core: no core named '" + std::string(name) + "'");
}

} // namespace vboard
