// What GDB is told about the target: the registers of a Cortex-M4F in the order of its register
// packets (the target description, target.xml, names them with GDB's feature names for the M
// profile, so that GDB unwinds exception frames itself), and the memory map (flash, which GDB
// programs with its flash packets, SRAM, and the peripheral and system spaces as plain memory).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/emulated/cpu.h"

namespace vboard::debug {

struct RegisterInfo {
  const char *name;
  unsigned bits;
  emulated::Reg reg;
};

// The registers by GDB's number for them: R0-R12, SP, LR, PC, xPSR (0-16), D0-D15 and FPSCR
// (17-33), MSP, PSP, PRIMASK, BASEPRI, FAULTMASK and CONTROL (34-39).
const std::vector<RegisterInfo> &registers();

// qXfer:features:read:target.xml
std::string target_xml();
// qXfer:memory-map:read
std::string memory_map_xml();

// Flash as the memory map describes it: where it is and its erase block.
inline constexpr uint32_t kFlashBlock = 0x400;

} // namespace vboard::debug
