/*
 * Holds coverage counts per source file and converts them to and from lcov's text form. parse()
 * builds a Tracefile from a stream, merge() sums another one into it, totals() counts found and
 * hit entries, and write() prints the records, which write_file() sends to a path. The data sits
 * in ordered maps, so entries appear on first use and files, lines and branches print in key
 * order. An empty branch count stays distinct from zero through reading, merging and writing.
 */
#include "analysis/tracefile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <vector>

namespace vboard::analysis {

namespace {

// Sums counts in which empty means never ran: empty plus empty stays empty, empty plus 0 becomes
// 0, and 3 plus empty stays 3.
void add(std::optional<uint64_t> &to, const std::optional<uint64_t> &from) {
  if (from) {
    to = to.value_or(0) + *from;
  }
}

// Splits "a,b,c" into at most `n` fields (the last keeps any further commas: a function's name).
std::vector<std::string> fields(const std::string &s, size_t n) {
  std::vector<std::string> out;
  size_t start = 0;
  // Stops one short of `n` so that the rest goes whole into the last field: with n = 2, "7,f(int,
  // int)" gives "7" and "f(int, int)". Fewer commas give fewer fields, which callers detect by the
  // size; an empty text gives one empty field.
  while (out.size() + 1 < n) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) {
      break;
    }
    out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

// The whole text must be an unsigned decimal: from_chars takes no leading blanks or sign, and the
// test of `end` rejects a tail as in "12x". Empty or overflowing text throws as well.
uint64_t number(const std::string &s, const std::string &where) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) {
    throw std::runtime_error(where + ": '" + s + "' is not a count");
  }
  return v;
}

} // namespace

void Tracefile::merge(const Tracefile &other) {
  if (test_name.empty()) {
    test_name = other.test_name;
  }
  for (const auto &[path, theirs] : other.files) {
    File &ours = files[path];
    for (const auto &[line, count] : theirs.lines) {
      ours.lines[line] += count;
    }
    for (const auto &[name, f] : theirs.functions) {
      Function &mine = ours.functions[name];
      mine.line = f.line;
      mine.count += f.count;
    }
    for (const auto &[key, taken] : theirs.branches) {
      // Indexing creates the entry even when `taken` is empty, so a branch that ran in neither
      // trace still counts as found.
      add(ours.branches[key], taken);
    }
  }
}

Tracefile::Totals Tracefile::totals() const {
  Totals t;
  for (const auto &[path, f] : files) {
    for (const auto &[line, count] : f.lines) {
      ++t.lines;
      t.lines_hit += count > 0;
    }
    for (const auto &[name, fn] : f.functions) {
      ++t.functions;
      t.functions_hit += fn.count > 0;
    }
    for (const auto &[key, taken] : f.branches) {
      ++t.branches;
      t.branches_hit += taken.value_or(0) > 0;
    }
  }
  return t;
}

void Tracefile::write(std::ostream &out) const {
  // lcov takes letters, digits and '_' in a test's name.
  std::string name = test_name;
  for (char &c : name) {
    // The cast is needed because isalnum is undefined for negative char values, which non-ASCII
    // bytes can be. "run-1 a" becomes "run_1_a".
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      c = '_';
    }
  }
  for (const auto &[path, f] : files) {
    out << "TN:" << name << "\nSF:" << path << '\n';
    // Functions in the order of their lines, as lcov lists them.
    std::vector<std::pair<uint32_t, const std::string *>> by_line;
    for (const auto &[name, fn] : f.functions) {
      by_line.emplace_back(fn.line, &name);
    }
    // Stable, so functions that share a line keep the map's name order.
    std::stable_sort(by_line.begin(), by_line.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    uint64_t hit = 0;
    for (const auto &[line, name] : by_line) {
      out << "FN:" << line << ',' << *name << '\n';
    }
    for (const auto &[line, name] : by_line) {
      uint64_t count = f.functions.at(*name).count;
      out << "FNDA:" << count << ',' << *name << '\n';
      hit += count > 0;
    }
    out << "FNF:" << by_line.size() << "\nFNH:" << hit << '\n';
    hit = 0;
    for (const auto &[key, taken] : f.branches) {
      const auto &[line, block, branch] = key;
      out << "BRDA:" << line << ',' << block << ',' << branch << ',';
      if (taken) {
        out << *taken;
      } else {
        out << '-';
      }
      out << '\n';
      hit += taken.value_or(0) > 0;
    }
    if (!f.branches.empty()) {
      out << "BRF:" << f.branches.size() << "\nBRH:" << hit << '\n';
    }
    hit = 0;
    for (const auto &[line, count] : f.lines) {
      out << "DA:" << line << ',' << count << '\n';
      hit += count > 0;
    }
    out << "LF:" << f.lines.size() << "\nLH:" << hit << "\nend_of_record\n";
  }
}

Tracefile Tracefile::parse(std::istream &in, const std::string &name) {
  Tracefile t;
  // The entry of the open record; null before the first SF and after end_of_record, where data
  // lines are refused.
  File *file = nullptr;
  std::map<std::string, uint32_t> fn_lines;
  std::string line;
  for (int no = 1; std::getline(in, line); ++no) {
    std::string where = name + ":" + std::to_string(no);
    if (line.empty()) {
      continue;
    }
    if (line == "end_of_record") {
      file = nullptr;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      throw std::runtime_error(where + ": not a tracefile line");
    }
    // Split at the first colon, so the value may hold more of them: "SF:C:/a.c" gives the path
    // "C:/a.c".
    std::string tag = line.substr(0, colon), value = line.substr(colon + 1);
    if (tag == "TN") {
      t.test_name = value;
      continue;
    }
    if (tag == "SF") {
      // A path seen before gets its old entry back, so the counts of repeated records add up.
      file = &t.files[value];
      continue;
    }
    if (file == nullptr) {
      throw std::runtime_error(where.append(": ").append(tag).append(" outside a source file's record"));
    }
    if (tag == "DA") {
      auto f = fields(value, 3);
      if (f.size() < 2) {
        throw std::runtime_error(where + ": DA needs a line and a count");
      }
      file->lines[uint32_t(number(f[0], where))] += number(f[1], where);
    } else if (tag == "FN") {
      auto f = fields(value, 2);
      if (f.size() != 2) {
        throw std::runtime_error(where + ": FN needs a line and a name");
      }
      file->functions[f[1]].line = uint32_t(number(f[0], where));
    } else if (tag == "FNDA") {
      auto f = fields(value, 2);
      if (f.size() != 2) {
        throw std::runtime_error(where + ": FNDA needs a count and a name");
      }
      // FN and FNDA meet in one entry by name, so either may come first.
      file->functions[f[1]].count += number(f[0], where);
    } else if (tag == "BRDA") {
      auto f = fields(value, 4);
      if (f.size() != 4) {
        throw std::runtime_error(where + ": BRDA needs a line, a block, a branch and a count");
      }
      BranchKey key{uint32_t(number(f[0], where)), uint32_t(number(f[1], where)), uint32_t(number(f[2], where))};
      std::optional<uint64_t> taken;
      if (f[3] != "-") {
        taken = number(f[3], where);
      }
      add(file->branches[key], taken);
    } else if (tag != "FNF" && tag != "FNH" && tag != "LF" && tag != "LH" && tag != "BRF" && tag != "BRH") {
      // The found and hit summaries are accepted unread, since write() works them out again from
      // the maps.
      throw std::runtime_error(where.append(": unknown record '").append(tag).append("'"));
    }
  }
  return t;
}

bool Tracefile::write_file(const std::string &path, std::string &error) const {
  // A stream that failed to open ignores the writes and stays failed, so one test after the flush
  // covers opening and writing alike.
  std::ofstream out(path, std::ios::trunc);
  write(out);
  out.flush();
  if (!out) {
    error = path + ": cannot write the coverage tracefile: " + std::strerror(errno);
    return false;
  }
  return true;
}

} // namespace vboard::analysis
