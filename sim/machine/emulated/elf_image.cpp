#include "machine/emulated/elf_image.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vboard {

namespace {

// The file is read in pieces of this size, with a look at the stop request before each.
constexpr size_t kChunk = size_t{64} * 1024;
// Symbols kept at most: a 256 KiB flash and a 32 KiB SRAM give room for far fewer objects.
constexpr size_t kMaxSymbols = 65536;

[[noreturn]] void bad(const std::string &path, const std::string &why) {
  throw std::runtime_error(path + ": " + why);
}

std::string hex(uint32_t v) {
  char buf[11];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

std::string mib(size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

template <typename T> T at(std::span<const uint8_t> file, const std::string &path, uint64_t offset) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) {
    bad(path, "truncated ELF file");
  }
  T v;
  std::memcpy(&v, file.data() + offset, sizeof(T));
  return v;
}

// Whether [addr, addr + size) lies inside [base, base + region).
bool inside(uint32_t addr, uint64_t size, uint32_t base, uint32_t region) {
  return addr >= base && size <= region && addr - base <= region - size;
}

bool in_memory(uint32_t addr, uint64_t size) {
  return inside(addr, size, ElfImage::kFlashBase, ElfImage::kFlashSize) ||
         inside(addr, size, ElfImage::kSramBase, ElfImage::kSramSize);
}

const std::string &memory_map() {
  static const std::string text = "flash (" + hex(ElfImage::kFlashBase) + ", " +
                                  std::to_string(ElfImage::kFlashSize / 1024) + " KiB) or SRAM (" +
                                  hex(ElfImage::kSramBase) + ", " +
                                  std::to_string(ElfImage::kSramSize / 1024) + " KiB)";
  return text;
}

// The word that flash holds at `addr` once the segments are written in order (a later segment
// over an earlier one, as a programmer writes them), if every byte of it is written.
std::optional<uint32_t> flash_word(const std::vector<ElfImage::Segment> &segments, uint32_t addr) {
  uint32_t word = 0;
  for (unsigned b = 0; b < 4; ++b) {
    std::optional<uint8_t> byte;
    for (const auto &seg : segments) {
      uint32_t a = addr + b;
      if (a >= seg.load_addr && a - seg.load_addr < seg.bytes.size()) {
        byte = seg.bytes[a - seg.load_addr];
      }
    }
    if (!byte) {
      return std::nullopt;
    }
    word |= uint32_t(*byte) << (8 * b);
  }
  return word;
}

// The source's name for a linker symbol: "_Z12WS2812updatev" is WS2812update, "_ZL13fManualColors"
// fManualColors; names that are not mangled stay as they are.
std::string source_name(const std::string &linker) {
  if (linker.rfind("_Z", 0) != 0) {
    return linker;
  }
  int status = 0;
  char *d = abi::__cxa_demangle(linker.c_str(), nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) {
    std::free(d);
    return linker;
  }
  std::string name(d);
  std::free(d);
  // Drop the parameter list (the outermost parentheses at the end).
  if (!name.empty() && name.back() == ')') {
    int depth = 0;
    for (size_t i = name.size(); i-- > 0;) {
      depth += name[i] == ')' ? 1 : name[i] == '(' ? -1 : 0;
      if (depth == 0) {
        name.resize(i);
        break;
      }
    }
  }
  return name;
}

// Closes a file descriptor when it goes out of scope.
class FileDescriptor {
public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// The bytes of `path`, a regular file of at most kMaxFileSize bytes. Opened without blocking, so
// a pipe with no writer is refused at once instead of waiting for one.
std::vector<uint8_t> read_file(const std::string &path, const std::function<bool()> &stop) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    bad(path, std::string("cannot open the firmware image: ") + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    bad(path, std::string("cannot read the firmware image: ") + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    bad(path, "is a directory, not a firmware image");
  }
  if (!S_ISREG(st.st_mode)) {
    bad(path, "is not a regular file (a pipe, a socket or a device), not a firmware image");
  }
  if (uint64_t(st.st_size) > ElfImage::kMaxFileSize) {
    bad(path, std::to_string(st.st_size) + " bytes, more than an image of this chip can be (at most " +
                  mib(ElfImage::kMaxFileSize) + ")");
  }

  std::vector<uint8_t> file;
  file.reserve(size_t(st.st_size));
  for (;;) {
    if (stop && stop()) {
      throw ElfImage::Stopped(path + ": loading stopped");
    }
    size_t have = file.size();
    // One byte more than the limit tells a file that grew past it while being read.
    size_t want = std::min(kChunk, ElfImage::kMaxFileSize + 1 - have);
    file.resize(have + want);
    ssize_t n = ::read(fd.get(), file.data() + have, want);
    if (n < 0) {
      file.resize(have);
      if (errno == EINTR) {
        continue; // a signal: the stop request is looked at again
      }
      bad(path, std::string("cannot read the firmware image: ") + std::strerror(errno));
    }
    file.resize(have + size_t(n));
    if (n == 0) {
      return file;
    }
    if (file.size() > ElfImage::kMaxFileSize) {
      bad(path, "grew past " + mib(ElfImage::kMaxFileSize) + " while it was read");
    }
  }
}

} // namespace

ElfImage ElfImage::load(const std::string &path, const std::function<bool()> &stop) {
  std::vector<uint8_t> file = read_file(path, stop);
  return parse(file, path);
}

ElfImage ElfImage::parse(std::span<const uint8_t> file, const std::string &path) {
  if (file.size() < SELFMAG || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
    bad(path, "not an ELF file");
  }
  auto eh = at<Elf32_Ehdr>(file, path, 0);
  if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB) {
    bad(path, "not a 32-bit little-endian ELF file");
  }
  if (eh.e_machine != EM_ARM) {
    bad(path, "not an ARM executable");
  }
  if (eh.e_type != ET_EXEC) {
    bad(path, "not a linked executable");
  }
  if (eh.e_phnum == 0) {
    bad(path, "no program headers: nothing to load");
  }
  if (eh.e_phentsize != sizeof(Elf32_Phdr)) {
    bad(path, "program headers of " + std::to_string(eh.e_phentsize) + " bytes, not the " +
                  std::to_string(sizeof(Elf32_Phdr)) + " of an ELF32 program header");
  }

  ElfImage img;
  img.path_ = path;
  img.entry_ = eh.e_entry;

  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    auto ph = at<Elf32_Phdr>(file, path, uint64_t(eh.e_phoff) + uint64_t(i) * sizeof(Elf32_Phdr));
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) {
      continue;
    }
    const std::string which = "loadable segment " + std::to_string(i);
    if (ph.p_filesz > ph.p_memsz) {
      bad(path, which + " has more bytes in the file (" + std::to_string(ph.p_filesz) + ") than in memory (" +
                    std::to_string(ph.p_memsz) + ")");
    }
    if (!in_memory(ph.p_vaddr, ph.p_memsz)) {
      bad(path, which + " at " + hex(ph.p_vaddr) + ", " + std::to_string(ph.p_memsz) +
                    " bytes, does not fit in the chip's " + memory_map());
    }
    if (ph.p_filesz > 0 && !in_memory(ph.p_paddr, ph.p_filesz)) {
      bad(path, which + " is stored at " + hex(ph.p_paddr) + ", " + std::to_string(ph.p_filesz) +
                    " bytes, which does not fit in the chip's " + memory_map());
    }
    if (uint64_t(ph.p_offset) + ph.p_filesz > file.size()) {
      bad(path, "segment runs past the end of the file");
    }
    Segment seg;
    seg.load_addr = ph.p_paddr;
    seg.run_addr = ph.p_vaddr;
    seg.mem_size = ph.p_memsz;
    seg.bytes.assign(file.begin() + ph.p_offset, file.begin() + ph.p_offset + ph.p_filesz);
    img.segments_.push_back(std::move(seg));
  }
  if (img.segments_.empty()) {
    bad(path, "no loadable segment: nothing to load");
  }

  // At reset the processor takes its stack pointer and its first instruction's address from the
  // first two words of flash; an address without the Thumb bit faults before the first one runs.
  std::optional<uint32_t> reset_vector = flash_word(img.segments_, kFlashBase + 4);
  if (!reset_vector) {
    bad(path, "no vector table at the start of flash (" + hex(kFlashBase) + ")");
  }
  if ((*reset_vector & 1u) == 0) {
    bad(path, "reset vector " + hex(*reset_vector) +
                  " has no Thumb bit (bit 0): the processor would fault at reset");
  }

  // The symbol table and its string table.
  if (eh.e_shnum > 0 && eh.e_shentsize != sizeof(Elf32_Shdr)) {
    bad(path, "section headers of " + std::to_string(eh.e_shentsize) + " bytes, not the " +
                  std::to_string(sizeof(Elf32_Shdr)) + " of an ELF32 section header");
  }
  size_t name_bytes = 0;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    auto sh = at<Elf32_Shdr>(file, path, uint64_t(eh.e_shoff) + uint64_t(i) * sizeof(Elf32_Shdr));
    if (sh.sh_type != SHT_SYMTAB) {
      continue;
    }
    if (sh.sh_entsize != sizeof(Elf32_Sym)) {
      bad(path, "symbols of " + std::to_string(sh.sh_entsize) + " bytes, not the " +
                    std::to_string(sizeof(Elf32_Sym)) + " of an ELF32 symbol");
    }
    if (uint64_t(sh.sh_offset) + sh.sh_size > file.size()) {
      bad(path, "symbol table runs past the end of the file");
    }
    if (sh.sh_link >= eh.e_shnum) {
      bad(path, "symbol table without a string table");
    }
    auto strsh = at<Elf32_Shdr>(file, path, uint64_t(eh.e_shoff) + uint64_t(sh.sh_link) * sizeof(Elf32_Shdr));
    if (strsh.sh_type != SHT_STRTAB || uint64_t(strsh.sh_offset) + strsh.sh_size > file.size()) {
      bad(path, "symbol table without a string table");
    }
    std::span<const uint8_t> strtab = file.subspan(strsh.sh_offset, strsh.sh_size);
    size_t count = sh.sh_size / sizeof(Elf32_Sym);
    for (size_t k = 1; k < count; ++k) {
      auto s = at<Elf32_Sym>(file, path, uint64_t(sh.sh_offset) + uint64_t(k) * sizeof(Elf32_Sym));
      int type = ELF32_ST_TYPE(s.st_info);
      if ((type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) || s.st_name == 0) {
        continue;
      }
      if (s.st_name >= strtab.size()) {
        bad(path, "symbol name outside the string table");
      }
      const char *name = reinterpret_cast<const char *>(strtab.data() + s.st_name);
      size_t room = strtab.size() - s.st_name;
      size_t len = strnlen(name, room);
      if (len == room) {
        bad(path, "symbol name runs past the end of the string table");
      }
      if (name[0] == '$') {
        continue; // mapping symbols ($t, $d) mark code and data, they name nothing
      }
      if (len > kMaxNameLength) {
        bad(path, "symbol name of " + std::to_string(len) + " bytes, longer than " +
                      std::to_string(kMaxNameLength));
      }
      if (img.symbols_.size() == kMaxSymbols) {
        bad(path,
            "more than " + std::to_string(kMaxSymbols) + " symbols, more than an image of this chip has");
      }
      std::string linker(name, len);
      std::string source = source_name(linker);
      // Both names are kept: their bytes together are bounded as the file is.
      name_bytes += linker.size() + source.size();
      if (name_bytes > kMaxFileSize) {
        bad(path, "symbol names of more than " + mib(kMaxFileSize));
      }
      img.symbols_.push_back({std::move(source), std::move(linker), s.st_value, s.st_size, type == STT_FUNC});
      img.global_.push_back(ELF32_ST_BIND(s.st_info) != STB_LOCAL);
    }
  }
  for (size_t k = 0; k < img.symbols_.size(); ++k) {
    if (img.symbols_[k].function) {
      img.funcs_.push_back(k);
    }
  }
  std::sort(img.funcs_.begin(), img.funcs_.end(),
            [&img](size_t a, size_t b) { return img.symbols_[a].start() < img.symbols_[b].start(); });
  return img;
}

std::optional<ElfImage::Symbol> ElfImage::symbol(std::string_view name) const {
  std::optional<Symbol> found;
  for (size_t k = 0; k < symbols_.size(); ++k) {
    if (symbols_[k].name == name || symbols_[k].linker == name) {
      if (global_[k]) {
        return symbols_[k];
      }
      if (!found) {
        found = symbols_[k];
      }
    }
  }
  return found;
}

uint32_t ElfImage::address_of(std::string_view name) const {
  auto s = symbol(name);
  if (!s) {
    throw std::out_of_range(path_ + ": no symbol " + std::string(name));
  }
  return s->start();
}

const ElfImage::Symbol *ElfImage::function_at(uint32_t addr) const {
  // The last function starting at or below addr whose body covers it.
  auto it = std::upper_bound(funcs_.begin(), funcs_.end(), addr,
                             [this](uint32_t a, size_t k) { return a < symbols_[k].start(); });
  while (it != funcs_.begin()) {
    --it;
    const Symbol &s = symbols_[*it];
    if (addr - s.start() < std::max<uint32_t>(s.size, 2)) {
      return &s;
    }
    if (s.start() + 0x10000 < addr) {
      break;
    }
  }
  return nullptr;
}

const ElfImage::Symbol *ElfImage::function_starting_at(uint32_t addr) const {
  addr &= ~1u;
  auto it = std::lower_bound(funcs_.begin(), funcs_.end(), addr,
                             [this](size_t k, uint32_t a) { return symbols_[k].start() < a; });
  return it != funcs_.end() && symbols_[*it].start() == addr ? &symbols_[*it] : nullptr;
}

} // namespace vboard
