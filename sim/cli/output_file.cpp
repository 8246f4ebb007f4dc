/*
 * Creates a hidden temporary file beside a target and later renames it over that target. The state
 * is temp_: create() sets it on success, commit() clears it after the rename, and the destructor
 * deletes the file it still names. same_file() stands apart and compares paths.
 */
#include "cli/output_file.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace vboard::cli {

namespace {

// The mode a newly created file gets, as open(2) would give it: 0666 less the process's umask.
// mkstemp makes its file 0600 whatever the umask, and a result file is no secret.
mode_t created_mode() {
  // umask can only be read by setting it, hence the second call; a mask of 022 gives 0644.
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

} // namespace

OutputFile::~OutputFile() {
  if (!temp_.empty()) {
    unlink(temp_.c_str());
  }
}

bool OutputFile::create(const std::string &target, std::string &error) {
  std::filesystem::path p(target);
  std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  std::string name = p.filename().string();
  if (name.empty() || std::filesystem::is_directory(p)) {
    error = "cannot write " + target + ": it is a folder";
    return false;
  }
  // The same folder keeps the later rename within one file system; out.vcd gives
  // ./.out.vcd.vboard-XXXXXX.
  std::string pattern = dir + "/." + name + ".vboard-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd < 0) {
    error = "cannot write " + target + ": " + std::strerror(errno);
    return false;
  }
  if (fchmod(fd, created_mode()) != 0) {
    // The message comes first, since close and unlink may change errno.
    error = "cannot write " + target + ": " + std::strerror(errno);
    close(fd);
    unlink(buf.data());
    return false;
  }
  close(fd);
  target_ = target;
  temp_ = buf.data();
  return true;
}

bool OutputFile::commit(std::string &error) {
  // With no file created there is nothing to rename, which counts as success.
  if (temp_.empty()) {
    return true;
  }
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    error = "cannot write " + target_ + ": " + std::strerror(errno);
    return false;
  }
  temp_.clear();
  return true;
}

bool same_file(const std::string &a, const std::string &b) {
  std::error_code ea, eb;
  auto ca = std::filesystem::weakly_canonical(a, ea), cb = std::filesystem::weakly_canonical(b, eb);
  // If either path cannot be resolved, only identical spelling counts as the same file.
  if (ea || eb) {
    return a == b;
  }
  return ca == cb;
}

} // namespace vboard::cli
