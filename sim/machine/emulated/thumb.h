// Just enough Thumb-2 decoding for the emulated core: how many instructions a straight run of code
// holds, and what kinds of instruction are among them (memory stores, floating-point instructions,
// instructions that change the processor's mask or mode state), whether the run ends with a
// branch backwards (the tail of a loop) and which registers it may write.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vboard::thumb {

enum Flags : uint8_t {
  kStores = 1 << 0, // writes memory (STR*, STM, PUSH, STRD, STREX, VSTR/VSTM/VPUSH)
  kFloat = 1 << 1,  // a CP10/CP11 (floating-point) instruction
  kSystem = 1 << 2, // changes masks, stack or mode (CPS, MSR), traps (SVC, BKPT, UDF) or sleeps (WFI, WFE)
  kBackBranch = 1 << 3, // the last instruction is an unconditional or conditional branch backwards
  // The last instruction ends a translated block of its own: it writes the PC (a branch, a return,
  // a load into the PC) or is one of the kSystem kind. A block that ends otherwise was cut short.
  kEndsBlock = 1 << 4,
  kDivide = 1 << 5, // holds UDIV or SDIV, whose cycles depend on the quotient
  // The last instruction is B or B<cond> back to the run's own first instruction: a loop of one
  // block, which the idle fast-forward watches.
  kSpins = 1 << 6,
};

// A register number that names none.
inline constexpr uint8_t kNoReg = 0xFF;
// Marks a quotient register (Run::quotient) as the result of SDIV.
inline constexpr uint8_t kSignedQuotient = 0x40;

struct Run {
  uint32_t instructions = 0;
  uint8_t flags = 0;
  uint32_t first_float = 0; // address of the first floating-point instruction (when kFloat)
  // Processor cycles of the run's instructions, without and with the flash's wait states ([0], [1]),
  // when the last instruction, should it write the PC, does not branch.
  std::array<uint32_t, 2> cycles{};
  // The cycles the last instruction adds when it branches (the next block does not start right
  // behind it): the pipeline refill, and the flash's wait when its target misses the prefetch
  // buffer.
  std::array<uint32_t, 2> taken{};
  // The register that holds the quotient of the run's last divide once the run has ended (kNoReg
  // when no divide's quotient survives to the end); its cycles beyond timing::kDivideMin are
  // added then. The cycles of other divides are the middle of their range.
  uint8_t quotient = kNoReg;
  // R0-R14 that the run's instructions may write (bit n: Rn; erring towards yes, SP always).
  uint16_t writes = 1u << 13;
};

// Whether a halfword is the first half of a 32-bit instruction.
constexpr bool is_wide(uint16_t hw) { return (hw & 0xF800) >= 0xE800; }

// Whether the instruction (its first halfword and, when wide, its second) writes the PC.
bool writes_pc(uint16_t h1, uint16_t h2);

// Decodes the `size` bytes of code at `addr` (in flash when `flash`: its wait states count);
// `halfword(a)` reads the halfword at a.
Run decode(uint32_t addr, uint32_t size, const std::function<uint16_t(uint32_t)> &halfword, bool flash = false);

// The memory a loop pass reads. `blocks` are the (address, size) of the blocks of one pass in the
// order they ran, `regs` R0-R14 when the pass starts, `word(a)` a constant word of flash (nullopt
// elsewhere). Walks the pass instruction by instruction, following which registers still hold
// known values, and collects the address range of every load. Returns nullopt when the pass holds
// an instruction outside the few kinds this follows (then nothing can be said about its reads).
struct Range {
  uint32_t addr;
  uint32_t size;
  bool operator==(const Range &) const = default;
};
std::optional<std::vector<Range>> reads_of_pass(const std::vector<std::pair<uint32_t, uint32_t>> &blocks,
                                                const std::array<uint32_t, 15> &regs,
                                                const std::function<uint16_t(uint32_t)> &halfword,
                                                const std::function<std::optional<uint32_t>(uint32_t)> &word);
// The same into `reads` (cleared first, its storage kept): false where the pass cannot be followed.
bool reads_of_pass(const std::vector<std::pair<uint32_t, uint32_t>> &blocks,
                   const std::array<uint32_t, 15> &regs, const std::function<uint16_t(uint32_t)> &halfword,
                   const std::function<std::optional<uint32_t>(uint32_t)> &word, std::vector<Range> &reads);

} // namespace vboard::thumb
