// The emulated core's image loader against files that are no image of this chip: what it reads
// (regular files of bounded size, a load that can be stopped) and what it takes (segments inside
// flash and SRAM, a vector table whose reset vector is a Thumb address). Each refusal names the
// file.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "machine/emulated/elf_image.h"

namespace {

using vboard::ElfImage;

std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> out;
  for (uint32_t w : ws) {
    for (int b = 0; b < 4; ++b) {
      out.push_back(uint8_t(w >> (8 * b)));
    }
  }
  return out;
}

// An image as a linker lays it out: ELF header, program headers, then each segment's bytes.
struct ElfFile {
  Elf32_Ehdr eh{};
  std::vector<Elf32_Phdr> ph;
  std::vector<std::vector<uint8_t>> data;

  ElfFile() {
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS32;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_ARM;
    eh.e_version = EV_CURRENT;
    eh.e_ehsize = sizeof(Elf32_Ehdr);
    eh.e_phentsize = sizeof(Elf32_Phdr);
    eh.e_phoff = sizeof(Elf32_Ehdr);
  }

  // A segment used at `vaddr`, stored at `paddr`, of `memsz` bytes (at least its file bytes).
  ElfFile &segment(uint32_t vaddr, uint32_t paddr, std::vector<uint8_t> bytes, uint32_t memsz = 0) {
    Elf32_Phdr p{};
    p.p_type = PT_LOAD;
    p.p_vaddr = vaddr;
    p.p_paddr = paddr;
    p.p_filesz = uint32_t(bytes.size());
    p.p_memsz = std::max<uint32_t>(memsz, p.p_filesz);
    ph.push_back(p);
    data.push_back(std::move(bytes));
    return *this;
  }

  std::vector<uint8_t> bytes() const {
    Elf32_Ehdr h = eh;
    if (h.e_phnum == 0) {
      h.e_phnum = uint16_t(ph.size());
    }
    std::vector<uint8_t> out(sizeof h + ph.size() * sizeof(Elf32_Phdr));
    std::memcpy(out.data(), &h, sizeof h);
    for (size_t i = 0; i < ph.size(); ++i) {
      Elf32_Phdr p = ph[i];
      p.p_offset += uint32_t(out.size());
      std::memcpy(out.data() + sizeof h + i * sizeof p, &p, sizeof p);
      out.insert(out.end(), data[i].begin(), data[i].end());
    }
    return out;
  }
};

// Flash with a vector table (stack top, reset vector at 0x101) and code; .data stored in flash
// after the code and used in SRAM, with zero fill after it.
ElfFile minimal() {
  ElfFile f;
  f.segment(0x00000000, 0x00000000, words({0x20008000, 0x00000101, 0, 0, 0xE7FEE7FE}));
  f.segment(0x20000000, 0x00000200, words({0x12345678}), 64);
  return f;
}

struct TempDir : ::testing::Test {
  std::string dir;
  void SetUp() override {
    dir = ::testing::TempDir() + "elf_image_" + std::to_string(getpid());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << std::strerror(errno);
  }
  void TearDown() override { (void)!std::system(("rm -rf '" + dir + "'").c_str()); }

  std::string write(const std::string &name, const std::vector<uint8_t> &bytes) {
    std::string path = dir + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
  }

  // The message load() refuses `path` with ("" if it takes it).
  static std::string refusal(const std::string &path, const std::function<bool()> &stop = {}) {
    try {
      ElfImage::load(path, stop);
    } catch (const std::exception &e) {
      return e.what();
    }
    return "";
  }
};

using ElfLoader = TempDir;

TEST_F(ElfLoader, TakesAnImageWithItsSegmentsAsStored) {
  ElfImage img = ElfImage::load(write("good.elf", minimal().bytes()));
  ASSERT_EQ(img.segments().size(), 2u);
  EXPECT_EQ(img.segments()[0].bytes, words({0x20008000, 0x00000101, 0, 0, 0xE7FEE7FE}));
  EXPECT_EQ(img.segments()[1].load_addr, 0x200u);
  EXPECT_EQ(img.segments()[1].run_addr, 0x20000000u);
  EXPECT_EQ(img.segments()[1].mem_size, 64u);
}

struct Damaged {
  const char *name;
  std::function<std::vector<uint8_t>()> file;
  const char *says;
};

const Damaged kDamaged[] = {
    {"NotAnElfFile",
     [] {
       return std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'};
     },
     "not an ELF file"},
    {"HeaderCutShort",
     [] {
       auto b = minimal().bytes();
       b.resize(20);
       return b;
     },
     "truncated ELF file"},
    {"ProgramHeadersOfElf64Size",
     [] {
       ElfFile f = minimal();
       f.eh.e_phentsize = sizeof(Elf64_Phdr);
       return f.bytes();
     },
     "program headers of 56 bytes, not the 32 of an ELF32 program header"},
    {"ProgramHeadersOfNoSize",
     [] {
       ElfFile f = minimal();
       f.eh.e_phentsize = 0;
       return f.bytes();
     },
     "program headers of 0 bytes"},
    {"NoProgramHeaders",
     [] {
       ElfFile f;
       f.eh.e_phoff = 0;
       return f.bytes();
     },
     "no program headers: nothing to load"},
    {"OnlyANoteSegment",
     [] {
       ElfFile f = minimal();
       f.ph[0].p_type = PT_NOTE;
       f.ph[1].p_type = PT_NOTE;
       return f.bytes();
     },
     "no loadable segment"},
    {"ProgramHeadersPastTheEnd",
     [] {
       ElfFile f = minimal();
       f.eh.e_phnum = 200;
       return f.bytes();
     },
     "truncated ELF file"},
    {"GibibyteOfSram",
     [] {
       ElfFile f = minimal();
       f.segment(0x20000000, 0, {}, 1u << 30);
       return f.bytes();
     },
     "loadable segment 2 at 0x20000000, 1073741824 bytes, does not fit in the chip's flash (0x00000000, 256 "
     "KiB) or SRAM (0x20000000, 32 KiB)"},
    {"OneByteMoreThanFlash",
     [] {
       ElfFile f = minimal();
       f.ph[0].p_memsz = 256 * 1024 + 1;
       return f.bytes();
     },
     "loadable segment 0 at 0x00000000, 262145 bytes, does not fit"},
    {"RunsOverTheEndOfSram",
     [] {
       ElfFile f = minimal();
       f.segment(0x20007FFC, 0, {}, 8);
       return f.bytes();
     },
     "at 0x20007ffc, 8 bytes, does not fit"},
    {"WrapsRoundTheAddressSpace",
     [] {
       ElfFile f = minimal();
       f.segment(0xFFFFFFF0, 0, {}, 0x20);
       return f.bytes();
     },
     "at 0xfffffff0, 32 bytes, does not fit"},
    {"InPeripheralSpace",
     [] {
       ElfFile f = minimal();
       f.segment(0x40000000, 0x300, words({1}));
       return f.bytes();
     },
     "at 0x40000000, 4 bytes, does not fit"},
    {"StoredOutsideMemory",
     [] {
       ElfFile f = minimal();
       f.ph[1].p_paddr = 0x10000000;
       return f.bytes();
     },
     "loadable segment 1 is stored at 0x10000000, 4 bytes, which does not fit"},
    {"MoreFileBytesThanMemory",
     [] {
       ElfFile f = minimal();
       f.ph[1].p_memsz = 2;
       return f.bytes();
     },
     "has more bytes in the file (4) than in memory (2)"},
    {"SegmentBytesPastTheEnd",
     [] {
       ElfFile f = minimal();
       f.ph[1].p_offset = 100;
       return f.bytes();
     },
     "segment runs past the end of the file"},
    {"ResetVectorWithoutThumbBit",
     [] {
       ElfFile f;
       f.segment(0, 0, words({0x20008000, 0x00000100, 0, 0}));
       return f.bytes();
     },
     "reset vector 0x00000100 has no Thumb bit (bit 0): the processor would fault at reset"},
    {"NoVectorTable",
     [] {
       ElfFile f;
       f.segment(0x100, 0x100, words({0xE7FEE7FE}));
       return f.bytes();
     },
     "no vector table at the start of flash (0x00000000)"},
    {"VectorTableOverwrittenByALaterSegment",
     [] {
       ElfFile f = minimal();
       f.segment(0, 4, words({0x00000100})); // the programmer writes it last, over the table
       return f.bytes();
     },
     "reset vector 0x00000100 has no Thumb bit"},
};

struct DamagedImage : TempDir, ::testing::WithParamInterface<Damaged> {};

TEST_P(DamagedImage, IsRefusedWithItsNameAndTheReason) {
  std::string path = write("bad.elf", GetParam().file());
  EXPECT_EQ(refusal(path).find(path + ": "), 0u) << refusal(path);
  EXPECT_NE(refusal(path).find(GetParam().says), std::string::npos) << refusal(path);
}

INSTANTIATE_TEST_SUITE_P(ElfLoader, DamagedImage, ::testing::ValuesIn(kDamaged),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ElfLoader, ReadsOnlyRegularFiles) {
  EXPECT_EQ(refusal(dir), dir + ": is a directory, not a firmware image");
  EXPECT_EQ(refusal("/dev/zero"),
            "/dev/zero: is not a regular file (a pipe, a socket or a device), not a firmware image");
  EXPECT_EQ(refusal(dir + "/none.elf"),
            dir + "/none.elf: cannot open the firmware image: No such file or directory");
}

TEST_F(ElfLoader, APipeWithoutWriterIsRefusedAtOnce) {
  std::string fifo = dir + "/image.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // Waiting on the pipe for a writer would leave the load blocked for good: guard against it.
  auto loading = std::async(std::launch::async, [&] { return refusal(fifo); });
  if (loading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "the load still waits on %s\n", fifo.c_str());
    std::_Exit(1);
  }
  EXPECT_EQ(loading.get(),
            fifo + ": is not a regular file (a pipe, a socket or a device), not a firmware image");
}

TEST_F(ElfLoader, TakesAtMostSixteenMebibytes) {
  // The image padded to the limit loads; one byte more is refused before anything is read.
  auto bytes = minimal().bytes();
  bytes.resize(ElfImage::kMaxFileSize);
  std::string at_limit = write("limit.elf", bytes);
  EXPECT_EQ(refusal(at_limit), "");

  std::string over = dir + "/over.elf";
  ASSERT_EQ(::truncate(write("over.elf", minimal().bytes()).c_str(), off_t(ElfImage::kMaxFileSize + 1)), 0);
  EXPECT_EQ(refusal(over),
            over + ": 16777217 bytes, more than an image of this chip can be (at most 16 MiB)");
}

TEST_F(ElfLoader, AStopRequestEndsTheLoad) {
  auto bytes = minimal().bytes();
  bytes.resize(1 << 20); // more than one piece of the read
  std::string path = write("big.elf", bytes);

  try {
    ElfImage::load(path, [] { return true; });
    ADD_FAILURE() << "loaded although asked to stop";
  } catch (const ElfImage::Stopped &e) {
    EXPECT_EQ(std::string(e.what()), path + ": loading stopped");
  }

  // A request that comes while the file is being read ends the load there.
  int asked = 0;
  EXPECT_THROW(ElfImage::load(path, [&asked] { return ++asked == 3; }), ElfImage::Stopped);

  // Never asked to stop: the load completes.
  EXPECT_EQ(refusal(path, [] { return false; }), "");
}

} // namespace
