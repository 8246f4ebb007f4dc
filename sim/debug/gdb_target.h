// What a debugger does to the board through the emulated core: registers by GDB's numbers,
// memory (flash and SRAM as they are; the peripheral and system space through the board's bus,
// as the processor would access it, so that a read has the register's side effects: a FIFO's
// data register gives up its entry), flash programming, breakpoints and watchpoints by GDB's
// kinds of them, and the power-on reset. The processor is halted whenever this is used.
#pragma once

#include <cstdint>
#include <functional>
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
} // namespace vboard

namespace vboard::debug {

class GdbTarget {
public:
  GdbTarget(Board &board, EmulatedCore &core) : board_(&board), core_(&core) {}

  EmulatedCore &core() { return *core_; }
  // The board and core the debugger sees from now on, with every breakpoint and watchpoint moved
  // over to it: the live run's, or a replay of its past (`past`), where the run cannot be changed
  // (registers, memory, flash and peripheral registers are not written or read with side effects;
  // a reset goes back to the present first, through `leave_past`).
  void show(Board &board, EmulatedCore &core, bool past);
  bool in_past() const { return past_; }
  void set_leave_past(std::function<void()> leave) { leave_past_ = std::move(leave); }
  // The breakpoints and watchpoints set, as a replay sets them.
  ReplayStops stops() const;
  // The rig the board belongs to, when there is one: a reset goes through it (one of the run's
  // inputs) and a snapshot can be taken of it.
  void set_rig(Rig *rig) { rig_ = rig; }
  Rig *rig() const { return rig_; }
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
  Rig *rig_ = nullptr;
  bool past_ = false;
  std::function<void()> leave_past_;
  bool changed_run_ = false;
  bool flash_programmed_ = false; // stays across a reset
  // Breakpoints by address: how many of type 0 and of type 1 were inserted.
  std::map<uint32_t, std::pair<int, int>> breaks_;
  // Watchpoints by (type, address, length): how many were inserted.
  std::map<std::tuple<int, uint32_t, uint32_t>, int> watches_;
};

} // namespace vboard::debug
