/*
 * Turns a run into lines of text and back, then makes the run again to prove the text right.
 * take_snapshot fills a Snapshot from a live rig, text() writes it out under a SHA-256, and
 * save_snapshot puts it on disk. load_snapshot and Snapshot::parse go the other way, and
 * restore_snapshot feeds the logged inputs to a new rig and compares state digests. Writer and
 * reader must agree word for word, and the digest must be built the same way at saving and at
 * restoring.
 */
#include "machine/snapshot.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/sha256.h"
#include "machine/emulated/emulated_core.h"
#include "machine/history.h"

namespace vboard {

const char *const kSnapshotNeedsEmulated =
    "snapshots and reverse execution need the emulated core (--core emulated): the native core runs the "
    "firmware's host build on a host thread, whose state cannot be saved";
const char *const kLogFull = "the run has received more input than a snapshot holds (64 MiB since power-on): it can "
                             "no longer be made again (no snapshot, no reverse execution)";
static_assert(Rig::kInputLog == size_t(64) << 20, "kLogFull names the input log's bound");

namespace {

constexpr std::string_view kMagic = "vboard snapshot ";
constexpr std::string_view kCheck = "check ";

// Two digits a byte, so "Hi" becomes 4869 and text with spaces or line feeds stays one word on its
// line. Empty text becomes "-", since the reader splits on blanks and would miss an empty word.
std::string hex_bytes(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (s.empty()) {
    return "-";
  }
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view s) {
  if (s == "-") {
    return std::string();
  }
  if (s.empty() || s.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(std::string(s.substr(i, 2)).c_str(), "%2x", &v) != 1) {
      return std::nullopt;
    }
    out += char(v);
  }
  return out;
}

// Indexed by RigInput::Kind's numeric value when writing, and the index found is cast back to a
// Kind when reading, so the order must follow the enum. The words themselves are part of the file
// format.
constexpr std::array<std::string_view, 9> kKindNames = {
    "tap", "hold", "press_at", "type", "type_at", "reset", "analog", "analog_at", "drive_pin_at"};

// An analog value, exactly: the double's bits in hex.
std::string value_bits(double v) {
  uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(bits));
  return buf;
}

// Takes exactly the 16 lowercase digits value_bits writes, so 1.0 is 3ff0000000000000. With the
// form checked first, stoull has no reason to throw.
std::optional<double> value_of(const std::string &hex) {
  if (hex.size() != 16 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return std::nullopt;
  }
  uint64_t bits = std::stoull(hex, nullptr, 16);
  double v = 0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Times in picoseconds, in decimal (they exceed 64 bits past about 213 days).
std::string dec(Picos t) {
  std::string out;
  do {
    out.insert(out.begin(), char('0' + int(t % 10)));
    t /= 10;
  } while (t != 0);
  return out;
}

// Reads one word of digits, with no sign. The limit of 30 digits keeps the value below 10^30,
// which is under 2^100, however long the word in the file is.
bool read_picos(std::istringstream &in, Picos &t) {
  std::string word;
  if (!(in >> word) || word.empty() || word.size() > 30) {
    return false;
  }
  t = 0;
  for (char c : word) {
    if (c < '0' || c > '9') {
      return false;
    }
    t = t * 10 + Picos(c - '0');
  }
  return true;
}

// The words after the kind must stay in the order parse_input reads them: button 1 held down at 5
// ps between runs gives "input 5 between hold 1 1".
std::string input_line(const RigInput &in) {
  std::ostringstream o;
  o << "input " << dec(in.at) << (in.mid_run ? " hook " : " between ") << kKindNames[size_t(in.kind)];
  switch (in.kind) {
  case RigInput::Kind::kTap:
    o << ' ' << int(in.button);
    break;
  case RigInput::Kind::kHold:
    o << ' ' << int(in.button) << ' ' << int(in.down);
    break;
  case RigInput::Kind::kPressAt:
    o << ' ' << int(in.button) << ' ' << dec(in.when) << ' ' << dec(in.duration);
    break;
  case RigInput::Kind::kType:
    o << ' ' << hex_bytes(in.text);
    break;
  case RigInput::Kind::kTypeAt:
    o << ' ' << dec(in.when) << ' ' << hex_bytes(in.text);
    break;
  case RigInput::Kind::kReset:
    break;
  case RigInput::Kind::kAnalog:
    o << ' ' << hex_bytes(in.text) << ' ' << value_bits(in.value);
    break;
  case RigInput::Kind::kAnalogAt:
    o << ' ' << dec(in.when) << ' ' << hex_bytes(in.text) << ' ' << value_bits(in.value);
    break;
  case RigInput::Kind::kDrivePinAt:
    o << ' ' << dec(in.when) << ' ' << in.pin.port << ' ' << in.pin.pin << ' ' << int(in.drive);
    break;
  }
  return o.str();
}

std::optional<RigInput> parse_input(std::istringstream &in) {
  RigInput r;
  std::string kind, when;
  if (!read_picos(in, r.at) || !(in >> when >> kind) || (when != "hook" && when != "between")) {
    return std::nullopt;
  }
  r.mid_run = when == "hook";
  size_t k = 0;
  while (k < kKindNames.size() && kKindNames[k] != kind) {
    ++k;
  }
  if (k == kKindNames.size()) {
    return std::nullopt;
  }
  r.kind = RigInput::Kind(k);
  // Both are read as int, since a uint8_t would take a character instead of a number. They start
  // at 0, which is in range, so kinds without a button pass the shared check below.
  int button = 0, down = 0;
  std::string text, value;
  bool ok = true;
  switch (r.kind) {
  case RigInput::Kind::kTap:
    ok = bool(in >> button);
    break;
  case RigInput::Kind::kHold:
    ok = bool(in >> button >> down);
    break;
  case RigInput::Kind::kPressAt:
    ok = bool(in >> button) && read_picos(in, r.when) && read_picos(in, r.duration);
    break;
  case RigInput::Kind::kType:
    ok = bool(in >> text);
    break;
  case RigInput::Kind::kTypeAt:
    ok = read_picos(in, r.when) && bool(in >> text);
    break;
  case RigInput::Kind::kReset:
    break;
  case RigInput::Kind::kAnalog:
    ok = bool(in >> text >> value);
    break;
  case RigInput::Kind::kAnalogAt:
    ok = read_picos(in, r.when) && bool(in >> text >> value);
    break;
  case RigInput::Kind::kDrivePinAt: {
    int drive = -1;
    ok = read_picos(in, r.when) && bool(in >> r.pin.port >> r.pin.pin >> drive) && r.pin.port >= 'A' &&
         r.pin.port <= 'F' && r.pin.pin >= 0 && r.pin.pin <= 7 && drive >= 0 && drive <= 2;
    r.drive = Drive(drive);
    break;
  }
  }
  if (!ok || button < 0 || button > 1 || down < 0 || down > 1) {
    return std::nullopt;
  }
  r.button = uint8_t(button);
  r.down = down != 0;
  // A kind that carries text has a non-empty word here, "-" standing for empty text, so an empty
  // string means the kind has none.
  if (!text.empty()) {
    auto t = unhex(text);
    if (!t) {
      return std::nullopt;
    }
    r.text = *t;
  }
  if (!value.empty()) {
    auto v = value_of(value);
    if (!v) {
      return std::nullopt;
    }
    r.value = *v;
  }
  std::string rest;
  if (in >> rest) {
    return std::nullopt;
  }
  return r;
}

std::string short_digest(const std::string &d) { return d.substr(0, 12); }

} // namespace

// The check covers the body with its last line feed included, so parse has to cut at the same
// byte: it keeps the line feed before "check " in the body it hashes.
std::string Snapshot::text() const {
  std::ostringstream o;
  o << kMagic << kVersion << '\n';
  o << "image " << image << '\n';
  o << "core " << core << '\n';
  o << "part " << part << '\n';
  o << "at " << dec(at) << (mid_run ? " hook" : "") << '\n';
  for (const RigInput &in : inputs) {
    o << input_line(in) << '\n';
  }
  o << "state " << state << '\n';
  std::string body = o.str();
  return body + std::string(kCheck) + Sha256::hex_of(body) + '\n';
}

std::optional<Snapshot> Snapshot::parse(std::string_view text, std::string &error) {
  if (!text.starts_with(kMagic)) {
    error = "not a vboard snapshot";
    return std::nullopt;
  }
  // With no line feed at all, substr takes the rest of the text. Such a text is refused at the
  // version or at the search for the check, before eol + 1 is used.
  size_t eol = text.find('\n');
  std::string version(text.substr(kMagic.size(), eol == std::string_view::npos ? eol : eol - kMagic.size()));
  // The version is compared before the check, so a file of another format is reported as such and
  // not as damaged.
  if (version != std::to_string(kVersion)) {
    error = "the snapshot is of format version " + version.substr(0, 16) + "; this vboard reads version " +
            std::to_string(kVersion);
    return std::nullopt;
  }
  // The check: the last line, over every byte before it.
  size_t check = text.rfind(std::string("\n") + std::string(kCheck));
  if (check == std::string_view::npos || !text.ends_with('\n')) {
    error = "the snapshot is cut short (it does not end with its check)";
    return std::nullopt;
  }
  std::string_view body = text.substr(0, check + 1);
  std::string_view sum = text.substr(check + 1 + kCheck.size());
  sum.remove_suffix(1);
  if (sum.size() != 64) {
    error = "the snapshot is cut short (it does not end with its check)";
    return std::nullopt;
  }
  if (Sha256::hex_of(body) != sum) {
    error = "the snapshot is damaged: its check does not match its contents";
    return std::nullopt;
  }
  Snapshot s;
  std::istringstream lines{std::string(body.substr(eol + 1))};
  std::string line;
  bool have_state = false, have_at = false;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    bool ok = true;
    if (key == "image") {
      ok = bool(in >> s.image);
    } else if (key == "core") {
      ok = bool(in >> s.core);
    } else if (key == "part") {
      ok = bool(in >> s.part);
    } else if (key == "at") {
      std::string hook;
      // The word after the time is optional: a failed read leaves hook empty, and a word other
      // than "hook" refuses the line. So "at 1500" is between runs and "at 1500 hook" is mid-run.
      ok = have_at = read_picos(in, s.at) && (!(in >> hook) || hook == "hook");
      s.mid_run = hook == "hook";
    } else if (key == "input") {
      auto r = parse_input(in);
      ok = r.has_value();
      if (ok) {
        s.inputs.push_back(std::move(*r));
      }
    } else if (key == "state") {
      ok = have_state = bool(in >> s.state);
    } else {
      ok = false;
    }
    if (!ok) {
      error = "the snapshot has a line this vboard does not read: " + line.substr(0, 60);
      return std::nullopt;
    }
  }
  // A matching check shows that the bytes are intact, not that the required lines are there.
  // Inputs may be absent, as a run can have had none.
  if (!have_state || !have_at || s.image.empty() || s.core.empty() || s.part.empty()) {
    error = "the snapshot lacks its image, core, part, time or state";
    return std::nullopt;
  }
  return s;
}

std::string file_digest(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    return {};
  }
  Sha256 h;
  std::array<char, 65536> buf{};
  // A short last read sets the fail state, so gcount decides whether there is a tail to hash:
  // 100,000 bytes are taken as 65,536 and then 34,464.
  while (f.read(buf.data(), buf.size()) || f.gcount() > 0) {
    h.add(buf.data(), size_t(f.gcount()));
  }
  return h.hex();
}

// The rig must have an emulated core, which take_snapshot and restore_snapshot both test before
// calling. The order, widths and set of fields define the digest, so changing any of them makes
// snapshots saved earlier fail to restore.
std::string state_digest(Rig &rig) {
  EmulatedCore &core = *rig.emulated();
  const Board &board = rig.board();
  Sha256 h;
  h.add_u64(uint64_t(board.sched.now()));
  h.add_u64(core.cycles());
  h.add_u64(core.instructions());
  for (unsigned r = 0; r <= unsigned(emulated::Reg::kD15); ++r) {
    h.add_u64(core.reg(emulated::Reg(r)));
  }
  std::vector<uint8_t> mem(emulated::kFlashSize);
  core.read_memory(emulated::kFlashBase, mem);
  h.add(mem.data(), mem.size());
  mem.resize(emulated::kRamSize);
  core.read_memory(emulated::kRamBase, mem);
  h.add(mem.data(), mem.size());
  for (int e = 0; e < Nvic::kExceptions; ++e) {
    // Pending goes in bit 0, active in bit 1 and the priority byte from bit 8, so they cannot
    // overlap: pending with priority 0x40 is 0x4001.
    h.add_u64(uint64_t(board.nvic.pending(e)) | uint64_t(board.nvic.active(e)) << 1 |
              uint64_t(board.nvic.priority_byte(e)) << 8);
  }
  h.add_u64(uint64_t(core.locked_up()));
  Rig::View v = rig.view();
  for (const Rgb &c : v.strip) {
    h.add_u64(uint64_t(c.r) | uint64_t(c.g) << 8 | uint64_t(c.b) << 16);
  }
  h.add_u64(uint64_t(v.board_led.r) | uint64_t(v.board_led.g) << 8 | uint64_t(v.board_led.b) << 16);
  for (double d : v.duties) {
    uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    h.add_u64(bits);
  }
  for (size_t i = 0; i < 2; ++i) {
    h.add_u64(uint64_t(v.pressed[i]) | uint64_t(v.held[i]) << 1);
  }
  h.add(v.part + '\n');
  h.add_u64(v.frames);
  h.add_u64(v.violations);
  // The line feed marks where the fault ends; without it, text moving from the fault to the
  // console after it could leave the digest the same.
  h.add(v.fault + '\n');
  h.add(rig.console_text());
  return h.hex();
}

std::optional<Snapshot> take_snapshot(Rig &rig, Picos asked, std::string &error) {
  if (rig.emulated() == nullptr) {
    error = kSnapshotNeedsEmulated;
    return std::nullopt;
  }
  if (!rig.inputs_complete()) {
    error = kLogFull;
    return std::nullopt;
  }
  Snapshot s;
  s.image = file_digest(rig.emulated()->image().path());
  if (s.image.empty()) {
    error = "the image " + rig.emulated()->image().path() + " can no longer be read";
    return std::nullopt;
  }
  s.core = std::string(rig.core().name());
  s.part = std::string(Strip::part_name(rig.board().strip.part()));
  s.at = asked;
  s.mid_run = rig.emulated()->running();
  s.inputs = rig.inputs();
  s.state = state_digest(rig);
  return s;
}

// Core, image and part are checked before `fresh` is touched, so a mismatch costs no run. From
// set_part on, a failure leaves the rig changed.
bool restore_snapshot(Rig &fresh, const Snapshot &s, std::string &error) {
  if (fresh.emulated() == nullptr) {
    error = kSnapshotNeedsEmulated;
    return false;
  }
  if (s.core != fresh.core().name()) {
    error = "the snapshot is of a run on the " + s.core + " core";
    return false;
  }
  std::string image = file_digest(fresh.emulated()->image().path());
  if (image != s.image) {
    error = "the snapshot belongs to another image (SHA-256 " + short_digest(s.image) + "..., " +
            fresh.emulated()->image().path() + " has " + short_digest(image) + "...)";
    return false;
  }
  auto part = Strip::part_from_name(s.part);
  if (!part) {
    error = "the snapshot names an LED part this vboard does not know: " + s.part;
    return false;
  }
  fresh.board().strip.set_part(*part);
  for (const RigInput &in : s.inputs) {
    if (in.at > s.at) {
      error = "the snapshot holds an input after its own time";
      return false;
    }
    replay_input(fresh, in);
  }
  // The last input may come well before s.at, so the remaining time is run here before the states
  // are compared.
  replay_to_time(fresh, s.at, s.mid_run);
  if (fresh.reset_requested() || state_digest(fresh) != s.state) {
    error = "the run made again from the snapshot's inputs did not reach the state it holds (at " +
            std::to_string(uint64_t(s.at / kMs)) +
            " ms): it was made by another build of vboard, or an input reached "
            "the board outside the rig";
    return false;
  }
  return true;
}

bool save_snapshot(const Snapshot &s, const std::string &path, std::string &error) {
  // The temporary sits in the target's own directory, so the rename can replace the old file in a
  // single step. The process id keeps apart two processes saving to one path.
  std::string temp = path + ".part" + std::to_string(getpid());
  std::string text = s.text();
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    f.write(text.data(), std::streamsize(text.size()));
    // Closing flushes what is still buffered, so a write that fails this late, as on a full disk,
    // is caught by the test below.
    f.close();
    if (!f) {
      std::remove(temp.c_str());
      error = "cannot write the snapshot " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot write the snapshot " + path + ": " + std::strerror(errno);
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

std::optional<Snapshot> load_snapshot(const std::string &path, std::string &error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = "cannot read the snapshot " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::stringstream text;
  text << f.rdbuf();
  auto s = Snapshot::parse(text.str(), error);
  if (!s) {
    error = path + ": " + error;
  }
  return s;
}

} // namespace vboard
