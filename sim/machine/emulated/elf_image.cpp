#include "machine/emulated/elf_image.h"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vboard {

namespace {

[[noreturn]] void bad(const std::string &path, const std::string &why) {
  throw std::runtime_error(path + ": " + why);
}

template <typename T> T at(const std::vector<uint8_t> &file, const std::string &path, uint64_t offset) {
  if (offset + sizeof(T) > file.size()) {
    bad(path, "truncated ELF file");
  }
  T v;
  std::memcpy(&v, file.data() + offset, sizeof(T));
  return v;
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

} // namespace

ElfImage ElfImage::load(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    bad(path, "cannot open the firmware image");
  }
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  auto eh = at<Elf32_Ehdr>(file, path, 0);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
    bad(path, "not an ELF file");
  }
  if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB) {
    bad(path, "not a 32-bit little-endian ELF file");
  }
  if (eh.e_machine != EM_ARM) {
    bad(path, "not an ARM executable");
  }
  if (eh.e_type != ET_EXEC) {
    bad(path, "not a linked executable");
  }

  ElfImage img;
  img.path_ = path;
  img.entry_ = eh.e_entry;

  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    auto ph = at<Elf32_Phdr>(file, path, uint64_t(eh.e_phoff) + uint64_t(i) * eh.e_phentsize);
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) {
      continue;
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

  // The symbol table and its string table.
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    auto sh = at<Elf32_Shdr>(file, path, uint64_t(eh.e_shoff) + uint64_t(i) * eh.e_shentsize);
    if (sh.sh_type != SHT_SYMTAB) {
      continue;
    }
    auto strsh = at<Elf32_Shdr>(file, path, uint64_t(eh.e_shoff) + uint64_t(sh.sh_link) * eh.e_shentsize);
    unsigned count = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
    for (unsigned k = 1; k < count; ++k) {
      auto s = at<Elf32_Sym>(file, path, uint64_t(sh.sh_offset) + uint64_t(k) * sh.sh_entsize);
      int type = ELF32_ST_TYPE(s.st_info);
      if ((type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) || s.st_name == 0) {
        continue;
      }
      uint64_t name_at = uint64_t(strsh.sh_offset) + s.st_name;
      if (name_at >= file.size()) {
        bad(path, "symbol name outside the string table");
      }
      const char *name = reinterpret_cast<const char *>(file.data() + name_at);
      size_t len = strnlen(name, file.size() - name_at);
      if (name[0] == '$') {
        continue; // mapping symbols ($t, $d) mark code and data, they name nothing
      }
      std::string linker(name, len);
      img.symbols_.push_back({source_name(linker), linker, s.st_value, s.st_size, type == STT_FUNC});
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
