// A run of the emulated core ended by stop() from the hook goes on where it stopped: the pieces
// add up to the run without stops, asleep in WFI and locked up too.
#include <gtest/gtest.h>

#include "machine/board.h"
#include "machine/emulated/emulated_core.h"

namespace {

using vboard::kMs;
using vboard::Picos;

struct Outcome {
  uint64_t instructions;
  Picos now;
  size_t frames;
  uint32_t nested;
  bool locked_up;
  bool operator==(const Outcome &) const = default;
};

// Runs `image` (scenario `scenario` of the test image, if any) for `span`, with the hook asking
// for a stop at every `every`-th call (0: never). Returns what the run left and how many runs it
// took.
std::pair<Outcome, int> run_with_stops(const char *image, uint32_t scenario, Picos span, int every,
                                       const std::function<void(vboard::EmulatedCore &)> &setup = {}) {
  vboard::Board board;
  board.diag.set_quiet(true);
  vboard::EmulatedCore core(board);
  core.load(image);
  if (scenario != 0) {
    core.poke(core.image().address_of("g_ulScenario"), scenario, 4);
  }
  if (setup) {
    setup(core);
  }
  int calls = 0;
  core.set_hook([&] {
    if (every != 0 && ++calls % every == 0) {
      core.stop();
    }
  });
  int runs = 0;
  while (board.sched.now() < span) {
    core.run(span - board.sched.now());
    ++runs;
    EXPECT_TRUE(core.stopped() || board.sched.now() >= span); // a run ends early only through stop()
  }
  uint32_t nested = scenario != 0 ? core.word("g_ulNested") : 0;
  return {{core.instructions(), board.sched.now(), board.strip.frames().size(), nested, core.locked_up()},
          runs};
}

const char *const kFirmware = LEDLIGHT_BIN_DIR "/firmware.elf";
const char *const kTestImage = LEDLIGHT_BIN_DIR "/test-image-core.elf";

TEST(EmulatedStop, RunsEndedFromTheHookAddUpToTheWholeRun) {
  struct Case {
    const char *what;
    const char *image;
    uint32_t scenario;
    std::function<void(vboard::EmulatedCore &)> setup;
  };
  const Case cases[] = {
      {"firmware", kFirmware, 0, {}},
      {"asleep in WFI", kTestImage, 5, {}},
      {"locked up", kFirmware, 0,
       [](vboard::EmulatedCore &core) {
         // The first frame faults, and so does the hard-fault handler.
         core.poke(core.image().address_of("WS2812update"), 0xDE00, 2);
         core.poke(core.image().address_of("FaultISR"), 0xDE00, 2);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto [whole, one] = run_with_stops(c.image, c.scenario, 300 * kMs, 0, c.setup);
    auto [pieces, runs] = run_with_stops(c.image, c.scenario, 300 * kMs, 3, c.setup);
    EXPECT_EQ(one, 1);
    EXPECT_GT(runs, 10);
    EXPECT_EQ(pieces, whole);
    EXPECT_EQ(whole.locked_up, c.setup != nullptr);
  }
}

TEST(EmulatedStop, StopOutsideARunEndsTheNextOneAtOnce) {
  vboard::Board board;
  board.diag.set_quiet(true);
  vboard::EmulatedCore core(board);
  core.load(kFirmware);
  core.run(50 * kMs);
  uint64_t before = core.instructions();
  core.stop();
  core.run(50 * kMs);
  EXPECT_TRUE(core.stopped());
  EXPECT_EQ(core.instructions(), before);
  core.run(50 * kMs);
  EXPECT_FALSE(core.stopped());
  EXPECT_GT(core.instructions(), before);
}

} // namespace
