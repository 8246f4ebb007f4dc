#include "scenario/scenarios.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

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

// A FileResult through a pipe, from the child that ran it to the parent: fields in order, strings
// with their length in front.
class Encoder {
public:
  void num(uint64_t v) { text_ += std::to_string(v) + " "; }
  void str(const std::string &s) {
    num(s.size());
    text_ += s;
  }
  void lines(const std::vector<std::string> &v) {
    num(v.size());
    for (const auto &s : v) {
      str(s);
    }
  }
  void real(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    str(buf);
  }
  const std::string &text() const { return text_; }

private:
  std::string text_;
};

class Decoder {
public:
  explicit Decoder(const std::string &text) : text_(text) {}
  uint64_t num() {
    size_t end = text_.find(' ', at_);
    if (end == std::string::npos) {
      throw std::runtime_error("truncated");
    }
    uint64_t v = std::stoull(text_.substr(at_, end - at_));
    at_ = end + 1;
    return v;
  }
  std::string str() {
    size_t n = size_t(num());
    if (at_ + n > text_.size()) {
      throw std::runtime_error("truncated");
    }
    std::string s = text_.substr(at_, n);
    at_ += n;
    return s;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> v(static_cast<size_t>(num()));
    for (auto &s : v) {
      s = str();
    }
    return v;
  }
  double real() { return std::stod(str()); }

private:
  const std::string &text_;
  size_t at_ = 0;
};

std::string encode(const FileResult &r) {
  Encoder e;
  e.num(uint64_t(r.status));
  e.str(r.error);
  e.num(uint64_t(r.time));
  e.real(r.wall);
  e.num(r.steps.size());
  for (const auto &s : r.steps) {
    e.num(uint64_t(s.outcome));
    e.num(uint64_t(s.time));
    e.real(s.wall);
    e.lines(s.detail);
    e.lines(s.blocks);
  }
  return e.text();
}

// Into `r`, which holds the file's path, name, core and steps as parsed.
void decode(const std::string &text, FileResult &r) {
  Decoder d(text);
  r.status = FileResult::Status(d.num());
  r.error = d.str();
  r.time = Picos(d.num());
  r.wall = d.real();
  size_t n = size_t(d.num());
  if (n != r.steps.size()) {
    throw std::runtime_error("step count");
  }
  for (auto &s : r.steps) {
    s.outcome = Outcome(d.num());
    s.time = Picos(d.num());
    s.wall = d.real();
    s.detail = d.lines();
    s.blocks = d.lines();
  }
}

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
FileResult run_here(const Scenario &sc, const CoreRequest &request, const ScenarioOptions::Watch *watch = nullptr) {
  Rig rig(request);
  std::function<void()> done = watch != nullptr && *watch ? (*watch)(rig, sc) : std::function<void()>();
  FileResult r = Runner(rig, sc).run();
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
    _exit(status);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("");
    }
    decode(text, r);
  } catch (const std::exception &) {
    r = empty_result(sc, request.name);
    r.status = FileResult::Status::kFail;
    r.error = WIFSIGNALED(status) ? "the run ended on signal " + std::to_string(WTERMSIG(status))
                                  : "the run ended without a result (status " +
                                        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
  }
  return r;
}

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
    Board board;
    lines = line_names(board);
  }
  std::vector<Scenario> scenarios;
  std::vector<FileResult> results;
  for (const auto &path : files) {
    try {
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
  auto finish = [&](int status) {
    out << summary_line(results) << "\n";
    std::string error;
    if (!opts.junit_path.empty() && !write_junit(opts.junit_path, results, error)) {
      out << error << "\n";
      return 2;
    }
    return status;
  };
  if (!results.empty()) {
    return finish(2);
  }

  std::string image = opts.core.image_path.empty() ? shipped_image() : opts.core.image_path;
  const std::string emulated_core(EmulatedCore::kName);
  bool emulated = false;
  for (const Scenario &sc : scenarios) {
    emulated = emulated || (sc.runs_on(emulated_core) &&
                            std::find(opts.cores.begin(), opts.cores.end(), emulated_core) != opts.cores.end());
  }
  if (emulated) {
    try {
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
