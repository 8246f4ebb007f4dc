// What a debugger does to the board through the emulated core: registers by GDB's numbers,
// memory (flash and SRAM as they are; the peripheral and system space through the board's bus,
// as the processor would access it, so that a read has the register's side effects: a FIFO's
// data register gives up its entry), flash programming, breakpoints and watchpoints by GDB's
// kinds of them, and the power-on reset. The processor is halted whenever this is used.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/scheduler.h"
#include "machine/emulated/emulated_core.h"
#include "machine/history.h"

namespace vboard {
class Board;
class Rig;
class RigHolder;
} // namespace vboard

namespace vboard::debug {

class GdbTarget {
public:
  GdbTarget(Board &board, EmulatedCore &core) : board_(&board), core_(&core) {}

  EmulatedCore &core() { return *core_; }
  // The holder of the rig the board belongs to, when there is one: a reset goes through the rig
  // (one of the run's inputs), a snapshot can be taken of it, and another rig put in its place.
  void set_holder(RigHolder *holder) { holder_ = holder; }
  RigHolder *holder() const { return holder_; }
  Rig *rig() const;
  // Another board and core in place of the ones debugged (a rig put in place of the run's): the
  // breakpoints and watchpoints go over to the core, and the run is the new one as it came.
  void rebind(Board &board, EmulatedCore &core);
  // The breakpoints and watchpoints set, as a replay of the run's history sets them.
  ReplayStops stops() const;
  // Whether the debugger changed the run outside its inputs since power-on: a register or memory
  // written, flash programmed, a peripheral register read (which has its side effects). A
  // snapshot cannot hold such changes.
  bool changed_run() const { return changed_run_; }

  // Register `n` (target_description.h) and its size in bytes; nullopt beyond the description.
  std::optional<std::pair<uint64_t, unsigned>> read_register(size_t n) const;
  bool write_register(size_t n, uint64_t value);

  // `len` bytes at `addr`; nullopt when any of them cannot be read (no memory there).
  std::optional<std::vector<uint8_t>> read_memory(uint32_t addr, size_t len);
  // Stores into SRAM or the peripheral and system space; flash is written only by programming it.
  bool write_memory(uint32_t addr, std::span<const uint8_t> bytes);

  // Flash programming: erase whole blocks, program bytes into erased flash (bits only go from 1 to
  // 0, as on the chip), and the end of it, after which the new code runs.
  bool erase_flash(uint32_t addr, uint32_t len);
  bool program_flash(uint32_t addr, std::span<const uint8_t> bytes);

  // GDB's Z and z packets: type 0 and 1 breakpoints (both as the emulated core's, which leave the
  // code alone), 2 write, 3 read and 4 access watchpoints. Returns false for a point that cannot be
  // set (a watchpoint outside SRAM and the peripheral and system space).
  bool insert_point(int type, uint32_t addr, uint32_t len);
  bool remove_point(int type, uint32_t addr, uint32_t len);
  // Whether the breakpoint at `addr` was asked for as a hardware one (type 1).
  bool hardware_breakpoint(uint32_t addr) const;
  // Every breakpoint and watchpoint gone (the debugger left).
  void remove_all_points();

  // Power-on reset of the board and the processor, which stays halted at the reset vector.
  void reset();
  // "0x000017dc (WS2812update)": where the processor stands.
  std::string where() const;
  // Virtual time, and the instructions the processor has executed.
  Picos time() const;
  uint64_t instructions() const { return core_->instructions(); }
  uint64_t cycles() const { return core_->cycles(); }

private:
  Board *board_;
  EmulatedCore *core_;
  RigHolder *holder_ = nullptr;
  bool changed_run_ = false;
  bool flash_programmed_ = false; // stays across a reset
  // Breakpoints by address: how many of type 0 and of type 1 were inserted.
  std::map<uint32_t, std::pair<int, int>> breaks_;
  // Watchpoints by (type, address, length): how many were inserted.
  std::map<std::tuple<int, uint32_t, uint32_t>, int> watches_;
};

} // namespace vboard::debug
