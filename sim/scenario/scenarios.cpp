/*
 * Takes scenario files from paths to an exit status: it parses all of them, runs each on the
 * selected cores and writes reports, a summary and, if asked, a JUnit file. Parsing comes wholly
 * before running, so one bad file stops the batch before any step is taken. A core flagged
 * in_process gets a forked child, which sends its FileResult back through a pipe as CBOR; other
 * cores run in the calling process, where the watch hook can follow them. The parent fills path,
 * name, core and step texts from the parsed scenario, so only what the run produced crosses the
 * pipe.
 */
#include "scenario/scenarios.h"

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "machine/board.h"
#include "machine/emulated/elf_image.h"
#include "machine/emulated/emulated_core.h"
#include "machine/native_core.h"
#include "machine/rig.h"
#include "scenario/parser.h"
#include "scenario/report.h"
#include "scenario/runner.h"

namespace vboard::scenario {

namespace {

using nlohmann::json;

bool same_file(const std::string &a, const std::string &b) {
  // The error code keeps equivalent() from throwing when a path does not exist; it then returns
  // false, so a missing file matches only a path spelled the same.
  std::error_code ec;
  return a == b || std::filesystem::equivalent(a, b, ec);
}

// Why the JUnit file cannot go where it is asked for, or "": not over a scenario file, and in a
// folder that takes it (found before the run, not after it).
std::string junit_place(const std::string &path, const std::vector<std::string> &files) {
  for (const std::string &f : files) {
    if (same_file(f, path)) {
      return "names the scenario file " + f + ", which it would overwrite";
    }
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    return "is a directory";
  }
  // A bare file name such as "out.xml" has an empty parent path, which stands for the current
  // folder.
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) {
    dir = ".";
  }
  if (!fs::is_directory(dir, ec)) {
    return "no folder " + dir.string();
  }
  // An existing file must itself be writable; for a new one it is the folder that must allow
  // creating it.
  bool exists = fs::exists(path, ec);
  if (access(exists ? path.c_str() : dir.c_str(), W_OK) != 0) {
    return std::string("cannot be written: ") + std::strerror(errno);
  }
  return "";
}

// A FileResult through a pipe, from the child that ran it to the parent: as a JSON value in the
// library's binary form (CBOR), its texts as byte strings, since console output is any bytes.
json bytes(const std::string &s) { return json::binary(std::vector<uint8_t>(s.begin(), s.end())); }

// get_binary() throws when the value is not a byte string, which decode() relies on to reject a
// malformed result.
std::string bytes_of(const json &j) {
  const auto &b = j.get_binary();
  return {b.begin(), b.end()};
}

json lines(const std::vector<std::string> &v) {
  json out = json::array();
  for (const auto &s : v) {
    out.push_back(bytes(s));
  }
  return out;
}

std::vector<std::string> lines(const json &j) {
  std::vector<std::string> out;
  for (const json &s : j) {
    out.push_back(bytes_of(s));
  }
  return out;
}

// Marks and summaries are left out, since the parent has them from the scenario; steps therefore
// have to stay in order, as decode() matches them by index.
std::string encode(const FileResult &r) {
  json steps = json::array();
  for (const auto &s : r.steps) {
    steps.push_back({{"outcome", int(s.outcome)},
                     {"time", uint64_t(s.time)},
                     {"wall", s.wall},
                     {"detail", lines(s.detail)},
                     {"blocks", lines(s.blocks)}});
  }
  json j = {{"status", int(r.status)},
            {"error", bytes(r.error)},
            {"time", uint64_t(r.time)},
            {"wall", r.wall},
            {"steps", steps}};
  std::vector<uint8_t> cbor = json::to_cbor(j);
  return {cbor.begin(), cbor.end()};
}

// Into `r`, which holds the file's path, name, core and steps as parsed. Throws on a result that
// is not whole.
void decode(const std::string &data, FileResult &r) {
  // Empty or cut-off data throws here, so a child that wrote only part of its result cannot pass
  // for a finished run.
  json j = json::from_cbor(data);
  r.status = FileResult::Status(j.at("status").get<int>());
  r.error = bytes_of(j.at("error"));
  r.time = Picos(j.at("time").get<uint64_t>());
  r.wall = j.at("wall").get<double>();
  const json &steps = j.at("steps");
  // Checked before the loop, because r.steps is indexed by the positions of the received array.
  if (steps.size() != r.steps.size()) {
    throw std::runtime_error("step count");
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    const json &in = steps[i];
    StepResult &s = r.steps[i];
    s.outcome = Outcome(in.at("outcome").get<int>());
    s.time = Picos(in.at("time").get<uint64_t>());
    s.wall = in.at("wall").get<double>();
    s.detail = lines(in.at("detail"));
    s.blocks = lines(in.at("blocks"));
  }
}

// One StepResult per scenario step, in the same order: the frame decode() fills in, and also the
// result reported when a run yields none.
FileResult empty_result(const Scenario &sc, const std::string &core) {
  FileResult r;
  r.path = sc.path;
  r.name = sc.name;
  r.core = core;
  for (const Step &s : sc.steps) {
    StepResult sr;
    sr.mark = s.mark;
    sr.summary = s.summary;
    r.steps.push_back(std::move(sr));
  }
  return r;
}

// The file on the core `request` names, in this process.
FileResult run_here(const Scenario &sc, const CoreRequest &request,
                    const ScenarioOptions::Watch *watch = nullptr) {
  RigHolder holder(std::make_unique<Rig>(request));
  std::function<void()> done = watch != nullptr && *watch ? (*watch)(holder, sc) : std::function<void()>();
  // The Runner is a temporary, gone by the end of this statement, so done() runs after it but
  // while the holder and its rig still exist.
  FileResult r = Runner(holder, sc).run();
  if (done) {
    done();
  }
  return r;
}

// In a child process, so that the file starts from the firmware's image as loaded.
FileResult run_apart(const Scenario &sc, const CoreRequest &request) {
  FileResult r = empty_result(sc, request.name);
  int fds[2];
  if (pipe(fds) != 0) {
    r.status = FileResult::Status::kFail;
    r.error = std::string("cannot start the run: ") + std::strerror(errno);
    return r;
  }
  // Output still buffered at the fork would be copied into the child and printed twice, as the
  // child flushes its own streams before leaving.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    r.status = FileResult::Status::kFail;
    r.error = std::string("cannot start the run: ") + std::strerror(errno);
    return r;
  }
  if (pid == 0) {
    close(fds[0]);
    int status = 0;
    try {
      std::string text = encode(run_here(sc, request));
      // write() may take fewer bytes than offered, so the loop goes on from where the last call
      // stopped.
      for (size_t at = 0; at < text.size();) {
        ssize_t n = write(fds[1], text.data() + at, text.size() - at);
        if (n <= 0) {
          status = 1;
          break;
        }
        at += size_t(n);
      }
    } catch (const std::exception &e) {
      std::fprintf(stderr, "%s: %s\n", sc.path.c_str(), e.what());
      status = 1;
    }
    close(fds[1]);
    std::fflush(nullptr);
    // _exit() skips the exit handlers and static destructors the child inherited, which belong to
    // the parent.
    _exit(status);
  }
  // The parent's copy of the write end must go first: read() reports the end of data only when no
  // process holds that end open.
  close(fds[1]);
  std::string text;
  char buf[4096];
  // Read to the end before waiting for the child: a result larger than the pipe's buffer would
  // block the child in write(), and waitpid() would never return.
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    text.append(buf, size_t(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  try {
    // The text of this exception is unused; it only leads to the handler below, which words the
    // error from the wait status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("");
    }
    decode(text, r);
  } catch (const std::exception &) {
    // decode() may have filled part of r before it threw, so the result starts again from blank. A
    // child killed by signal 11 gives "the run ended on signal 11"; one that exits with 1 gives
    // "(status 1)".
    r = empty_result(sc, request.name);
    r.status = FileResult::Status::kFail;
    r.error = WIFSIGNALED(status) ? "the run ended on signal " + std::to_string(WTERMSIG(status))
                                  : "the run ended without a result (status " +
                                        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
  }
  return r;
}

// For cores "a" and "b" this gives "a and b only".
std::string cores_text(const Scenario &sc) {
  std::string s;
  for (const std::string &c : sc.cores) {
    s += (s.empty() ? "" : " and ") + c;
  }
  return s + " only";
}

} // namespace

int run_scenarios(const std::vector<std::string> &files, const ScenarioOptions &opts, std::ostream &out) {
  LineNames lines;
  {
    // This board serves only to list the line names the parser accepts, and is gone before any
    // scenario runs.
    Board board;
    lines = line_names(board);
  }
  if (!opts.junit_path.empty()) {
    std::string error = junit_place(opts.junit_path, files);
    if (!error.empty()) {
      std::fprintf(stderr, "vboard: --junit %s: %s\n", opts.junit_path.c_str(), error.c_str());
      return 2;
    }
  }
  std::vector<Scenario> scenarios;
  std::vector<FileResult> results;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string &path = files[i];
    try {
      // Compares with the earlier files only, so the first mention is parsed and the repeat is the
      // one reported, even when its path is spelled differently.
      for (size_t j = 0; j < i; ++j) {
        if (same_file(files[j], path)) {
          throw FileError(path, Mark{}, "given twice (first as " + files[j] + ")");
        }
      }
      scenarios.push_back(parse_file(path, lines));
    } catch (const FileError &e) {
      out << e.what() << "\n";
      FileResult r;
      r.path = path;
      r.core = opts.cores.empty() ? every_core().front() : opts.cores.front();
      r.status = FileResult::Status::kBad;
      r.error = e.what();
      results.push_back(std::move(r));
    }
  }
  // Captures results by reference, so it sums up whatever has been gathered when called. A JUnit
  // file that cannot be written turns any status into 2.
  auto finish = [&](int status) {
    out << summary_line(results) << "\n";
    std::string error;
    if (!opts.junit_path.empty() && !write_junit(opts.junit_path, results, error)) {
      out << error << "\n";
      return 2;
    }
    return status;
  };
  // Up to here only bad files have added results, so a non-empty list means at least one file was
  // rejected.
  if (!results.empty()) {
    return finish(2);
  }

  std::string image = opts.core.image_path.empty() ? shipped_image() : opts.core.image_path;
  const std::string emulated_core(EmulatedCore::kName);
  bool emulated = false;
  for (const Scenario &sc : scenarios) {
    // The image matters only if some file names the emulated core and the options select it too;
    // otherwise a missing image does not stop the run.
    emulated = emulated || (sc.runs_on(emulated_core) && std::find(opts.cores.begin(), opts.cores.end(),
                                                                   emulated_core) != opts.cores.end());
  }
  if (emulated) {
    try {
      // The loaded image is dropped; this is a trial, so that an unreadable one is reported once
      // before the runs begin.
      ElfImage::load(image);
    } catch (const std::exception &e) {
      out << e.what() << " (the emulated core's image; make target builds firmware.elf)\n";
      return 2;
    }
  }

  int status = 0;
  for (const Scenario &sc : scenarios) {
    for (const std::string &core : opts.cores) {
      FileResult r;
      if (!sc.runs_on(core)) {
        r = empty_result(sc, core);
        // With no steps listed, the report shows a skip and its reason; kNotOnCore leaves the exit
        // status as it was.
        r.steps.clear();
        r.status = FileResult::Status::kNotOnCore;
        r.error = cores_text(sc);
      } else {
        CoreRequest request = opts.core;
        request.name = core;
        request.image_path = core == emulated_core ? image : "";
        try {
          // A core that runs the program's own host build finds its statics as loaded only in a
          // fresh process.
          r = find_core(core)->in_process ? run_apart(sc, request) : run_here(sc, request, &opts.watch);
        } catch (const std::exception &e) {
          r = empty_result(sc, core);
          r.status = FileResult::Status::kFail;
          r.error = std::string("the run stopped: ") + e.what();
        }
      }
      write_report(out, r, opts.color);
      out.flush();
      if (r.status == FileResult::Status::kFail) {
        status = 1;
      }
      results.push_back(std::move(r));
    }
  }
  return finish(status);
}

} // namespace vboard::scenario
