#include "machine/board.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vboard {

namespace {

// A peripheral's run-mode clock gate.
struct Gate {
  SysCtl::Module module;
  int instance;
};

bool is_gpio(const Gate &g) { return g.module == SysCtl::Module::kGpio; }

// An interrupt line and the exception it raises.
struct Irq {
  Line *line;
  int exception;
};

} // namespace

Board::Board() { wire(); }

Board::~Board() = default;

Gpio *Board::find_port(char letter) {
  switch (letter) {
  case 'A':
    return &gpioa;
  case 'B':
    return &gpiob;
  case 'C':
    return &gpioc;
  case 'D':
    return &gpiod;
  case 'E':
    return &gpioe;
  case 'F':
    return &gpiof;
  }
  return nullptr;
}

Gpio &Board::port(char letter) {
  if (Gpio *g = find_port(letter)) {
    return *g;
  }
  throw std::logic_error(std::string("the board has no GPIO port ") + letter);
}

Uart &Board::uart(int n) {
  Uart *const uarts[] = {&uart0, &uart1, &uart2, &uart3, &uart4, &uart5, &uart6, &uart7};
  if (n < 0 || n > 7) {
    throw std::logic_error("the chip has no UART" + std::to_string(n));
  }
  return *uarts[n];
}

Ssi &Board::ssi(int n) {
  Ssi *const ports[] = {&ssi0, &ssi1, &ssi2, &ssi3};
  if (n < 0 || n > 3) {
    throw std::logic_error("the chip has no SSI" + std::to_string(n));
  }
  return *ports[n];
}

namespace {

// Where each UART's transmit and receive signals reach the pins: (port, pin, PCTL function).
struct UartPins {
  PinRef rx, tx;
  unsigned function;
};
constexpr UartPins kUartPins[] = {
    {{'A', 0}, {'A', 1}, 1}, // U0Rx PA0, U0Tx PA1
    {{'B', 0}, {'B', 1}, 1}, // U1Rx PB0, U1Tx PB1
    {{'C', 4}, {'C', 5}, 2}, // U1Rx PC4, U1Tx PC5 (UART1's second pair)
    {{'D', 6}, {'D', 7}, 1}, // U2Rx PD6, U2Tx PD7
    {{'C', 6}, {'C', 7}, 1}, // U3Rx PC6, U3Tx PC7
    {{'C', 4}, {'C', 5}, 1}, // U4Rx PC4, U4Tx PC5
    {{'E', 4}, {'E', 5}, 1}, // U5Rx PE4, U5Tx PE5
    {{'D', 4}, {'D', 5}, 1}, // U6Rx PD4, U6Tx PD5
    {{'E', 0}, {'E', 1}, 1}, // U7Rx PE0, U7Tx PE1
};
// The UART of each row of kUartPins.
constexpr int kUartOfPins[] = {0, 1, 1, 2, 3, 4, 5, 6, 7};

} // namespace

namespace {
// The timers' CCP pins (PCTL function 7): per timer (0-5, then the wide timers 0-5) and half, the
// pins its signal can be on.
struct CcpPin {
  int timer; // 0-11
  Timer::Half half;
  PinRef pin;
};
constexpr unsigned kCcpFunction = 7;
constexpr Timer::Half kA = Timer::Half::kA, kB = Timer::Half::kB;
constexpr CcpPin kCcpPins[] = {
    {0, kA, {'F', 0}},  {0, kB, {'F', 1}},  {1, kA, {'F', 2}},  {1, kB, {'F', 3}},  {0, kA, {'B', 6}},
    {0, kB, {'B', 7}},  {1, kA, {'B', 4}},  {1, kB, {'B', 5}},  {2, kA, {'B', 0}},  {2, kA, {'F', 4}},
    {2, kB, {'B', 1}},  {3, kA, {'B', 2}},  {3, kB, {'B', 3}},  {4, kA, {'C', 0}},  {4, kB, {'C', 1}},
    {5, kA, {'C', 2}},  {5, kB, {'C', 3}},  {6, kA, {'C', 4}},  {6, kB, {'C', 5}},  {7, kA, {'C', 6}},
    {7, kB, {'C', 7}},  {8, kA, {'D', 0}},  {8, kB, {'D', 1}},  {9, kA, {'D', 2}},  {9, kB, {'D', 3}},
    {10, kA, {'D', 4}}, {10, kB, {'D', 5}}, {11, kA, {'D', 6}}, {11, kB, {'D', 7}},
};
// The timers' uDMA channels with their map encodings: per timer and half.
struct TimerDma {
  int timer;
  Timer::Half half;
  int channel, encoding;
};
constexpr TimerDma kTimerDma[] = {
    {0, kA, 18, 0},  {0, kB, 19, 0},  {1, kA, 20, 0},  {1, kB, 21, 0},  {1, kA, 18, 1}, {1, kB, 19, 1},
    {2, kA, 4, 1},   {2, kB, 5, 1},   {2, kA, 14, 1},  {2, kB, 15, 1},  {3, kA, 2, 1},  {3, kB, 3, 1},
    {4, kA, 0, 3},   {4, kB, 1, 3},   {5, kA, 8, 3},   {5, kB, 9, 3},   {6, kA, 10, 3}, {6, kB, 11, 3},
    {7, kA, 12, 3},  {7, kB, 13, 3},  {8, kA, 16, 3},  {8, kB, 17, 3},  {9, kA, 24, 3}, {9, kB, 25, 3},
    {10, kA, 26, 3}, {10, kB, 27, 3}, {11, kA, 28, 3}, {11, kB, 29, 3},
};
} // namespace

// Peripheral outputs onto pins: (signal, pin, PCTL function).
// Ports the board does not have yet are left out.
std::vector<Board::PinOut> Board::pin_outs() {
  std::vector<PinOut> outs = {
      {ssi0.tx, {'A', 5}, 2},     // SSI0Tx
      {ssi1.tx, {'F', 1}, 2},     // SSI1Tx
      {ssi1.tx, {'D', 3}, 2},     // SSI1Tx (second pin)
      {ssi2.tx, {'B', 7}, 2},     // SSI2Tx
      {ssi3.tx, {'D', 3}, 1},     // SSI3Tx
      {comp.out[0], {'F', 0}, 9}, // C0o
      {comp.out[1], {'F', 1}, 9}, // C1o
  };
  // TnCCPm: a timer drives its pin in PWM mode only.
  for (const CcpPin &c : kCcpPins) {
    Timer &t = *timers()[c.timer];
    if (find_port(c.pin.port) != nullptr) {
      outs.push_back({t.ccp(c.half), c.pin, kCcpFunction, &t.ccp_drive(c.half)});
    }
  }
  for (size_t i = 0; i < std::size(kUartPins); ++i) {
    outs.push_back({uart(kUartOfPins[i]).tx, kUartPins[i].tx, kUartPins[i].function});
  }
  outs.push_back({uart1.rts, {'F', 0}, 1}); // U1RTS
  outs.push_back({uart1.rts, {'C', 4}, 8}); // U1RTS (second pin)
  return outs;
}

// The board LED's colours, each on its pin and on the timer output that reaches that pin.
std::array<RgbLed::Wiring, 3> Board::led_wiring() {
  auto wiring = [this](PinRef led) {
    for (const PinOut &o : pin_outs()) {
      if (o.pin.port == led.port && o.pin.pin == led.pin) {
        for (Timer *t : {&timer0, &timer1}) {
          for (Timer::Half h : {Timer::Half::kA, Timer::Half::kB}) {
            if (&t->ccp(h) == &o.signal) {
              return RgbLed::Wiring{&port(led.port), led.pin, o.function, t, h};
            }
          }
        }
      }
    }
    throw std::logic_error("no timer output reaches the board LED's pin");
  };
  return {wiring(net::kLedRed), wiring(net::kLedGreen), wiring(net::kLedBlue)};
}

void Board::wire() {
  using M = SysCtl::Module;

  // The wiring table. Per peripheral: model, base, size, clock gate, interrupt lines with their
  // exception numbers.
  struct Row {
    Peripheral &model;
    uint32_t base, size;
    std::optional<Gate> gate;
    std::vector<Irq> irqs;
  };
  const Row rows[] = {
      {aux_control, 0xE000E000, 0x10, {}, {}},
      {systick, 0xE000E010, 0x10, {}, {}},
      {nvic, 0xE000E100, 0x400, {}, {}},
      {scb, 0xE000ED00, 0x300, {}, {}},
      {itm, 0xE0000000, 0x1000, {}, {}},
      {dwt, 0xE0001000, 0x1000, {}, {}},
      {fpb, kFpbBase, 0x1000, {}, {}},
      {tpiu, 0xE0040000, 0x1000, {}, {}},
      {sysctl, 0x400FE000, 0x1000, {}, {{&sysctl.irq, 44}}},
      {wdt0, 0x40000000, 0x1000, Gate{M::kWatchdog, 0}, {{&watchdog_irq_, 34}}},
      {wdt1, 0x40001000, 0x1000, Gate{M::kWatchdog, 1}, {}},
      {hib, 0x400FC000, 0x1000, Gate{M::kHibernate, 0}, {{&hib.irq, 59}}},
      {flash, 0x400FD000, 0x1000, {}, {{&flash.irq, 45}}},
      {eeprom, 0x400AF000, 0x1000, Gate{M::kEeprom, 0}, {}},
      {can0, kCan0Base, 0x1000, {}, {}},
      {usb0, kUsb0Base, 0x1000, {}, {}},
      {gpioa, 0x40004000, 0x1000, Gate{M::kGpio, 0}, {{&gpioa.irq, 16}}},
      {gpiob, 0x40005000, 0x1000, Gate{M::kGpio, 1}, {{&gpiob.irq, 17}}},
      {gpioc, 0x40006000, 0x1000, Gate{M::kGpio, 2}, {{&gpioc.irq, 18}}},
      {gpiod, 0x40007000, 0x1000, Gate{M::kGpio, 3}, {{&gpiod.irq, 19}}},
      {gpioe, 0x40024000, 0x1000, Gate{M::kGpio, 4}, {{&gpioe.irq, 20}}},
      {gpiof, 0x40025000, 0x1000, Gate{M::kGpio, 5}, {{&gpiof.irq, 46}}},
      {ssi0, 0x40008000, 0x1000, Gate{M::kSsi, 0}, {{&ssi0.irq, 23}}},
      {ssi1, 0x40009000, 0x1000, Gate{M::kSsi, 1}, {{&ssi1.irq, 50}}},
      {ssi2, 0x4000A000, 0x1000, Gate{M::kSsi, 2}, {{&ssi2.irq, 73}}},
      {ssi3, 0x4000B000, 0x1000, Gate{M::kSsi, 3}, {{&ssi3.irq, 74}}},
      {udma, 0x400FF000, 0x1000, Gate{M::kDma, 0}, {{&udma.done_irq, 62}, {&udma.error_irq, 63}}},
      {uart0, 0x4000C000, 0x1000, Gate{M::kUart, 0}, {{&uart0.irq, 21}}},
      {uart1, 0x4000D000, 0x1000, Gate{M::kUart, 1}, {{&uart1.irq, 22}}},
      {uart2, 0x4000E000, 0x1000, Gate{M::kUart, 2}, {{&uart2.irq, 49}}},
      {uart3, 0x4000F000, 0x1000, Gate{M::kUart, 3}, {{&uart3.irq, 75}}},
      {uart4, 0x40010000, 0x1000, Gate{M::kUart, 4}, {{&uart4.irq, 76}}},
      {uart5, 0x40011000, 0x1000, Gate{M::kUart, 5}, {{&uart5.irq, 77}}},
      {uart6, 0x40012000, 0x1000, Gate{M::kUart, 6}, {{&uart6.irq, 78}}},
      {uart7, 0x40013000, 0x1000, Gate{M::kUart, 7}, {{&uart7.irq, 79}}},
      {timer0, 0x40030000, 0x1000, Gate{M::kTimer, 0}, {{&timer0.irq_a, 35}, {&timer0.irq_b, 36}}},
      {timer1, 0x40031000, 0x1000, Gate{M::kTimer, 1}, {{&timer1.irq_a, 37}, {&timer1.irq_b, 38}}},
      {timer2, 0x40032000, 0x1000, Gate{M::kTimer, 2}, {{&timer2.irq_a, 39}, {&timer2.irq_b, 40}}},
      {timer3, 0x40033000, 0x1000, Gate{M::kTimer, 3}, {{&timer3.irq_a, 51}, {&timer3.irq_b, 52}}},
      {timer4, 0x40034000, 0x1000, Gate{M::kTimer, 4}, {{&timer4.irq_a, 86}, {&timer4.irq_b, 87}}},
      {timer5, 0x40035000, 0x1000, Gate{M::kTimer, 5}, {{&timer5.irq_a, 108}, {&timer5.irq_b, 109}}},
      {wtimer0, 0x40036000, 0x1000, Gate{M::kWideTimer, 0}, {{&wtimer0.irq_a, 110}, {&wtimer0.irq_b, 111}}},
      {wtimer1, 0x40037000, 0x1000, Gate{M::kWideTimer, 1}, {{&wtimer1.irq_a, 112}, {&wtimer1.irq_b, 113}}},
      {wtimer2, 0x4004C000, 0x1000, Gate{M::kWideTimer, 2}, {{&wtimer2.irq_a, 114}, {&wtimer2.irq_b, 115}}},
      {wtimer3, 0x4004D000, 0x1000, Gate{M::kWideTimer, 3}, {{&wtimer3.irq_a, 116}, {&wtimer3.irq_b, 117}}},
      {wtimer4, 0x4004E000, 0x1000, Gate{M::kWideTimer, 4}, {{&wtimer4.irq_a, 118}, {&wtimer4.irq_b, 119}}},
      {wtimer5, 0x4004F000, 0x1000, Gate{M::kWideTimer, 5}, {{&wtimer5.irq_a, 120}, {&wtimer5.irq_b, 121}}},
      {adc0,
       0x40038000,
       0x1000,
       Gate{M::kAdc, 0},
       {{&adc0.irq[0], 30}, {&adc0.irq[1], 31}, {&adc0.irq[2], 32}, {&adc0.irq[3], 33}}},
      {adc1,
       0x40039000,
       0x1000,
       Gate{M::kAdc, 1},
       {{&adc1.irq[0], 64}, {&adc1.irq[1], 65}, {&adc1.irq[2], 66}, {&adc1.irq[3], 67}}},
      {comp, 0x4003C000, 0x1000, Gate{M::kComp, 0}, {{&comp.irq[0], 41}, {&comp.irq[1], 42}}},
      {i2c0, 0x40020000, 0x1000, Gate{M::kI2c, 0}, {{&i2c0.irq, 24}}},
      {i2c1, 0x40021000, 0x1000, Gate{M::kI2c, 1}, {{&i2c1.irq, 53}}},
      {i2c2, 0x40022000, 0x1000, Gate{M::kI2c, 2}, {{&i2c2.irq, 84}}},
      {i2c3, 0x40023000, 0x1000, Gate{M::kI2c, 3}, {{&i2c3.irq, 85}}},
  };
  for (const Row &r : rows) {
    std::function<bool()> clocked, selected;
    if (r.gate) {
      clocked = [this, g = *r.gate] { return sysctl.clocked(g.module, g.instance); };
      if (is_gpio(*r.gate)) {
        // A port answers on the legacy aperture until GPIOHBCTL moves it to the high-performance
        // bus, whose aperture (0x40058000 + 0x1000 * port) then answers instead.
        const int port = r.gate->instance;
        selected = [this, port] { return !sysctl.gpio_on_ahb(port); };
        bus.map(0x40058000 + 0x1000 * uint32_t(port), r.size, r.model, clocked,
                [this, port] { return sysctl.gpio_on_ahb(port); });
      }
    }
    bus.map(r.base, r.size, r.model, std::move(clocked), std::move(selected));
    if (r.gate) {
      gated_.push_back({r.gate->module, r.gate->instance, &r.model});
    }
    for (const Irq &irq : r.irqs) {
      irq.line->connect(nvic.line_input(irq.exception));
      probes.add(Probes::name_of(irq.line->name()), *irq.line);
    }
  }
  // The system: a reset request and the watchdogs' second time-out reset the chip; the watchdogs
  // share one interrupt and may raise the NMI instead; DEMCR turns the trace blocks on; the software
  // reset registers reset a model; the flash controller asks SYSCTL's protection registers, and
  // reports the EEPROM's completion.
  scb.reset_request.connect([this](bool on) {
    if (on) {
      request_system_reset(SysCtl::kRescSw);
    }
  });
  wdt0.reset_out.connect([this](bool on) {
    if (on) {
      request_system_reset(SysCtl::kRescWdt0);
    }
  });
  wdt1.reset_out.connect([this](bool on) {
    if (on) {
      request_system_reset(SysCtl::kRescWdt1);
    }
  });
  // The hibernation module's wake powers the processor up as a power-on does, the module keeping
  // its state.
  hib.wake.connect([this](bool on) {
    if (on) {
      request_system_reset(SysCtl::kRescPor);
    }
  });
  wdt0.irq.connect([this](bool) { watchdog_irq_.set(wdt0.irq.level() || wdt1.irq.level()); });
  wdt1.irq.connect([this](bool) { watchdog_irq_.set(wdt0.irq.level() || wdt1.irq.level()); });
  wdt0.nmi.connect(nvic.pend_input(2));
  wdt1.nmi.connect(nvic.pend_input(2));
  scb.trace_enable.connect([this](bool on) {
    dwt.set_trace_enabled(on);
    itm.set_trace_enabled(on);
  });
  sysctl.on_software_reset([this](SysCtl::Module m, int instance) {
    for (const Gated &g : gated_) {
      if (g.module == m && g.instance == instance) {
        g.model->reset();
      }
    }
  });
  flash.set_program_allowed([this](uint32_t addr) { return sysctl.flash_program_allowed(addr); });
  eeprom.done.connect([this](bool level) { flash.set_eeprom_done(level); });

  // SysTick pends its exception on every expiry.
  systick.irq.connect(nvic.pend_input(15));
  probes.add(Probes::name_of(systick.irq.name()), systick.irq);

  // Peripheral outputs onto their pins; each pin takes the signal's level at once (an output that
  // is not always driven: while it drives).
  for (const PinOut &o : pin_outs()) {
    Gpio &p = port(o.pin.port);
    if (o.drives == nullptr) {
      p.drive_alt(o.pin.pin, o.function, o.signal.level());
      o.signal.connect(p.alt_input(o.pin.pin, o.function), p.alt_run_input(o.pin.pin, o.function));
    } else {
      Line &drives = *o.drives;
      TimedLine &signal = o.signal;
      drives.connect([&p, &signal, o](bool on) {
        if (on) {
          p.drive_alt(o.pin.pin, o.function, signal.level());
        } else {
          p.release_alt(o.pin.pin, o.function);
        }
      });
      o.signal.connect([&p, &drives, o](const Edge *edges, size_t count) {
        if (drives.level()) {
          p.drive_alt_edges(o.pin.pin, o.function, edges, count);
        }
      });
    }
    if (!probes.has(Probes::name_of(o.signal.name()))) {
      probes.add(Probes::name_of(o.signal.name()), o.signal); // a signal on several pins: once
    }
  }
  // Peripheral inputs from pins: each UART's receive signal from the pins its table rows name.
  // A UART with two pin pairs hears the pin its PCTL routes (either, while both are).
  for (size_t i = 0; i < std::size(kUartPins); ++i) {
    Uart &u = uart(kUartOfPins[i]);
    Gpio &g = port(kUartPins[i].rx.port);
    const int pin = kUartPins[i].rx.pin;
    const unsigned function = kUartPins[i].function;
    g.pin(pin).connect([&u, &g, pin, function](const Edge *edges, size_t count) {
      if (g.routed(pin, function)) {
        u.rx_edges(edges, count);
      }
    });
    g.routed_line(pin, function).connect([this, n = kUartOfPins[i]](bool) { update_uart_rx_routed(n); });
  }

  // UART1's clear-to-send from U1CTS on PF1 (function 1) or PC5 (function 8): the level of the pin
  // that is routed; with neither routed, the input reads as clear to send.
  uart1.set_has_flow_control();
  for (const PinRef &p : {PinRef{'F', 1}, PinRef{'C', 5}}) {
    port(p.port).pin(p.pin).connect([this](const Edge *, size_t) { update_uart1_cts(); });
    port(p.port).routed_line(p.pin, p.port == 'F' ? 1 : 8).connect([this](bool) { update_uart1_cts(); });
  }

  // DMA: each serial port's requests on the channels and map encodings that serve it; the
  // channels' completion comes back to the port, which signals it on its interrupt.
  struct Dma {
    DmaLine &request;
    std::vector<std::pair<int, int>> channels; // (channel, encoding)
    std::function<void(bool)> done;
  };
  // The completion of a port's transmit (tx) or receive side, for an SSI or a UART.
  auto done_of = [](auto &p, bool tx) {
    return [&p, tx](bool level) { tx ? p.set_dma_done_tx(level) : p.set_dma_done_rx(level); };
  };
  const Dma dmas[] = {
      {ssi2.tx_dma, {{13, 2}}, done_of(ssi2, true)},
      {ssi2.rx_dma, {{12, 2}}, done_of(ssi2, false)},
      {ssi0.tx_dma, {{11, 0}}, done_of(ssi0, true)},
      {ssi0.rx_dma, {{10, 0}}, done_of(ssi0, false)},
      {ssi1.tx_dma, {{25, 0}, {11, 1}}, done_of(ssi1, true)},
      {ssi1.rx_dma, {{24, 0}, {10, 1}}, done_of(ssi1, false)},
      {ssi3.tx_dma, {{15, 2}}, done_of(ssi3, true)},
      {ssi3.rx_dma, {{14, 2}}, done_of(ssi3, false)},
      {uart0.tx_dma, {{9, 0}}, done_of(uart0, true)},
      {uart0.rx_dma, {{8, 0}}, done_of(uart0, false)},
      {uart1.tx_dma, {{23, 0}, {9, 1}}, done_of(uart1, true)},
      {uart1.rx_dma, {{22, 0}, {8, 1}}, done_of(uart1, false)},
      {uart2.tx_dma, {{13, 1}, {1, 1}}, done_of(uart2, true)},
      {uart2.rx_dma, {{12, 1}, {0, 1}}, done_of(uart2, false)},
      {uart3.tx_dma, {{17, 2}}, done_of(uart3, true)},
      {uart3.rx_dma, {{16, 2}}, done_of(uart3, false)},
      {uart4.tx_dma, {{19, 2}}, done_of(uart4, true)},
      {uart4.rx_dma, {{18, 2}}, done_of(uart4, false)},
      {uart5.tx_dma, {{7, 2}}, done_of(uart5, true)},
      {uart5.rx_dma, {{6, 2}}, done_of(uart5, false)},
      {uart6.tx_dma, {{11, 2}}, done_of(uart6, true)},
      {uart6.rx_dma, {{10, 2}}, done_of(uart6, false)},
      {uart7.tx_dma, {{21, 2}}, done_of(uart7, true)},
      {uart7.rx_dma, {{20, 2}}, done_of(uart7, false)},
  };
  for (const Dma &d : dmas) {
    std::vector<Line *> done_lines;
    for (const auto &ce : d.channels) {
      const int channel = ce.first, encoding = ce.second;
      d.request.connect(
          [this, channel, encoding](const DmaRequest &r) { udma.set_request(channel, encoding, r); });
      Line &done = udma.done(channel, encoding);
      done_lines.push_back(&done);
      // A channel's completion under its first peripheral in the table is udma_chN_done, under
      // the others udma_chN_done_encE.
      std::string name = Probes::name_of(done.name());
      if (probes.has(name)) {
        name += "_enc" + std::to_string(encoding);
      }
      probes.add(name, done);
    }
    // A port served by two channels sees either one's completion.
    for (Line *done : done_lines) {
      done->connect([done_lines, f = d.done](bool) {
        bool any = false;
        for (const Line *l : done_lines) {
          any = any || l->level();
        }
        f(any);
      });
    }
    probes.add(Probes::name_of(d.request.name()) + "_single", d.request, false);
    probes.add(Probes::name_of(d.request.name()) + "_burst", d.request, true);
  }

  wire_timers();
  wire_analog();

  // SSI2's stream: what the channel serving its transmit requests would do with them; a register
  // write that could change it ends it first. Which writes those are is the models' to say (SSI2's
  // and the uDMA controller's); any write to the system control block may change a clock gate or a
  // clock (a clock change itself re-times through the scheduler). The pad needs no such care: the
  // stream hands each frame's edges to the pin before any access after the frame's start, as the
  // byte path does.
  const Bus::Mapping &ssi2_map = mapping(ssi2);
  ssi2_feed_.serve(13, 2, ssi2_map.base + Ssi::kDataRegister); // SSI2's transmit: channel 13, encoding 2
  ssi2.set_tx_feed(&ssi2_feed_);
  bus.on_register_written([this] { ssi2.after_register_write(); });
  bus.on_register_write(ssi2, [this](uint32_t offset, uint32_t) {
    if (Ssi::write_may_change_stream(offset)) {
      ssi2.before_register_write();
    }
  });
  bus.on_register_write(udma, [this](uint32_t offset, uint32_t) {
    if (Udma::write_may_change_stream(offset)) {
      ssi2.before_register_write();
    }
  });
  bus.on_register_write(sysctl, [this](uint32_t, uint32_t) { ssi2.before_register_write(); });

  // Every pin of the six ports, with the peripheral outputs routed to it.
  for (Gpio *g : {&gpioa, &gpiob, &gpioc, &gpiod, &gpioe, &gpiof}) {
    for (int n = 0; n < 8; ++n) {
      std::vector<TimedLine *> routed;
      for (const PinOut &o : pin_outs()) {
        if (&pin(o.pin) == &g->pin(n)) {
          routed.push_back(&o.signal);
        }
      }
      probes.add(Probes::name_of(g->pin(n).name()), g->pin(n), std::move(routed));
    }
  }

  // The console follows the UART it is attached to and checks a fixed rate against it.
  console.on_warning([this](const std::string &text) { diag.warn(text); });
  for (int n = 0; n < 8; ++n) {
    uart(n).on_tx_start([this, n] {
      if (n == console_uart_) {
        console.check_rate(uart(n).name());
      }
    });
  }
  attach_console(0);

  // The strip's data line: the board's pull-up on the open-drain pad.
  port(net::kStripData.port).set_board_pullup(net::kStripData.pin, true);
  strip.connect(pin(net::kStripData));
}

void Board::attach_console(int n, uint32_t fixed_baud) {
  Uart &u = uart(n); // refuses a UART the chip does not have
  for (size_t i = 0; i < std::size(kUartPins); ++i) {
    if (kUartOfPins[i] == n) {
      if (n != console_uart_) {
        Gpio &rx = port(kUartPins[i].rx.port);
        console.attach(rx.external_input(kUartPins[i].rx.pin), pin(kUartPins[i].tx),
                       rx.external_input_ahead(kUartPins[i].rx.pin));
      }
      break;
    }
  }
  console_uart_ = n;
  console.follow([&u] { return u.bit_clock(); });
  console.set_fixed_baud(fixed_baud);
}

PinRef Board::console_pin(bool tx) const {
  for (size_t i = 0; i < std::size(kUartPins); ++i) {
    if (kUartOfPins[i] == console_uart_) {
      return tx ? kUartPins[i].tx : kUartPins[i].rx;
    }
  }
  return tx ? net::kConsoleTx : net::kConsoleRx;
}

void Board::update_uart1_cts() {
  bool level = false;
  if (gpiof.routed(1, 1)) {
    level = gpiof.pin(1).level();
  } else if (gpioc.routed(5, 8)) {
    level = gpioc.pin(5).level();
  }
  uart1.set_cts(level);
}

// Whether UART `n`'s receive signal reaches a pin through any of its pin rows.
void Board::update_uart_rx_routed(int n) {
  bool routed = false;
  for (size_t i = 0; i < std::size(kUartPins); ++i) {
    if (kUartOfPins[i] == n) {
      routed = routed || port(kUartPins[i].rx.port).routed(kUartPins[i].rx.pin, kUartPins[i].function);
    }
  }
  uart(n).set_rx_routed(routed);
}

// The timers beyond their rows: CCP inputs, the PWM periods' events, the daisy chain, GPTMSYNC and
// the uDMA channels.
void Board::wire_timers() {
  const std::array<Timer *, 12> all = timers();
  // The timers' PWM periods are deferred work, but for an output whose pin reports its edges to
  // software at once.
  for (Timer *t : all) {
    std::array<std::vector<std::pair<Gpio *, int>>, 2> pins{};
    for (const PinOut &o : pin_outs()) {
      for (Timer::Half h : {Timer::Half::kA, Timer::Half::kB}) {
        if (&o.signal == &t->ccp(h)) {
          pins[int(h)].push_back({&port(o.pin.port), o.pin.pin});
        }
      }
    }
    t->set_edges_watched([pins](Timer::Half h) {
      return std::any_of(pins[int(h)].begin(), pins[int(h)].end(),
                         [](const auto &p) { return p.first->watches(p.second); });
    });
  }
  // CCP inputs: a pin's edges reach the timer while the pin is handed to it.
  for (const CcpPin &c : kCcpPins) {
    Gpio *g = find_port(c.pin.port);
    if (g == nullptr) {
      continue;
    }
    Line &routed = g->routed_line(c.pin.pin, kCcpFunction);
    Timer *t = all[c.timer];
    Timer::Half half = c.half;
    g->pin(c.pin.pin).connect(
        [t, half, &routed](const Edge *edges, size_t count) {
          if (routed.level()) {
            t->ccp_edges(half, edges, count);
          }
        },
        [t, half, &routed](const FrameRun &run) {
          if (routed.level()) {
            std::vector<Edge> edges;
            run.edges(edges);
            t->ccp_edges(half, edges.data(), edges.size());
          }
        });
  }
  // The daisy chain: each timer's last link starts the next timer's A if it waits on a trigger;
  // the 16/32-bit timers and the wide timers are two chains.
  for (size_t n = 1; n < all.size(); ++n) {
    if (n == 6) {
      continue;
    }
    Timer *prev = all[n - 1], *next = all[n];
    prev->chain_out.connect([next](bool pulse) {
      if (pulse) {
        next->chain_input();
      }
    });
    prev->set_chain_wanted([next] { return next->waits_on_chain(); });
  }
  // GPTMSYNC (timer 0's): two bits per timer, timers 0-5 then the wide timers 0-5.
  timer0.set_sync_output([all](uint32_t fields) {
    for (size_t n = 0; n < all.size(); ++n) {
      all[n]->sync_input((fields >> (2 * n)) & 0x3);
    }
  });
  // uDMA: one request per half; the channel's completion shows on the half's interrupt.
  for (const TimerDma &d : kTimerDma) {
    Timer *t = all[d.timer];
    Timer::Half half = d.half;
    t->dma(half).connect([this, d](bool request) {
      if (request) {
        udma.request_once(d.channel, d.encoding);
      }
    });
    udma.done(d.channel, d.encoding).connect([t, half](bool done) { t->set_dma_done(half, done); });
  }
  // Asked at every reschedule of a half (every register write to the timer): each half's few
  // channels are looked up once here.
  for (size_t n = 0; n < all.size(); ++n) {
    std::array<std::vector<std::pair<int, int>>, 2> channels{};
    for (const TimerDma &d : kTimerDma) {
      if (d.timer == int(n)) {
        channels[int(d.half)].push_back({d.channel, d.encoding});
      }
    }
    all[n]->set_dma_wanted([this, channels](Timer::Half h) {
      return std::any_of(channels[int(h)].begin(), channels[int(h)].end(),
                         [&](const auto &c) { return udma.serves(c.first, c.second); });
    });
  }
}

namespace {
// The pins with an analog function: ADC inputs AIN0-11, comparator inputs C0+, C0-, C1+, C1-.
struct AnalogPin {
  const char *pin;
  const char *input;
  int ain;  // -1: none
  int comp; // -1: none
  bool plus;
};
constexpr AnalogPin kAnalogPins[] = {
    {"PE3", "AIN0", 0, -1, false}, {"PE2", "AIN1", 1, -1, false},   {"PE1", "AIN2", 2, -1, false},
    {"PE0", "AIN3", 3, -1, false}, {"PD3", "AIN4", 4, -1, false},   {"PD2", "AIN5", 5, -1, false},
    {"PD1", "AIN6", 6, -1, false}, {"PD0", "AIN7", 7, -1, false},   {"PE5", "AIN8", 8, -1, false},
    {"PE4", "AIN9", 9, -1, false}, {"PB4", "AIN10", 10, -1, false}, {"PB5", "AIN11", 11, -1, false},
    {"PC6", "C0+", -1, 0, true},   {"PC7", "C0-", -1, 0, false},    {"PC5", "C1+", -1, 1, true},
    {"PC4", "C1-", -1, 1, false},
};

bool same_name(const std::string &a, const char *b) {
  return a.size() == std::strlen(b) &&
         std::equal(a.begin(), a.end(), b, [](char x, char y) { return std::toupper(x) == std::toupper(y); });
}
} // namespace

// The ADCs' and comparators' triggers and uDMA channels.
void Board::wire_analog() {
  for (Timer *t : timers()) {
    t->adc_trigger.connect([this](bool pulse) {
      if (pulse) {
        adc0.trigger(Adc::kTimer);
        adc1.trigger(Adc::kTimer);
      }
    });
  }
  for (int n = 0; n < Comparator::kUnits; ++n) {
    Adc::Trigger source = n == 0 ? Adc::kComparator0 : Adc::kComparator1;
    comp.adc_trigger[size_t(n)].connect([this, source](bool pulse) {
      if (pulse) {
        adc0.trigger(source);
        adc1.trigger(source);
      }
    });
  }
  // uDMA: ADC0's sequencers on channels 14-17 (encoding 0), ADC1's on 24-27 (encoding 1).
  struct AdcDma {
    Adc &adc;
    int first_channel, encoding;
  };
  for (const AdcDma &d : {AdcDma{adc0, 14, 0}, AdcDma{adc1, 24, 1}}) {
    for (int s = 0; s < Adc::kSequencers; ++s) {
      Adc *adc = &d.adc;
      int channel = d.first_channel + s, encoding = d.encoding;
      adc->dma[size_t(s)].connect([this, channel, encoding](bool request) {
        if (request) {
          udma.request_once(channel, encoding);
        }
      });
      udma.done(channel, encoding).connect([adc, s](bool done) { adc->set_dma_done(s, done); });
    }
  }
}

bool Board::set_analog(const std::string &name, double value) {
  if (same_name(name, "TEMP")) {
    adc0.set_temperature(value);
    adc1.set_temperature(value);
    return true;
  }
  for (const AnalogPin &a : kAnalogPins) {
    if (same_name(name, a.pin) || same_name(name, a.input)) {
      if (a.ain >= 0) {
        adc0.set_input(a.ain, value);
        adc1.set_input(a.ain, value);
      } else if (a.plus) {
        comp.set_plus(a.comp, value);
      } else {
        comp.set_minus(a.comp, value);
      }
      return true;
    }
  }
  return false;
}

bool Board::analog_known(const std::string &name) {
  return std::any_of(std::begin(kAnalogPins), std::end(kAnalogPins),
                     [&](const AnalogPin &a) { return same_name(name, a.pin) || same_name(name, a.input); });
}

const Bus::Mapping &Board::mapping(const Peripheral &model) const {
  for (const Bus::Mapping &m : bus.mappings()) {
    if (m.model == &model) {
      return m;
    }
  }
  throw std::logic_error("the wiring table does not map " + model.name());
}

void Board::reset() {
  pending_reset_ = 0;
  for (const auto &m : bus.mappings()) {
    m.model->reset();
  }
  hib.power_on();
  sched.set_cpu_hz(kResetClockHz);
}

void Board::request_system_reset(uint32_t cause) { pending_reset_ |= cause; }

void Board::system_reset() {
  sysctl.set_reset_cause(std::exchange(pending_reset_, 0));
  for (const auto &m : bus.mappings()) {
    m.model->reset();
  }
  sched.set_cpu_hz(kResetClockHz);
}

// ---- Probes.

void Board::probe_defaults() {
  struct Default {
    const char *name;
    PinRef pin;
  };
  const Default defaults[] = {
      {"ws", net::kStripData},   {"uart_tx", console_pin(true)}, {"uart_rx", console_pin(false)},
      {"trace", net::kTracePin}, {"led_r", net::kLedRed},        {"led_g", net::kLedGreen},
      {"led_b", net::kLedBlue},  {"btn_left", net::kButtonLeft}, {"btn_right", net::kButtonRight},
  };
  for (const Default &d : defaults) {
    probes.record(pin_probe_name(d.pin), d.name, trace);
  }
}

bool Board::probe(const std::string &name) {
  if (!probes.has(name)) {
    return false;
  }
  if (!trace.has(name)) {
    probes.record(name, name, trace);
  }
  return true;
}

std::string Board::pin_probe_name(PinRef p) { return Probes::name_of(pin(p).name()); }

} // namespace vboard
