/*
 * Formats finished results in three independent ways: a text report for one file, a closing line
 * of counts, and a JUnit XML file for all results. Each function only reads the FileResults it is
 * given. What a result's error text means depends on its status: the load error of a bad file, the
 * cores that a skipped file runs on, or a failure outside the steps. Both detailed forms therefore
 * branch on the status before they look at the steps.
 */
#include "scenario/report.h"

#include <cstdio>
#include <fstream>

#include "scenario/values.h"

namespace vboard::scenario {

namespace {

// Ten columns for the number and two for the unit make 12, so 1.5 s is padded on the left by five
// spaces. write_report uses the same width to leave the time of a skipped step blank.
std::string seconds(Picos t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%10.3f s", double(t) / double(kSecond));
  return buf;
}

// No padding and no unit, since JUnit time attributes hold a bare number of seconds.
std::string wall_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

// Serves attribute values as well as element text, so quotes are replaced along with the markup
// characters.
std::string xml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    // An XML reader turns a raw newline in an attribute into a space; as a character reference it
    // survives.
    case '\n':
      out += "&#10;";
      break;
    default:
      // XML 1.0 has no place for other control characters, not even as references.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
        out += escaped(std::string(1, c));
      } else {
        // Bytes from 0x80 up, which make up UTF-8 characters, arrive here unchanged. The unsigned
        // cast above keeps them from comparing as negative and being escaped.
        out += c;
      }
    }
  }
  return out;
}

std::string joined(const std::vector<std::string> &lines) {
  std::string s;
  for (const auto &l : lines) {
    s += (s.empty() ? "" : "\n") + l;
  }
  return s;
}

std::string title(const FileResult &r) { return r.path + " on " + r.core; }

} // namespace

// A bad or skipped file gets its heading and one line, then returns, as it has no steps or totals
// worth printing.
void write_report(std::ostream &out, const FileResult &r, bool color) {
  out << title(r) << ": " << r.name << "\n";
  if (r.status == FileResult::Status::kBad) {
    out << "  bad file: " << r.error << "\n";
    return;
  }
  if (r.status == FileResult::Status::kNotOnCore) {
    out << "  skipped: runs on " << r.error << "\n";
    return;
  }
  // Time 12, gap 2, outcome word 4, gap 2: 20 columns, which puts the details right under the
  // step's summary. Changing one of these widths means changing this number.
  const std::string indent(20, ' ');
  for (const StepResult &s : r.steps) {
    const char *word = s.outcome == Outcome::kPass ? "pass" : s.outcome == Outcome::kFail ? "FAIL" : "skip";
    // A skipped step did not run, so its time of 0 would mislead.
    std::string when = s.outcome == Outcome::kSkip ? std::string(12, ' ') : seconds(s.time);
    out << when << "  " << word << "  " << s.summary << "  (line " << s.mark.line << ")\n";
    for (const auto &d : s.detail) {
      out << indent << d << "\n";
    }
    if (color) {
      for (const auto &b : s.blocks) {
        out << indent << b << "\n";
      }
    }
  }
  // Reached with text when the run failed outside the steps.
  if (!r.error.empty()) {
    out << indent << r.error << "\n";
  }
  // Filled by outcome through the index below, where anything other than pass or fail lands in the
  // third slot.
  size_t counts[3] = {0, 0, 0}; // passed, failed, skipped
  for (const auto &s : r.steps) {
    ++counts[s.outcome == Outcome::kPass ? 0 : s.outcome == Outcome::kFail ? 1 : 2];
  }
  out << "  " << (r.status == FileResult::Status::kPass ? "passed" : "FAILED") << ": " << r.steps.size()
      << " steps, " << counts[0] << " passed, " << counts[1] << " failed, " << counts[2] << " skipped; "
      << time_text(r.time) << " of virtual time in " << wall_text(r.wall) << " s\n";
}

std::string summary_line(const std::vector<FileResult> &results) {
  // These count results, not steps, so a file run on two cores counts twice.
  int passed = 0, failed = 0, skipped = 0, bad = 0;
  for (const auto &r : results) {
    switch (r.status) {
    case FileResult::Status::kPass:
      ++passed;
      break;
    case FileResult::Status::kFail:
      ++failed;
      break;
    case FileResult::Status::kNotOnCore:
      ++skipped;
      break;
    case FileResult::Status::kBad:
      ++bad;
      break;
    }
  }
  std::string s = "scenarios: " + std::to_string(passed) + " passed, " + std::to_string(failed) + " failed";
  if (skipped != 0) {
    s += ", " + std::to_string(skipped) + " skipped";
  }
  if (bad != 0) {
    s += ", " + std::to_string(bad) + " bad";
  }
  return s;
}

// Opening truncates the file, so earlier content is lost even if writing fails later. Failure is
// reported both for the open and for the final state of the stream.
bool write_junit(const std::string &path, const std::vector<FileResult> &results, std::string &error) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) {
    error = path + ": cannot write the JUnit file";
    return false;
  }
  struct Counts {
    size_t tests = 0, failures = 0, errors = 0, skipped = 0;
    double time = 0;
  };
  // Used twice, first for the totals and then per suite, because the root element carries the sums
  // and has to be written before the suites.
  auto count = [](const FileResult &r) {
    Counts c;
    c.time = r.wall;
    if (r.status == FileResult::Status::kBad) {
      // A file that never ran still counts as one test, to agree with the single placeholder
      // testcase written for it below.
      c.tests = c.errors = 1;
    } else if (r.status == FileResult::Status::kNotOnCore) {
      c.tests = c.skipped = 1;
    } else {
      c.tests = r.steps.size();
      for (const auto &s : r.steps) {
        c.failures += s.outcome == Outcome::kFail;
        c.skipped += s.outcome == Outcome::kSkip;
      }
    }
    return c;
  };
  Counts total;
  for (const auto &r : results) {
    Counts c = count(r);
    total.tests += c.tests, total.failures += c.failures, total.errors += c.errors,
        total.skipped += c.skipped;
    total.time += c.time;
  }
  f << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  f << "<testsuites name=\"scenarios\" tests=\"" << total.tests << "\" failures=\"" << total.failures
    << "\" errors=\"" << total.errors << "\" skipped=\"" << total.skipped << "\" time=\""
    << wall_text(total.time) << "\">\n";
  for (const auto &r : results) {
    Counts c = count(r);
    std::string core(r.core);
    std::string stem = r.path.substr(r.path.rfind('/') + 1);
    stem = stem.substr(0, stem.rfind('.'));
    std::string classname = "scenarios." + stem;
    classname.append(".").append(core);
    // Escaped once here and then inserted as it is; a second pass would turn "&amp;" into
    // "&amp;amp;".
    classname = xml(classname);
    std::string suite = r.name;
    suite += " (" + core + ")";
    f << "  <testsuite name=\"" << xml(suite) << "\" file=\"" << xml(r.path) << "\" tests=\"" << c.tests
      << "\" failures=\"" << c.failures << "\" errors=\"" << c.errors << "\" skipped=\"" << c.skipped
      << "\" time=\"" << wall_text(r.wall) << "\">\n";
    f << "    <properties>\n      <property name=\"core\" value=\"" << core << "\"/>\n"
      << "      <property name=\"virtual_seconds\" value=\"" << wall_text(double(r.time) / double(kSecond))
      << "\"/>\n    </properties>\n";
    if (r.status == FileResult::Status::kBad) {
      f << "    <testcase name=\"load\" classname=\"" << classname << "\" file=\"" << xml(r.path)
        << "\" time=\"0\">\n      <error message=\"" << xml(r.error)
        << "\" type=\"bad file\"/>\n    </testcase>\n";
    } else if (r.status == FileResult::Status::kNotOnCore) {
      f << "    <testcase name=\"" << xml(r.name) << "\" classname=\"" << classname
        << "\" time=\"0\">\n      <skipped message=\"" << xml("runs on " + r.error)
        << "\"/>\n    </testcase>\n";
    }
    for (const auto &s : r.steps) {
      // The line number in the name keeps two steps with the same text apart.
      f << "    <testcase name=\"" << xml("line " + std::to_string(s.mark.line) + ": " + s.summary)
        << "\" classname=\"" << classname << "\" file=\"" << xml(r.path) << "\" line=\"" << s.mark.line
        << "\" time=\"" << wall_text(s.wall) << "\"";
      if (s.outcome == Outcome::kPass) {
        f << "/>\n";
      } else if (s.outcome == Outcome::kSkip) {
        // The fixed reason holds because Runner::run leaves a step skipped only after an earlier
        // one has failed.
        f << ">\n      <skipped message=\"an earlier step failed\"/>\n    </testcase>\n";
      } else {
        // The first detail line serves as the short message; the element's text repeats it with
        // the remaining lines and the virtual time.
        std::string message = s.detail.empty() ? "failed" : s.detail.front();
        f << ">\n      <failure message=\"" << xml(message) << "\" type=\"expectation\">"
          << xml("at " + time_text(s.time) + " of virtual time\n" + joined(s.detail))
          << "</failure>\n    </testcase>\n";
      }
    }
    f << "  </testsuite>\n";
  }
  f << "</testsuites>\n";
  // Pushes buffered data out before the check, so that an error such as a full disk shows in the
  // stream's state.
  f.flush();
  if (!f) {
    error = path + ": cannot write the JUnit file";
    return false;
  }
  return true;
}

} // namespace vboard::scenario
