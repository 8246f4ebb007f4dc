// The flashable image as the chip will see it: build/bin/firmware.elf and firmware.bin, read back
// from the files the target build wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

// Just enough of a 32-bit little-endian ELF reader: sections and symbols.
class Elf {
public:
  struct Section {
    std::string name;
    uint32_t type, flags, addr, offset, size;
  };
  struct Symbol {
    uint32_t value, size;
    uint8_t type; // 1 object, 2 function
  };

  // A file that is missing, shorter than the 52-byte ELF header or of another format leaves ok_
  // false and both tables empty, so a caller asks ok() before anything else.
  explicit Elf(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    data_.assign(std::istreambuf_iterator<char>(f), {});
    // The literal is split after \x7f because the E of ELF is itself a hex digit and would be
    // taken into the escape. The two bytes after the magic say 32-bit and little-endian.
    if (data_.size() < 52 || std::memcmp(data_.data(),
                                         "\x7f"
                                         "ELF\x01\x01",
                                         6) != 0) {
      return;
    }
    uint32_t shoff = u32(0x20);
    uint16_t shentsize = u16(0x2E), shnum = u16(0x30), shstrndx = u16(0x32);
    // All headers are read before any is interpreted: a section's name, or a symbol table's
    // strings, may depend on a header further down the table.
    std::vector<std::array<uint32_t, 10>> raw(shnum);
    for (unsigned i = 0; i < shnum; ++i) {
      for (unsigned w = 0; w < 10; ++w) {
        raw[i][w] = u32(shoff + i * shentsize + 4 * w);
      }
    }
    for (auto &r : raw) {
      sections_.push_back({str(raw[shstrndx][4] + r[0]), r[1], r[2], r[3], r[4], r[5]});
    }
    for (auto &r : raw) {
      if (r[1] != 2) { // SHT_SYMTAB
        continue;
      }
      // Word 6 of a symbol table's header is the index of its string table, and word 4 there is
      // the file offset of the strings.
      uint32_t strtab = raw[r[6]][4];
      for (uint32_t off = r[4]; off + 16 <= r[4] + r[5]; off += 16) {
        // Name offset 0 marks a symbol without a name, which no lookup could find.
        if (u32(off) != 0) {
          // The low four bits of the info byte are the type, the high four the binding: 0x12, a
          // global function, gives 2.
          symbols_.emplace(str(strtab + u32(off)),
                           Symbol{u32(off + 4), u32(off + 8), uint8_t(data_[off + 12] & 0xF)});
        }
      }
    }
    ok_ = true;
  }

  bool ok() const { return ok_; }
  // The pointer goes into sections_, so it holds only as long as this Elf does.
  const Section *section(const std::string &name) const {
    for (auto &s : sections_) {
      if (s.name == name) {
        return &s;
      }
    }
    return nullptr;
  }
  const std::vector<Section> &sections() const { return sections_; }
  // The index counts 32-bit words from the section's start and isn't checked against its size;
  // callers do that first.
  uint32_t word(const Section &s, uint32_t index) const { return u32(s.offset + 4 * index); }
  // A symbol by its plain name: C linkage, or a C++ function or object of that name without
  // parameters (external or file-local).
  std::optional<Symbol> symbol(const std::string &name) const {
    // For ResetISR the pattern is _ZL?8ResetISRv?, which matches _Z8ResetISRv and the file-local
    // _ZL8ResetISRv. The name goes in unescaped, so it must hold no regex metacharacters.
    std::regex mangled("_ZL?" + std::to_string(name.size()) + name + "v?");
    for (auto &[n, s] : symbols_) {
      if (n == name || std::regex_match(n, mangled)) {
        return s;
      }
    }
    return std::nullopt;
  }

private:
  uint32_t u32(uint32_t off) const {
    uint32_t v;
    // Copied rather than cast because the offset need not be aligned; the host must be
    // little-endian like the file.
    std::memcpy(&v, data_.data() + off, 4);
    return v;
  }
  uint16_t u16(uint32_t off) const {
    uint16_t v;
    std::memcpy(&v, data_.data() + off, 2);
    return v;
  }
  std::string str(uint32_t off) const { return std::string(data_.data() + off); }

  std::vector<char> data_;
  std::vector<Section> sections_;
  // File-local symbols of different sources may share a name, so duplicates are kept.
  std::multimap<std::string, Symbol> symbols_;
  bool ok_ = false;
};

constexpr uint32_t kSramBase = 0x20000000, kSramEnd = 0x20008000, kFlashSize = 256 * 1024;

struct Image : ::testing::Test {
  Elf elf{LEDLIGHT_BIN_DIR "/firmware.elf"};
  void SetUp() override {
    ASSERT_TRUE(elf.ok()) << LEDLIGHT_BIN_DIR "/firmware.elf is missing: build the target";
  }
  // A missing symbol gives 0 but also a recorded failure, so a comparison with 0 can't hide it.
  uint32_t address(const std::string &name) {
    auto s = elf.symbol(name);
    EXPECT_TRUE(s) << name;
    return s ? s->value : 0;
  }
};

TEST_F(Image, VectorTableIsTheChipsTable) {
  const Elf::Section *vt = elf.section(".isr_vector");
  ASSERT_NE(vt, nullptr);
  EXPECT_EQ(vt->addr, 0u);
  // Fatal, since the loops below read 155 words by index.
  ASSERT_EQ(vt->size, 155u * 4);
  EXPECT_EQ(address("g_pfnVectors"), 0u);

  EXPECT_EQ(elf.word(*vt, 0), kSramEnd) << "initial stack pointer";
  EXPECT_EQ(address("_estack"), kSramEnd);

  // Every handler entry is the address of a function with the Thumb bit set.
  std::map<uint32_t, int> uses;
  for (uint32_t n = 1; n < 155; ++n) {
    uint32_t v = elf.word(*vt, n);
    if (v != 0) {
      EXPECT_EQ(v & 1, 1u) << "entry " << n << " lacks the Thumb bit";
      // Counted by the raw entry, Thumb bit included, so lookups need that bit as well.
      ++uses[v];
    }
  }
  struct Bound {
    uint32_t entry;
    const char *handler;
  };
  for (Bound b : {Bound{1, "ResetISR"},
                  {2, "NmiSR"},
                  {3, "FaultISR"},
                  {15, "SysTickIntHandler"},
                  {21, "UARTStdioIntHandler"},
                  {73, "SSI2IRQandler"}}) {
    auto s = elf.symbol(b.handler);
    ASSERT_TRUE(s) << b.handler;
    EXPECT_EQ(s->type, 2) << b.handler << " is not a function";
    // Setting bit 0 makes the comparison hold whether or not the symbol's value already carries
    // it.
    EXPECT_EQ(elf.word(*vt, b.entry), s->value | 1) << "entry " << b.entry << " should be " << b.handler;
  }

  uint32_t fallback = address("IntDefaultHandler") | 1;
  // 154 entries after the stack pointer, less 30 reserved and 6 bound above, leave 118.
  EXPECT_EQ(uses[fallback], 118) << "entries on the default handler";
  auto reserved = [](uint32_t n) {
    return (n >= 7 && n <= 10) || n == 13 || (n >= 80 && n <= 83) || (n >= 88 && n <= 107) || n == 131;
  };
  int zeros = 0;
  for (uint32_t n = 1; n < 155; ++n) {
    uint32_t v = elf.word(*vt, n);
    zeros += v == 0;
    // Checks both ways: a reserved entry must be zero, and a zero entry must be reserved.
    EXPECT_EQ(v == 0, reserved(n)) << "entry " << n;
    if (!reserved(n) && n != 1 && n != 2 && n != 3 && n != 15 && n != 21 && n != 73) {
      EXPECT_EQ(v, fallback) << "entry " << n;
    }
  }
  EXPECT_EQ(zeros, 30);
}

TEST_F(Image, FitsTheChipWithTheLinkSymbolsInOrder) {
  // Everything that is stored in flash lies in the first 256 KiB, the table first.
  uint32_t flash_end = 0, ram_end = 0;
  for (const auto &s : elf.sections()) {
    // Flag 2 marks sections that occupy memory on the chip, which leaves out debug data and the
    // like; type 8 has no bytes in the file.
    bool alloc = s.flags & 2, nobits = s.type == 8;
    if (!alloc || s.size == 0) {
      continue;
    }
    if (s.addr >= kSramBase) {
      EXPECT_LE(s.addr + s.size, kSramEnd) << s.name;
      ram_end = std::max(ram_end, s.addr + s.size);
    } else {
      EXPECT_FALSE(nobits) << s.name;
      flash_end = std::max(flash_end, s.addr + s.size);
    }
  }
  uint32_t etext = address("_etext"), data = address("_data"), edata = address("_edata");
  uint32_t bss = address("_bss"), ebss = address("_ebss");
  for (uint32_t a : {etext, data, edata, bss, ebss}) {
    EXPECT_EQ(a % 4, 0u);
  }
  EXPECT_EQ(flash_end, etext) << "code and constants end at _etext";
  EXPECT_EQ(data, kSramBase);
  EXPECT_LE(data, edata);
  EXPECT_LE(edata, bss);
  EXPECT_LE(bss, ebss);
  EXPECT_LE(ram_end, ebss);
  // The initial values of .data are stored straight after the code: with _etext at 0x8000 and
  // 0x100 bytes of data, flash use ends at 0x8100.
  EXPECT_LE(etext + (edata - data), kFlashSize) << "code and the initial data image fit the flash";
  // Strictly below, because the stack starts at kSramEnd and grows down towards _ebss.
  EXPECT_LT(ebss, kSramEnd);

  // The uDMA controller needs its control table on a 1024-byte boundary.
  auto table = elf.symbol("ucControlTable");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->value % 1024, 0u);
  EXPECT_GE(table->value, bss);
  EXPECT_LE(table->value + 1024, ebss);

  // Nothing needs a constructor at start: the reset handler runs none.
  const Elf::Section *init = elf.section(".init_array");
  EXPECT_TRUE(init == nullptr || init->size == 0);

  // The .bin is what goes into flash from address 0: the table first, the data image last.
  std::ifstream bin(LEDLIGHT_BIN_DIR "/firmware.bin", std::ios::binary);
  std::vector<char> b(std::istreambuf_iterator<char>(bin), {});
  // A missing .bin reads as empty and stops here, before the copy of its first two words.
  ASSERT_GE(b.size(), 8u);
  EXPECT_EQ(b.size(), etext + (edata - data));
  uint32_t w[2];
  std::memcpy(w, b.data(), 8);
  EXPECT_EQ(w[0], kSramEnd);
  EXPECT_EQ(w[1], address("ResetISR") | 1);
}

// The image's own srand48/lrand48 (the library's would need a heap) give the standard sequence.
namespace image_rand48 {
#include "../../firmware/link/rand48.c"
}

TEST(ImageRand48, SameSequenceAsTheHostLibrary) {
  // Besides an ordinary seed, these cover zero, all bits set and the largest positive 32-bit
  // value.
  for (long seed : {3591L, 0L, -1L, 0x7FFFFFFFL}) {
    image_rand48::srand48(seed);
    ::srand48(seed);
    for (int i = 0; i < 2000; ++i) {
      // Stops at the first difference, since each draw depends on the state left by the one
      // before.
      ASSERT_EQ(image_rand48::lrand48(), ::lrand48()) << "seed " << seed << " draw " << i;
    }
  }
}

} // namespace
