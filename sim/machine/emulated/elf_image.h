// A 32-bit little-endian ARM executable as the emulated core needs it: the bytes of its loadable
// segments at their load addresses (what a programmer writes into flash) and its symbol table (for
// tests, profiling and reports).
//
// The file is outside input: it is read only if it is a regular file of at most kMaxFileSize
// bytes, in chunks between which the caller may stop the load, and it is taken only if it is an
// image the chip could run: every loadable segment inside flash or SRAM, and a vector table at the
// start of flash whose reset vector is a Thumb address.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vboard {

class ElfImage {
public:
  // The chip's memory that an image may occupy.
  static constexpr uint32_t kFlashBase = 0x00000000, kFlashSize = 256 * 1024;
  static constexpr uint32_t kSramBase = 0x20000000, kSramSize = 32 * 1024;
  // The largest file taken as an image: flash and SRAM hold 288 KiB; symbols, sections and debug
  // information of an image of this chip stay far below 16 MiB.
  static constexpr size_t kMaxFileSize = 16u << 20;
  // The longest symbol name taken (a mangled C++ name); a longer one marks a damaged file.
  static constexpr size_t kMaxNameLength = 4096;

  struct Segment {
    uint32_t load_addr; // physical address: where the bytes are stored (flash for .data's image)
    uint32_t run_addr;  // virtual address: where the program uses them
    uint32_t mem_size;  // bytes the program occupies at run_addr (file bytes plus zero fill)
    std::vector<uint8_t> bytes;
  };
  struct Symbol {
    std::string name;   // as the source names it: C++ names demangled, without their parameters
    std::string linker; // as the symbol table has it (mangled for C++)
    uint32_t value;     // for Thumb functions bit 0 is set
    uint32_t size;
    bool function;
    // The address of the first byte (bit 0 cleared for functions).
    uint32_t start() const { return function ? value & ~1u : value; }
  };

  // Thrown by load() when `stop` asked it to end before the file was read.
  struct Stopped : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // Reads `path`; throws std::runtime_error naming the file and what is wrong with it. `stop`, if
  // given, is asked before each chunk of the file is read (and when a read is interrupted by a
  // signal); when it returns true the load ends with Stopped. A run's signal flag fits:
  //   ElfImage::load(path, [] { return g_stop != 0; })
  static ElfImage load(const std::string &path, const std::function<bool()> &stop = {});
  // Takes the bytes of an image file already read; `name` is the file's name for the messages.
  static ElfImage parse(std::span<const uint8_t> file, const std::string &name);

  const std::string &path() const { return path_; }
  uint32_t entry() const { return entry_; }
  const std::vector<Segment> &segments() const { return segments_; }
  const std::vector<Symbol> &symbols() const { return symbols_; }

  // The symbol of that name, source or linker name (global ones preferred over local ones).
  std::optional<Symbol> symbol(std::string_view name) const;
  // Its address; throws std::out_of_range if the image has no such symbol.
  uint32_t address_of(std::string_view name) const;
  // The function whose body contains `addr`, if any.
  const Symbol *function_at(uint32_t addr) const;
  // The function that starts at `addr` (bit 0 ignored), if any.
  const Symbol *function_starting_at(uint32_t addr) const;

private:
  std::string path_;
  uint32_t entry_ = 0;
  std::vector<Segment> segments_;
  std::vector<Symbol> symbols_; // in file order
  std::vector<bool> global_;
  std::vector<size_t> funcs_; // indices of the function symbols, by start address
};

} // namespace vboard
