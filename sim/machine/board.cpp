#include "machine/board.h"

#include <cstring>
#include <stdexcept>

// Bounds of the host executable's image, from the GNU linker.
extern "C" char __executable_start[];
extern "C" char _end[];

namespace vboard {

bool HostMemory::contains(uint32_t addr, unsigned size) const {
  auto lo = reinterpret_cast<uintptr_t>(__executable_start);
  auto hi = reinterpret_cast<uintptr_t>(_end);
  return addr >= lo && uint64_t(addr) + size <= hi;
}

uint32_t HostMemory::read(uint32_t addr, unsigned size) {
  uint32_t v = 0;
  std::memcpy(&v, reinterpret_cast<const void *>(uintptr_t(addr)), size);
  return v;
}

void HostMemory::write(uint32_t addr, uint32_t value, unsigned size) {
  std::memcpy(reinterpret_cast<void *>(uintptr_t(addr)), &value, size);
}

// The whole image is host memory at the very addresses the bus uses.
MemoryPort::Direct HostMemory::direct() const {
  return {uint32_t(reinterpret_cast<uintptr_t>(__executable_start)), reinterpret_cast<uintptr_t>(_end), 0};
}

Board::Board() {
  if (reinterpret_cast<uintptr_t>(_end) > 0xFFFFFFFFu) {
    throw std::logic_error("host binary is linked above 4 GiB: link it non-PIE (-no-pie)");
  }
  bus.set_memory(&host_memory);
  wire();
}

Board::~Board() = default;

void Board::wire() {
  using M = SysCtl::Module;
  auto gate = [this](M m, int i) { return [this, m, i] { return sysctl.clocked(m, i); }; };

  // The wiring table: base, size, model, clock gate.
  bus.map(0xE000E010, 0x10, systick);
  bus.map(0xE000E100, 0x400, nvic);
  bus.map(0xE000ED00, 0x300, scb);
  bus.map(0x400FE000, 0x1000, sysctl);
  bus.map(0x40004000, 0x1000, gpioa, gate(M::kGpio, 0));
  bus.map(0x40005000, 0x1000, gpiob, gate(M::kGpio, 1));
  bus.map(0x40025000, 0x1000, gpiof, gate(M::kGpio, 5));
  // Interrupt lines of system control (44) and the GPIO ports (A 16, B 17, F 46).
  sysctl.on_interrupt([this](bool l) { nvic.set_line(44, l); });
  gpioa.on_interrupt([this](bool l) { nvic.set_line(16, l); });
  gpiob.on_interrupt([this](bool l) { nvic.set_line(17, l); });
  gpiof.on_interrupt([this](bool l) { nvic.set_line(46, l); });
  // -- strip transmission: SSI2, uDMA
  bus.map(0x4000A000, 0x1000, ssi2, gate(M::kSsi, 2));
  bus.map(0x400FF000, 0x1000, udma, gate(M::kDma, 0));
  // SSI2 TX on PB7 (function 2); its DMA requests on channels 13 (TX) and 12 (RX) under map
  // encoding 2; their completion is signalled on SSI2's interrupt (73).
  ssi2.set_tx_line([this](bool level, Picos when) { gpiob.drive_alt_at(7, 2, level, when); });
  ssi2.set_tx_frame([this](uint32_t levels, int count, Picos start, Picos bit) {
    gpiob.drive_alt_bits(7, 2, levels, count, start, bit);
  });
  ssi2.set_tx_dma([this](bool single, bool burst) { udma.set_request(13, 2, single, burst); });
  ssi2.set_rx_dma([this](bool single, bool burst) { udma.set_request(12, 2, single, burst); });
  udma.on_done(13, 2, [this](bool level) { ssi2.set_dma_done_tx(level); });
  udma.on_done(12, 2, [this](bool level) { ssi2.set_dma_done_rx(level); });
  // The strip's data line: PB7 with the board's pull-up (the pad is open drain).
  gpiob.set_board_pullup(7, true);
  strip.connect();
  // -- console: UART0
  bus.map(0x4000C000, 0x1000, uart0, gate(M::kUart, 0));
  // U0RX on PA0 and U0TX on PA1 (function 1); the console at the other end of the line.
  uart0.set_tx_line([this](bool level, Picos when) { gpioa.drive_alt_at(1, 1, level, when); });
  uart0.set_rx_routed([this] { return gpioa.routed(0, 1); });
  gpioa.on_change([this](int pin, bool level, Picos when) {
    if (pin == 0) {
      uart0.rx_line(level, when);
    }
  });
  // -- board LED: timers 0 and 1
  bus.map(0x40030000, 0x1000, timer0, gate(M::kTimer, 0));
  bus.map(0x40031000, 0x1000, timer1, gate(M::kTimer, 1));
  // Their CCP outputs on port F (function 7), fed only while edge tracing is on: T0CCP0 PF0,
  // T0CCP1 PF1 (red), T1CCP0 PF2 (blue), T1CCP1 PF3 (green).
  auto ccp = [this](int pin) {
    return [this, pin](bool level, Picos when) { gpiof.drive_alt_at(pin, 7, level, when); };
  };
  timer0.on_output(Timer::Half::kA, ccp(0));
  timer0.on_output(Timer::Half::kB, ccp(1));
  timer1.on_output(Timer::Half::kA, ccp(2));
  timer1.on_output(Timer::Half::kB, ccp(3));
  // -- board parts
}

void Board::reset() {
  for (const auto &m : bus.mappings()) {
    m.model->reset();
  }
  sched.set_cpu_hz(16'000'000);
}

} // namespace vboard
