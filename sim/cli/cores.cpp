#include "cli/cores.h"

#include <unistd.h>

#include <stdexcept>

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
  if (request.stats) {
    throw Refused("--stats: instruction counts come from the emulated core (--core emulated)");
  }
  if (request.debugger) {
    throw Refused(
        "--gdb: the debug port serves the emulated core (--core emulated); the native core is "
        "debugged with the host's gdb on vboard itself (make host, then gdb --args build/host/bin/vboard "
        "--core native ...)");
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
