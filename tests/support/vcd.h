// A VCD file as a logic-analyser tool reads it, for tests: timescale, signals by name, value
// changes.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vcd {

// Parses the whole text line by line in the constructor; the queries then read the filled maps.
// Declarations must precede the values that use them, since a value line finds its signal through
// the code declared earlier. Lines of other forms are skipped without an error.
struct Vcd {
  std::string timescale;
  std::map<std::string, std::string> name_of;                            // identifier code -> name
  std::map<std::string, bool> initial;                                   // name -> value dumped at time 0
  std::map<std::string, std::vector<std::pair<uint64_t, bool>>> changes; // after the dump
  bool times_increase = true;
  bool dump_at_zero = false;

  explicit Vcd(const std::string &text) {
    std::istringstream in(text);
    std::string line;
    uint64_t t = 0;
    bool have_time = false, in_dump = false;
    while (std::getline(in, line)) {
      if (line.starts_with("$timescale ") && line.ends_with(" $end")) {
        // The prefix takes 11 characters and the suffix 5, so "$timescale 1 ns $end" (20
        // characters) leaves 4: "1 ns".
        timescale = line.substr(11, line.size() - 16);
      } else if (line.starts_with("$var wire 1 ")) {
        std::istringstream var(line.substr(12));
        std::string code, name, end;
        var >> code >> name >> end;
        if (end == "$end") {
          name_of[code] = name;
        }
      } else if (line.size() > 1 && line[0] == '#') {
        uint64_t nt = std::stoull(line.substr(1));
        // A repeated time clears the flag as a backward step does; the first timestamp has nothing
        // to compare with.
        times_increase = times_increase && (!have_time || nt > t);
        t = nt;
        have_time = true;
      } else if (line == "$dumpvars") {
        in_dump = true;
        // Needs a "#0" line before the dump; t starting at 0 is not enough.
        dump_at_zero = have_time && t == 0;
      } else if (line == "$end") {
        in_dump = false;
      } else if (!line.empty() && (line[0] == '0' || line[0] == '1') && name_of.count(line.substr(1))) {
        const std::string &name = name_of[line.substr(1)];
        if (in_dump) {
          initial[name] = line[0] == '1';
        } else {
          changes[name].push_back({t, line[0] == '1'});
        }
      }
    }
  }
  size_t rises(const std::string &name) const {
    size_t n = 0;
    if (auto it = changes.find(name); it != changes.end()) {
      for (auto &c : it->second) {
        // Adds 1 for each recorded change to 1; a high level in the initial dump is not counted.
        n += c.second;
      }
    }
    return n;
  }
};

} // namespace vcd
