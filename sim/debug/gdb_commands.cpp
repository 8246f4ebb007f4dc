/*
 * Turns a GDB remote-protocol packet into an Answer: reply text, console output and a `go` request
 * that DebugRun carries out. handle() picks by the first character and passes q, Q and v packets
 * on to query() and vpacket(). Accepted continue, step and reverse packets get no reply here:
 * theirs is the text stop_reply() builds once the processor halts, which is also kept in
 * last_stop_ for a later '?'. Arguments that do not parse get an error code, and an unknown packet
 * gets an empty reply.
 */
#include "debug/gdb_commands.h"

#include <algorithm>
#include <cstdio>
#include <span>

#include "debug/gdb_server.h"
#include "debug/hex.h"
#include "debug/packet_reader.h"
#include "debug/target_description.h"

namespace vboard::debug {

namespace {

constexpr const char *kSupported =
    "PacketSize=4000;QStartNoAckMode+;qXfer:features:read+;qXfer:memory-map:read+;"
    "swbreak+;hwbreak+;vContSupported+;ReverseStep+;ReverseContinue+";
// The string above spells the size by hand, in hexadecimal. A change of kPacketSize stops the
// build here until string and check are brought in line.
static_assert(GdbServer::kPacketSize == 0x4000, "PacketSize in qSupported");
// The most memory one reply carries: two digits a byte within the packet size.
constexpr size_t kMaxRead = GdbServer::kPacketSize / 2 - 16;
// E01 answers a malformed packet or a register access that failed, E02 memory or flash the target
// refused, E03 a point it could not insert or remove.
const char *const kBad = "E01", *const kNoAccess = "E02", *const kNoPoint = "E03";

// "A,B" into two hexadecimal numbers.
std::optional<std::pair<uint64_t, uint64_t>> pair_of(std::string_view s, char sep = ',') {
  size_t c = s.find(sep);
  if (c == std::string_view::npos) {
    return std::nullopt;
  }
  auto a = parse_hex(s.substr(0, c)), b = parse_hex(s.substr(c + 1));
  if (!a || !b) {
    return std::nullopt;
  }
  return std::make_pair(*a, *b);
}

// A 32-bit address, or nullopt for a number wider than the processor's addresses.
std::optional<uint32_t> address_of(std::string_view s) {
  auto v = parse_hex(s);
  // Narrowing a wider number would drop its high bits and silently name another address.
  if (!v || *v > 0xFFFFFFFF) {
    return std::nullopt;
  }
  return uint32_t(*v);
}

// "ADDR,LEN" as a range of the 32-bit address space: at least one byte, neither number wider than
// 32 bits, and not running past the top of the address space.
struct Range {
  uint32_t addr;
  uint32_t len;
};
std::optional<Range> range_of(std::string_view s) {
  auto r = pair_of(s);
  // Both numbers are held to 32 bits before they are added, so the 64-bit sum cannot wrap.
  // "fffffffc,4" ends exactly at 2^32 and passes; "fffffffc,5" is refused.
  if (!r || r->first > 0xFFFFFFFF || r->second == 0 || r->second > 0xFFFFFFFF ||
      r->first + r->second > uint64_t(1) << 32) {
    return std::nullopt;
  }
  return Range{uint32_t(r->first), uint32_t(r->second)};
}

// An empty text is still a reply, which GDB reads as "not supported". Leaving `reply` unset sends
// nothing at all.
GdbCommands::Answer reply(std::string text) {
  GdbCommands::Answer a;
  a.reply = std::move(text);
  return a;
}

// A register value sent in target byte order (least significant byte first).
std::optional<uint64_t> le_value(std::string_view hex, unsigned bytes) {
  auto b = from_hex(hex);
  if (!b || b->size() != bytes) {
    return std::nullopt;
  }
  // "78563412" with 4 bytes gives 0x12345678. Each byte is widened before its shift, which reaches
  // 56 for an 8-byte register; `bytes` must not exceed 8.
  uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    v |= uint64_t((*b)[i]) << (8 * i);
  }
  return v;
}

// The stop reply's signal for a fault, in GDB's numbers (those of Linux for these).
const char *fault_signal(FaultKind kind) {
  // The text is only the start of a stop reply; stop_reply() appends the registers and the thread.
  switch (kind) {
  case FaultKind::kBus:
  case FaultKind::kStacking:
    return "T0a"; // SIGBUS
  case FaultKind::kUndefined:
  case FaultKind::kNoCoprocessor:
  case FaultKind::kInvalidState:
    return "T04"; // SIGILL
  case FaultKind::kBreakpoint:
    return "T05"; // SIGTRAP: a BKPT instruction
  default:
    return "T0b"; // SIGSEGV
  }
}

} // namespace

GdbCommands::Answer GdbCommands::handle(std::string_view p) {
  // p[0] below needs at least one character.
  if (p.empty()) {
    return reply("");
  }
  std::string_view args = p.substr(1);
  switch (p[0]) {
  case '?':
    // DebugRun::halt() builds the stop reply even when it does not send it, so a debugger that has
    // just attached learns of its own halt here.
    return reply(last_stop_);
  case 'g':
    return reply(read_registers());
  case 'G':
    return reply(write_registers(args));
  case 'p': {
    auto n = parse_hex(args);
    auto r = n ? target_.read_register(size_t(*n)) : std::nullopt;
    return reply(r ? to_hex_le(r->first, r->second) : kBad);
  }
  case 'P': {
    size_t eq = args.find('=');
    auto n = parse_hex(args.substr(0, eq));
    // The register is read first to learn its width, which the value must match exactly.
    // "Pf=00010008" writes 0x08000100 to register 15.
    auto r = n && eq != std::string_view::npos ? target_.read_register(size_t(*n)) : std::nullopt;
    auto v = r ? le_value(args.substr(eq + 1), r->second) : std::nullopt;
    return reply(v && target_.write_register(size_t(*n), *v) ? "OK" : kBad);
  }
  case 'm':
    return reply(read_memory(args));
  case 'M':
    return reply(write_memory(args, false));
  case 'X':
    return reply(write_memory(args, true));
  case 'c':
  case 's':
  case 'C':
  case 'S':
    return resume(p[0], args);
  case 'b':
    if (p == "bs" || p == "bc") {
      Answer a;
      a.go = p == "bs" ? Go::kReverseStep : Go::kReverseContinue;
      return a;
    }
    return reply("");
  case 'D': {
    // DebugRun sends the reply before it acts on `go`, so the OK leaves before the connection is
    // hung up.
    Answer a = reply("OK");
    a.go = Go::kDetach;
    return a;
  }
  case 'k': {
    Answer a;
    a.go = Go::kKill;
    return a;
  }
  case 'H':
  case 'T':
    return reply("OK"); // the one thread
  case 'Z':
  case 'z':
    return reply(point(args, p[0] == 'Z'));
  case 'q':
  case 'Q':
    return query(p);
  case 'v':
    return vpacket(p);
  default:
    return reply("");
  }
}

GdbCommands::Answer GdbCommands::query(std::string_view p) {
  if (p.starts_with("qSupported")) {
    return reply(kSupported);
  }
  if (p == "QStartNoAckMode") {
    Answer a = reply("OK");
    // Takes effect after the OK has been sent, since DebugRun switches modes only once the reply
    // is out.
    a.no_ack = true;
    return a;
  }
  if (p == "qAttached" || p.starts_with("qAttached:")) {
    return reply("1"); // attached to a running board: leaving detaches, it does not kill
  }
  if (p == "qC") {
    return reply("QC1");
  }
  if (p == "qfThreadInfo") {
    return reply("m1");
  }
  if (p == "qsThreadInfo") {
    return reply("l");
  }
  if (p.starts_with("qThreadExtraInfo,")) {
    return reply(to_hex("Cortex-M4F"));
  }
  if (p.starts_with("qSymbol:")) {
    return reply("OK");
  }
  if (p.starts_with("qXfer:features:read:")) {
    // 20 is the length of the prefix just matched, and 11 below that of "target.xml:"; what
    // remains is "OFFSET,LENGTH" for xfer().
    std::string_view rest = p.substr(20);
    if (!rest.starts_with("target.xml:")) {
      return reply("E00");
    }
    return reply(xfer(rest.substr(11), target_xml()));
  }
  if (p.starts_with("qXfer:memory-map:read::")) {
    return reply(xfer(p.substr(23), memory_map_xml()));
  }
  if (p.starts_with("qRcmd,")) {
    auto cmd = from_hex(p.substr(6));
    if (!cmd) {
      return reply(kBad);
    }
    // The command's text travels as a console packet, which DebugRun sends ahead of the OK that
    // ends the command.
    std::string text = monitor_.run(std::string(cmd->begin(), cmd->end()));
    Answer a = reply("OK");
    a.output.push_back(std::string("O").append(
        to_hex(text))); // (appended: GCC 12 at -O3 warns falsely about a prepended literal)
    return a;
  }
  return reply("");
}

GdbCommands::Answer GdbCommands::vpacket(std::string_view p) {
  if (p == "vCont?") {
    return reply("vCont;c;C;s;S;r");
  }
  if (p.starts_with("vCont;")) {
    // The first action that applies to the one thread (all of them do).
    std::string_view action = p.substr(6);
    // "s:1;c" is cut to "s:1" and then to "s". The thread suffix has to go before the range of an
    // 'r' action is parsed, or it would end up in the second number.
    action = action.substr(0, action.find(';'));
    action = action.substr(0, action.find(':'));
    if (action.empty()) {
      return reply(kBad);
    }
    if (action[0] == 'r') {
      auto range = pair_of(action.substr(1));
      if (!range || range->first > 0xFFFFFFFF || range->second > 0xFFFFFFFF) {
        return reply(kBad);
      }
      Answer a;
      a.go = Go::kRangeStep;
      a.range_start = uint32_t(range->first);
      a.range_end = uint32_t(range->second);
      return a;
    }
    if (action[0] == 'c' || action[0] == 'C' || action[0] == 's' || action[0] == 'S') {
      Answer a;
      a.go = action[0] == 'c' || action[0] == 'C' ? Go::kContinue : Go::kStep;
      return a;
    }
    return reply(kBad);
  }
  if (p.starts_with("vFlashErase:")) {
    auto range = range_of(p.substr(12));
    if (!range) {
      return reply(kBad);
    }
    return reply(target_.erase_flash(range->addr, range->len) ? "OK" : kNoAccess);
  }
  if (p.starts_with("vFlashWrite:")) {
    std::string_view rest = p.substr(12);
    size_t colon = rest.find(':');
    auto addr = colon == std::string_view::npos ? std::nullopt : address_of(rest.substr(0, colon));
    auto data = addr ? unescape(rest.substr(colon + 1)) : std::nullopt;
    // The tests run in this order because `addr` holds a value whenever `data` does. The sum is
    // made in 64 bits, so data running past the top of the address space is caught.
    if (!data || data->empty() || *addr + uint64_t(data->size()) > uint64_t(1) << 32) {
      return reply(kBad);
    }
    const std::vector<uint8_t> bytes(data->begin(), data->end());
    return reply(target_.program_flash(*addr, bytes) ? "OK" : kNoAccess);
  }
  if (p == "vFlashDone") {
    return reply("OK");
  }
  if (p.starts_with("vKill")) {
    Answer a = reply("OK");
    a.go = Go::kKill;
    return a;
  }
  return reply("");
}

// Values are joined without separators in the order of registers(), so GDB finds each one by the
// widths alone. Every index of that table must be readable, as the result is used unchecked.
std::string GdbCommands::read_registers() {
  std::string out;
  for (size_t n = 0; n < registers().size(); ++n) {
    auto r = target_.read_register(n);
    out += to_hex_le(r->first, r->second);
  }
  return out;
}

std::string GdbCommands::write_registers(std::string_view hex) {
  // Every value is read before any register is written: a packet that fails changes nothing.
  std::vector<uint64_t> values;
  size_t at = 0;
  for (const auto &r : registers()) {
    unsigned bytes = r.bits / 8;
    size_t digits = size_t(2) * bytes;
    auto v = at + digits <= hex.size() ? le_value(hex.substr(at, digits), bytes) : std::nullopt;
    if (!v) {
      return kBad;
    }
    values.push_back(*v);
    at += digits;
  }
  // Digits left over mean the sender assumes another register layout, so nothing is written.
  if (at != hex.size()) {
    return kBad;
  }
  for (size_t n = 0; n < values.size(); ++n) {
    target_.write_register(n, values[n]);
  }
  return "OK";
}

std::string GdbCommands::read_memory(std::string_view args) {
  auto range = range_of(args);
  if (!range) {
    return kBad;
  }
  // A longer read gets what one reply holds; GDB asks again for the rest.
  auto bytes = target_.read_memory(range->addr, std::min<size_t>(range->len, kMaxRead));
  // The cap of 8176 bytes makes 16352 digits, which fits the 16384 of a packet.
  return bytes ? to_hex(bytes->data(), bytes->size()) : kNoAccess;
}

std::string GdbCommands::write_memory(std::string_view args, bool binary) {
  size_t colon = args.find(':');
  std::string_view head = args.substr(0, colon),
                   body = args.substr(colon == std::string_view::npos ? 0 : colon + 1);
  if (colon == std::string_view::npos) {
    return kBad;
  }
  // This has to come before range_of(), which refuses a length of zero.
  if (binary && head.ends_with(",0") && body.empty()) {
    // "X addr,0:": GDB asks whether X works at all.
    return address_of(head.substr(0, head.size() - 2)) ? "OK" : kBad;
  }
  auto range = range_of(head);
  std::optional<std::vector<uint8_t>> bytes;
  if (!range) {
    return kBad;
  }
  if (binary) {
    if (auto data = unescape(body)) {
      bytes.emplace(data->begin(), data->end());
    }
  } else {
    bytes = from_hex(body);
  }
  // The length counts decoded bytes, after unescaping or hex decoding: "20000000,2:abcd" matches
  // with two bytes.
  if (!bytes || bytes->size() != range->len) {
    return kBad;
  }
  return target_.write_memory(range->addr, *bytes) ? "OK" : kNoAccess;
}

std::string GdbCommands::point(std::string_view args, bool insert) {
  // "TYPE,ADDR,KIND" with conditions or commands after a ';' (not supported, and ignored).
  args = args.substr(0, args.find(';'));
  size_t c = args.find(',');
  auto type = c == std::string_view::npos ? std::nullopt : parse_hex(args.substr(0, c));
  auto rest = c == std::string_view::npos ? std::nullopt : pair_of(args.substr(c + 1));
  if (!type || !rest || rest->first > 0xFFFFFFFF || rest->second > 0xFFFFFFFF) {
    return kBad;
  }
  // The empty reply tells GDB the type is unsupported, whereas E03 reports a supported one that
  // failed.
  if (*type > 4) {
    return ""; // a kind of point this target does not have
  }
  uint32_t addr = uint32_t(rest->first), len = uint32_t(rest->second);
  bool ok =
      insert ? target_.insert_point(int(*type), addr, len) : target_.remove_point(int(*type), addr, len);
  return ok ? "OK" : kNoPoint;
}

std::string GdbCommands::xfer(std::string_view args, const std::string &object) {
  auto range = pair_of(args);
  if (!range) {
    return kBad;
  }
  // Also keeps substr() below from throwing on an offset past the end.
  if (range->first >= object.size()) {
    return "l";
  }
  std::string chunk =
      object.substr(size_t(range->first), size_t(std::min<uint64_t>(range->second, kMaxRead)));
  // 'm' makes GDB ask for more, 'l' ends the transfer. For a 5000-byte object, "0,1000" returns
  // 4096 bytes with 'm', then "1000,1000" the last 904 with 'l'.
  bool last = range->first + chunk.size() >= object.size();
  return std::string(last ? "l" : "m").append(chunk);
}

GdbCommands::Answer GdbCommands::resume(char action, std::string_view args) {
  // "c[ADDR]", "s[ADDR]", "Csig[;ADDR]", "Ssig[;ADDR]": the signal means nothing here.
  if (action == 'C' || action == 'S') {
    // "05;8000100" leaves "8000100", and "05" alone leaves nothing, so the processor resumes where
    // it stands.
    size_t semi = args.find(';');
    args = semi == std::string_view::npos ? std::string_view() : args.substr(semi + 1);
  }
  if (!args.empty()) {
    auto addr = address_of(args);
    if (!addr) {
      return reply(kBad);
    }
    // Register 15 is the PC. It is set before `go` is returned, and a bad address has already left
    // with an error, so the processor stays halted.
    target_.write_register(15, *addr);
  }
  Answer a;
  a.go = action == 'c' || action == 'C' ? Go::kContinue : Go::kStep;
  return a;
}

std::string GdbCommands::stop_reply(const StopReason &why) {
  if (why.kind == StopReason::Kind::kExited) {
    char buf[8];
    // A status above 128 follows the shell's convention for death by a signal: 130 becomes "X02",
    // while 3 becomes "W03".
    if (why.status > 128) {
      std::snprintf(buf, sizeof buf, "X%02x", unsigned(why.status - 128) & 0xFF);
    } else {
      std::snprintf(buf, sizeof buf, "W%02x", unsigned(why.status) & 0xFF);
    }
    last_stop_ = buf;
    return last_stop_;
  }
  std::string r;
  switch (why.kind) {
  case StopReason::Kind::kInterrupt:
    r = "T02";
    break;
  case StopReason::Kind::kFault:
    r = fault_signal(why.fault);
    break;
  case StopReason::Kind::kBreakpoint:
    r = target_.hardware_breakpoint(why.addr) ? "T05hwbreak:;" : "T05swbreak:;";
    break;
  case StopReason::Kind::kWatchpoint: {
    const char *kind = why.access == emulated::Access::kWrite  ? "watch"
                       : why.access == emulated::Access::kRead ? "rwatch"
                                                               : "awatch";
    char buf[48];
    std::snprintf(buf, sizeof buf, "T05%s:%08x;", kind, unsigned(why.addr));
    r = buf;
    break;
  }
  case StopReason::Kind::kHistoryBegin:
    // Tells GDB that going back reached the start of the history, not a breakpoint.
    r = "T05replaylog:begin;";
    break;
  default:
    r = "T05";
  }
  // The registers GDB looks at first come along: SP, LR, PC and xPSR.
  for (size_t n : {13, 14, 15, 16}) {
    // Values come from the target at this moment, so after a swap of rigs the target must be
    // rebound first, as DebugRun::rebind() does. A PC of 0x08000100 is sent as "0f:00010008;".
    auto v = target_.read_register(n);
    char num[8];
    std::snprintf(num, sizeof num, "%02zx:", n);
    r.append(num).append(to_hex_le(v->first, v->second)).append(";");
  }
  r += "thread:1;";
  last_stop_ = r;
  return r;
}

} // namespace vboard::debug
