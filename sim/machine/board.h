// The virtual board: the chip's peripheral models, wired to one bus and one interrupt controller,
// and the parts on the board around the chip. A core (native or emulated) runs the firmware
// against it.
#pragma once

#include "board/buttons.h"
#include "board/console.h"
#include "board/rgb_led.h"
#include "board/strip.h"
#include "board/trace.h"
#include "chip/gpio.h"
#include "chip/nvic.h"
#include "chip/scb.h"
#include "chip/ssi.h"
#include "chip/sysctl.h"
#include "chip/systick.h"
#include "chip/timer.h"
#include "chip/uart.h"
#include "chip/udma.h"
#include "base/bus.h"
#include "base/diag.h"
#include "base/scheduler.h"

namespace vboard {

// RAM and flash of the host build as the bus masters see them: the firmware's statics, which the
// host links below 4 GiB.
class HostMemory : public MemoryPort {
public:
  bool contains(uint32_t addr, unsigned size) const override;
  uint32_t read(uint32_t addr, unsigned size) override;
  void write(uint32_t addr, uint32_t value, unsigned size) override;
  Direct direct() const override;
};

class Board {
public:
  Board();
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  // Everything back to its reset state (time keeps running).
  void reset();

  Diagnostics diag;
  Scheduler sched;
  Bus bus;
  HostMemory host_memory;

  // Processor peripherals.
  Nvic nvic{diag};
  SysTick systick{sched, nvic, diag};
  Scb scb{nvic, diag};

  // Chip peripherals.
  SysCtl sysctl{sched, diag};
  Gpio gpioa{'A', sched, diag};
  Gpio gpiob{'B', sched, diag};
  Gpio gpiof{'F', sched, diag};
  // -- strip transmission: SSI2, uDMA
  Udma udma{bus, nvic, 62, 63, diag};
  Ssi ssi2{2, sched, nvic, 73, diag};
  // -- console: UART0
  Uart uart0{"UART0", 21, sched, nvic, diag};
  // -- board LED: timers 0 and 1
  Timer timer0{0, 35, 36, sched, nvic, diag};
  Timer timer1{1, 37, 38, sched, nvic, diag};

  // Board parts.
  // -- strip
  Strip strip{sched, gpiob, 7};
  // -- console line
  Console console{sched, gpioa, 0, 1};
  // -- buttons, RGB LED
  Buttons buttons{gpiof, sched};
  RgbLed rgb_led{gpiof, timer0, timer1};
  // -- trace recorder
  Trace trace{sched, gpioa, gpiob, gpiof, timer0, timer1};

private:
  void wire();
};

} // namespace vboard
