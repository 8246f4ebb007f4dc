/*
 * Builds the line, function and literal pool tables of an ELF image in one pass of load(). It
 * walks the compilation units for line rows and functions, then the symbol tables for the marks
 * that separate code from data. Rows and functions name their source by index into one shared list
 * of normalised paths. An image without line rows is refused with an exception instead of giving
 * empty tables.
 */
#include "analysis/debug_info.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>

namespace vboard::analysis {

namespace {

// In load() it is declared before the Dwarf handle, so it is destroyed after it and the descriptor
// stays open while libdw may read from it.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

struct DwarfCloser {
  void operator()(Dwarf *dw) const { dwarf_end(dw); }
};

// The ARM ELF mapping symbols: "$t" starts Thumb code, "$a" ARM code, "$d" data; each with an
// optional ".suffix".
char mapping_kind(const char *name) {
  // The tests run left to right and stop at a mismatch, so a short name is not read past its end.
  // "$d.12" gives 'd'; "$data" gives 0.
  if (name == nullptr || name[0] != '$' || (name[1] != 't' && name[1] != 'a' && name[1] != 'd') ||
      (name[2] != '\0' && name[2] != '.')) {
    return 0;
  }
  return name[1];
}

} // namespace

// Names are only appended, so an index handed out earlier stays valid.
uint32_t DebugInfo::file_index(const std::string &name) {
  auto it = std::find(files_.begin(), files_.end(), name);
  if (it != files_.end()) {
    return uint32_t(it - files_.begin());
  }
  files_.push_back(name);
  return uint32_t(files_.size() - 1);
}

bool DebugInfo::is_data(uint32_t addr) const {
  // Finds the first range that starts after the address; only the one before it can hold it. With
  // [0x120, 0x128), 0x126 is data and 0x128 is not.
  auto it = std::upper_bound(data_.begin(), data_.end(), addr,
                             [](uint32_t a, const DataRange &r) { return a < r.low; });
  return it != data_.begin() && addr < std::prev(it)->high;
}

DebugInfo DebugInfo::load(const std::string &path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    throw std::runtime_error(path + ": " + std::strerror(errno));
  }
  std::unique_ptr<Dwarf, DwarfCloser> dw(dwarf_begin(file.fd, DWARF_C_READ));
  if (!dw) {
    throw NoDebugInfo(path + ": the image has no debug information (build it with -g)");
  }
  DebugInfo info;

  // Functions: the subprograms with code, at the top of each unit or inside namespaces.
  auto add_functions = [&info](auto &self, Dwarf_Die *parent, const auto &full) -> void {
    Dwarf_Die child;
    if (dwarf_child(parent, &child) != 0) {
      return;
    }
    do {
      int tag = dwarf_tag(&child);
      if (tag == DW_TAG_namespace) {
        self(self, &child, full);
      } else if (tag == DW_TAG_subprogram) {
        Dwarf_Addr low = 0, high = 0;
        const char *name = dwarf_diename(&child);
        const char *decl = dwarf_decl_file(&child);
        int line = 0;
        // Declarations and functions that were only inlined have no code range and drop out here.
        if (name != nullptr && decl != nullptr && dwarf_lowpc(&child, &low) == 0 &&
            dwarf_highpc(&child, &high) == 0 && high > low && dwarf_decl_line(&child, &line) == 0) {
          // Bit 0 of a Thumb function's address may mark the instruction set; it is cleared so
          // that the start compares equal to the address of its first block.
          info.functions_.push_back(
              {name, info.file_index(full(decl)), uint32_t(line), uint32_t(low & ~Dwarf_Addr(1)), uint32_t(high)});
        }
      }
    } while (dwarf_siblingof(&child, &child) == 0);
  };

  Dwarf_Off offset = 0, next = 0;
  size_t header = 0;
  while (dwarf_nextcu(dw.get(), offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die unit;
    // A unit's first entry follows its header: a unit at offset 0 with an 11-byte header has it at
    // 11.
    if (dwarf_offdie(dw.get(), offset + header, &unit) != nullptr) {
      // Relative source names are relative to the unit's compilation folder.
      Dwarf_Attribute attr;
      const char *comp_dir = dwarf_formstring(dwarf_attr(&unit, DW_AT_comp_dir, &attr));
      // With the folder "/work/app", "../lib/a.c" becomes "/work/lib/a.c". Different spellings of
      // one path thus get one index; the disk is not consulted.
      auto full = [comp_dir](const char *name) {
        std::filesystem::path p(name);
        if (p.is_relative() && comp_dir != nullptr) {
          p = std::filesystem::path(comp_dir) / p;
        }
        return p.lexically_normal().string();
      };
      Dwarf_Lines *lines = nullptr;
      size_t count = 0;
      if (dwarf_getsrclines(&unit, &lines, &count) == 0) {
        for (size_t i = 0; i < count; ++i) {
          Dwarf_Line *l = dwarf_onesrcline(lines, i);
          Dwarf_Addr addr = 0;
          int line = 0;
          bool end = false;
          const char *src = dwarf_linesrc(l, nullptr, nullptr);
          if (l == nullptr || src == nullptr || dwarf_lineaddr(l, &addr) != 0 || dwarf_lineno(l, &line) != 0 ||
              dwarf_lineendsequence(l, &end) != 0) {
            continue;
          }
          // Rows that end a sequence are kept too, because their address closes the stretch of the
          // row before.
          info.rows_.push_back({uint32_t(addr), info.file_index(full(src)), uint32_t(line), end});
        }
      }
      add_functions(add_functions, &unit, full);
    }
    offset = next;
  }
  if (info.rows_.empty()) {
    throw NoDebugInfo(path + ": the image has no debug information (no line table; build it with -g)");
  }

  // Literal pools, from the mapping symbols of the symbol table.
  if (Elf *elf = dwarf_getelf(dw.get())) {
    struct Mark {
      uint32_t addr;
      char kind;
    };
    std::vector<Mark> marks;
    Elf_Scn *scn = nullptr;
    while ((scn = elf_nextscn(elf, scn)) != nullptr) {
      GElf_Shdr shdr;
      // An entry size of 0 is skipped because the symbol count below divides by it.
      if (gelf_getshdr(scn, &shdr) == nullptr || shdr.sh_type != SHT_SYMTAB || shdr.sh_entsize == 0) {
        continue;
      }
      Elf_Data *data = elf_getdata(scn, nullptr);
      size_t n = data ? shdr.sh_size / shdr.sh_entsize : 0;
      for (size_t i = 0; i < n; ++i) {
        GElf_Sym sym;
        if (gelf_getsym(data, int(i), &sym) == nullptr) {
          continue;
        }
        // Code marks are collected as well, since they are what ends a data range.
        if (char kind = mapping_kind(elf_strptr(elf, shdr.sh_link, sym.st_name))) {
          marks.push_back({uint32_t(sym.st_value), kind});
        }
      }
    }
    // Each range runs to the next mark, so address order is needed; it also leaves data_ sorted
    // for the search in is_data().
    std::sort(marks.begin(), marks.end(), [](const Mark &a, const Mark &b) { return a.addr < b.addr; });
    for (size_t i = 0; i < marks.size(); ++i) {
      if (marks[i].kind == 'd') {
        // Marks $t 0x100, $d 0x120, $t 0x128 give [0x120, 0x128). A data mark with none after it
        // runs to the top of the address space.
        uint32_t high = i + 1 < marks.size() ? marks[i + 1].addr : UINT32_MAX;
        // Marks at the same address would make an empty range.
        if (high > marks[i].addr) {
          info.data_.push_back({marks[i].addr, high});
        }
      }
    }
  }
  return info;
}

} // namespace vboard::analysis
