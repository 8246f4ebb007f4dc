// The emulated core's limit: how many of the image's instructions the emulator executes per second
// of host time when nothing hooks it: no models behind the peripheral space (plain memory, set up
// as in idle_chip.h), no block hook, no exception model. The emulated core's figure of instructions
// per virtual second divided into this rate is the fastest it could run the firmware.
//
// The image starts from its reset vector and runs its start-up up to the animation. Then a few
// instructions of our own in spare flash call the firmware's functions as its interrupts and its
// foreground call them in the idle animation, for each frame: the tick handler five times, the frame's
// encoding and start (WS2812update), the console's poll (CmdPoll) and the transfer's completion
// handler; twenty frames a virtual second, in one run of the emulator. A second engine with a
// block hook runs the very same code to count its instructions (the emulated core's way: the
// instructions of every block that starts), and then the first is timed on it without any hook.
//
//   limit_emulated [--image firmware.elf] [--seconds S]     (default 2000 timed virtual s)
// prints the instructions per host second in millions, then what it counted.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "driverlib/hw_ints.h"
#include "idle_chip.h"
#include "machine/cores.h"
#include "machine/emulated/cpu.h"
#include "machine/emulated/elf_image.h"
#include "machine/emulated/thumb.h"

namespace {

using vboard::ElfImage;

using vboard::emulated::check;

// The frame loop, at the end of flash (past the image): r4 frames, r6 the tick handler, r7
// WS2812update, r9 CmdPoll, r8 the completion handler; all of them callee-saved, so the calls
// leave them alone.
constexpr uint32_t kLoopAddr = ElfImage::kFlashBase + ElfImage::kFlashSize - 0x100;
constexpr uint16_t kFrameLoop[] = {
    0x2505, // 0x00  movs r5, #5
    0x47B0, // 0x02  blx r6
    0x3D01, // 0x04  subs r5, #1
    0xD1FC, // 0x06  bne 0x02
    0x47B8, // 0x08  blx r7
    0x47C8, // 0x0a  blx r9
    0x47C0, // 0x0c  blx r8
    0x3C01, // 0x0e  subs r4, #1
    0xD1F6, // 0x10  bne 0x00
    0xE7FE, // 0x12  b .   (the run ends here)
};
constexpr uint32_t kLoopEnd = kLoopAddr + 0x12;
constexpr uint32_t kFramesPerSecond = 20;
constexpr uint32_t kRunFrames = 100;

class Engine {
public:
  Engine(const ElfImage &image, bool counted) : image_(image) {
    check(uc_mem_map(uc_, ElfImage::kFlashBase, ElfImage::kFlashSize, UC_PROT_ALL), "mapping flash");
    check(uc_mem_map(uc_, ElfImage::kSramBase, ElfImage::kSramSize, UC_PROT_ALL), "mapping SRAM");
    for (limits::Window w : {limits::kPeripherals, limits::kSystemControl}) {
      check(uc_mem_map(uc_, w.base, w.size, UC_PROT_READ | UC_PROT_WRITE), "mapping the register space");
    }
    for (const ElfImage::Segment &s : image.segments()) {
      check(uc_mem_write(uc_, s.load_addr, s.bytes.data(), s.bytes.size()), "loading the image");
    }
    for (const limits::Preset &p : limits::kIdleChip) {
      for (uint32_t i = 0; i < p.count; ++i) {
        check(uc_mem_write(uc_, p.addr + 4 * i, &p.value, 4), "setting up the registers");
      }
    }
    check(uc_mem_write(uc_, kLoopAddr, kFrameLoop, sizeof kFrameLoop), "writing the frame loop");
    if (counted) {
      uc_hook hook;
      check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(&Engine::on_block), this, 1, 0),
            "the counting hook");
    }
  }
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  // From the reset vector up to the animation's start.
  void start_up() {
    uint32_t sp = word(0), reset = word(4);
    write_reg(UC_ARM_REG_SP, sp);
    check(uc_emu_start(uc_, reset, image_.address_of("BouncingBall") & ~1u, 0, 0), "the start-up");
  }

  // `frames` frames of the idle animation's work, in runs of kRunFrames. Before each run, the stores
  // into SRAM and the register space go straight to memory again, past the emulator's check for
  // translated code written over (as the emulated core keeps SRAM's; no code runs from there).
  void frames(uint32_t frames) {
    for (uint32_t done = 0; done < frames; done += kRunFrames) {
      for (limits::Window w : {limits::Window{ElfImage::kSramBase, ElfImage::kSramSize}, limits::kPeripherals,
                               limits::kSystemControl}) {
        for (uint32_t a = w.base; a - w.base < w.size; a += cpu_.page_size()) {
          (void)cpu_.plain_stores(a);
        }
      }
      run_frames(std::min(kRunFrames, frames - done));
    }
  }

private:
  void run_frames(uint32_t frames) {
    write_reg(UC_ARM_REG_R4, frames);
    write_reg(UC_ARM_REG_R6, word(4 * FAULT_SYSTICK));
    write_reg(UC_ARM_REG_R7, image_.address_of("WS2812update") | 1); // a Thumb call
    write_reg(UC_ARM_REG_R9, image_.address_of("CmdPoll") | 1);
    write_reg(UC_ARM_REG_R8, word(4 * WS2812_INT_SSI));
    check(uc_emu_start(uc_, kLoopAddr | 1, kLoopEnd, 0, 0), "the frames");
  }

public:
  uint32_t word(uint32_t addr) const {
    uint32_t v = 0;
    check(uc_mem_read(uc_, addr, &v, 4), "reading memory");
    return v;
  }
  uint32_t symbol_word(const char *name) const { return word(image_.address_of(name)); }
  uint64_t instructions = 0;

private:
  void write_reg(int id, uint32_t v) { check(uc_reg_write(uc_, id, &v), "writing a register"); }

  static void on_block(uc_engine *, uint64_t addr, uint32_t size, void *self) {
    auto *e = static_cast<Engine *>(self);
    auto [it, fresh] = e->counts_.try_emplace(uint32_t(addr), 0);
    if (fresh) {
      it->second = vboard::thumb::decode(uint32_t(addr), size, [e](uint32_t a) {
                     uint16_t h = 0;
                     uc_mem_read(e->uc_, a, &h, 2);
                     return h;
                   }).instructions;
    }
    e->instructions += it->second;
  }

  const ElfImage &image_;
  vboard::emulated::Cpu cpu_;
  uc_engine *uc_ = cpu_.engine();
  std::unordered_map<uint32_t, uint32_t> counts_;
};

} // namespace

int main(int argc, char **argv) {
  std::string path;
  double seconds = 2000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--image") == 0 && i + 1 < argc) {
      path = argv[++i];
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      char *end = nullptr;
      seconds = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(seconds >= 1 && seconds <= 1e6)) {
        std::fprintf(stderr, "limit_emulated: --seconds takes a number of virtual seconds from 1 to 1e6\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: limit_emulated [--image firmware.elf] [--seconds S]\n");
      return 2;
    }
  }
  try {
    const ElfImage image = ElfImage::load(path.empty() ? vboard::shipped_image() : path);
    for (const ElfImage::Segment &s : image.segments()) {
      if (s.load_addr < ElfImage::kFlashBase + ElfImage::kFlashSize &&
          s.load_addr + s.bytes.size() > kLoopAddr) {
        throw std::runtime_error("the image reaches into the flash the frame loop takes");
      }
    }
    const auto frames = uint32_t(seconds * kFramesPerSecond);

    // The same work on both engines; one virtual second first, so that the timed run finds the
    // code translated.
    Engine counted(image, true), timed(image, false);
    for (Engine *e : {&counted, &timed}) {
      e->start_up();
      e->frames(kFramesPerSecond);
    }
    const uint32_t ticker0 = timed.symbol_word("ticker");
    const uint32_t frames0 = timed.symbol_word("ws2812frameCount");
    counted.instructions = 0;
    counted.frames(frames);
    auto t0 = std::chrono::steady_clock::now();
    timed.frames(frames);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // Both ran the firmware's work: 100 ticks and 20 frames started a virtual second, to the same end.
    const uint32_t ticks = timed.symbol_word("ticker") - ticker0;
    const uint32_t started = timed.symbol_word("ws2812frameCount") - frames0;
    if (ticks != frames * 5 || started != frames ||
        counted.symbol_word("ticker") != timed.symbol_word("ticker")) {
      std::fprintf(stderr,
                   "limit_emulated: the firmware did not run as it should (%u ticks, %u frames for %u)\n",
                   ticks, started, frames);
      return 1;
    }
    const double n = double(counted.instructions);
    std::printf("%.1f MIPS: the emulator on the image's code without hooks (%.0f instructions in %.3f s; %g "
                "virtual s of ticks and frames, %.0f instructions each)\n",
                n / wall / 1e6, n, wall, seconds, n / seconds);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "limit_emulated: %s\n", e.what());
    return 1;
  }
  return 0;
}
