/*
 * Builds the register table and the two XML documents that describe the target to GDB. A
 * register's index in the table is its number, and target_xml() cuts the table into features by
 * fixed index ranges, so the order in make_registers() and those ranges must change together.
 * memory_map_xml() is independent of the table and fills a fixed template from the memory
 * constants.
 */
#include "debug/target_description.h"

#include <cstdio>

#include "machine/emulated/memory_map.h"

namespace vboard::debug {

namespace {

using emulated::Reg;

std::vector<RegisterInfo> make_registers() {
  static const char *const kCore[] = {"r0", "r1",  "r2",  "r3",  "r4", "r5", "r6", "r7",  "r8",
                                      "r9", "r10", "r11", "r12", "sp", "lr", "pc", "xpsr"};
  static const char *const kDouble[] = {"d0", "d1", "d2",  "d3",  "d4",  "d5",  "d6",  "d7",
                                        "d8", "d9", "d10", "d11", "d12", "d13", "d14", "d15"};
  std::vector<RegisterInfo> r;
  r.reserve(64);
  for (int i = 0; i < 17; ++i) {
    // The cast needs the enumerators from kR0 on to run in the order of kCore without gaps; i = 13
    // must land on the stack pointer. The doubles below need the same from kD0.
    r.push_back({kCore[i], 32, Reg(int(Reg::kR0) + i)});
  }
  for (int i = 0; i < 16; ++i) {
    r.push_back({kDouble[i], 64, Reg(int(Reg::kD0) + i)});
  }
  r.push_back({"fpscr", 32, Reg::kFpscr});
  r.push_back({"msp", 32, Reg::kMsp});
  r.push_back({"psp", 32, Reg::kPsp});
  r.push_back({"primask", 32, Reg::kPrimask});
  r.push_back({"basepri", 32, Reg::kBasepri});
  r.push_back({"faultmask", 32, Reg::kFaultmask});
  r.push_back({"control", 32, Reg::kControl});
  return r;
}

// The type and group GDB shows a register with.
const char *type_of(const RegisterInfo &r) {
  std::string_view n = r.name;
  if (n == "sp" || n == "msp" || n == "psp") {
    return "data_ptr";
  }
  if (n == "pc") {
    return "code_ptr";
  }
  // Only D0-D15 have 64 bits; the remaining 32-bit registers, lr and xpsr among them, show as
  // plain integers.
  return r.bits == 64 ? "ieee_double" : "int";
}

} // namespace

const std::vector<RegisterInfo> &registers() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<RegisterInfo> regs = make_registers();
  return regs;
}

std::string target_xml() {
  // Features in GDB's names: the M-profile core (its exception unwinder needs it), the
  // floating-point unit (GDB adds S0-S31 over D0-D15 itself), and the system registers, among
  // them the two stack pointers that exception frames are found on.
  std::string x = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
                  "<target version=\"1.0\">\n<architecture>arm</architecture>\n";
  const auto &regs = registers();
  auto feature = [&](const char *name, size_t first, size_t last, const char *group) {
    x += std::string("<feature name=\"") + name + "\">\n";
    // Both ends are included: 17 to 33 covers the sixteen doubles and fpscr.
    for (size_t i = first; i <= last; ++i) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "  <reg name=\"%s\" bitsize=\"%u\" regnum=\"%zu\" type=\"%s\" group=\"%s\"/>\n",
                    regs[i].name, regs[i].bits, i, type_of(regs[i]), group);
      x += line;
    }
    x += "</feature>\n";
  };
  feature("org.gnu.gdb.arm.m-profile", 0, 16, "general");
  feature("org.gnu.gdb.arm.vfp", 17, 33, "float");
  feature("org.gnu.gdb.arm.m-system", 34, 39, "system");
  x += "</target>\n";
  return x;
}

std::string memory_map_xml() {
  using namespace emulated;
  char buf[1024];
  // The arguments follow the template's order, address before length: flash with its block size,
  // then the three ram entries. A longer template must still fit buf, since snprintf cuts off what
  // does not.
  std::snprintf(buf, sizeof buf,
                "<?xml version=\"1.0\"?>\n"
                "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
                "<memory-map>\n"
                "  <memory type=\"flash\" start=\"0x%x\" length=\"0x%x\">\n"
                "    <property name=\"blocksize\">0x%x</property>\n"
                "  </memory>\n"
                "  <memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                "  <memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                "  <memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                "</memory-map>\n",
                kFlashBase, kFlashSize, kFlashBlock, kRamBase, kRamSize, kPeriphBase, kPeriphSize, kPpbBase,
                kPpbSize);
  return buf;
}

} // namespace vboard::debug
