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

Gpio &Board::port(char letter) {
  switch (letter) {
  case 'A':
    return gpioa;
  case 'B':
    return gpiob;
  case 'C':
    return gpioc;
  case 'D':
    return gpiod;
  case 'E':
    return gpioe;
  case 'F':
    return gpiof;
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

// Peripheral outputs onto pins: (signal, pin, PCTL function).
std::vector<Board::PinOut> Board::pin_outs() {
  std::vector<PinOut> outs = {
      {ssi0.tx, {'A', 5}, 2},      // SSI0Tx
      {ssi1.tx, {'F', 1}, 2},      // SSI1Tx
      {ssi1.tx, {'D', 3}, 2},      // SSI1Tx (second pin)
      {ssi2.tx, {'B', 7}, 2},      // SSI2Tx
      {ssi3.tx, {'D', 3}, 1},      // SSI3Tx
      {timer0.ccp_a, {'F', 0}, 7}, // T0CCP0
      {timer0.ccp_b, {'F', 1}, 7}, // T0CCP1
      {timer1.ccp_a, {'F', 2}, 7}, // T1CCP0
      {timer1.ccp_b, {'F', 3}, 7}, // T1CCP1
  };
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

  // Peripheral outputs onto their pins; each pin takes the signal's level at once.
  for (const PinOut &o : pin_outs()) {
    Gpio &p = port(o.pin.port);
    p.drive_alt(o.pin.pin, o.function, o.signal.level());
    o.signal.connect(p.alt_input(o.pin.pin, o.function));
    if (!probes.has(Probes::name_of(o.signal.name()))) { // a signal on two pins is one probe
      probes.add(Probes::name_of(o.signal.name()), o.signal);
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
      d.request.connect([this, channel, encoding](const DmaRequest &r) { udma.set_request(channel, encoding, r); });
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

  // The timers' PWM periods are deferred work, but for an output whose pin reports its edges to
  // software at once.
  for (Timer *t : {&timer0, &timer1}) {
    std::array<std::pair<Gpio *, int>, 2> pins{};
    for (const PinOut &o : pin_outs()) {
      for (Timer::Half h : {Timer::Half::kA, Timer::Half::kB}) {
        if (&o.signal == &t->ccp(h)) {
          pins[int(h)] = {&port(o.pin.port), o.pin.pin};
        }
      }
    }
    t->set_edges_watched([pins](Timer::Half h) {
      const auto &[gpio, pin] = pins[int(h)];
      return gpio != nullptr && gpio->watches(pin);
    });
  }

  // SSI2's stream: what the channel serving its transmit requests would do with them; a register
  // write that could change it ends it first. Which writes those are is the models' to say (SSI2's
  // and the uDMA controller's); any write to the system control block may change a clock gate or a
  // clock (a clock change itself re-times through the scheduler). The pad needs no such care: the
  // stream hands each frame's edges to the pin before any access after the frame's start, as the
  // byte path does.
  const Bus::Mapping &ssi2_map = mapping(ssi2), &udma_map = mapping(udma), &sysctl_map = mapping(sysctl);
  ssi2_feed_.serve(13, 2, ssi2_map.base + Ssi::kDataRegister); // SSI2's transmit: channel 13, encoding 2
  ssi2.set_tx_feed(&ssi2_feed_);
  bus.on_register_written([this] { ssi2.after_register_write(); });
  auto in = [](const Bus::Mapping &m, uint32_t addr) { return addr - m.base < m.size; };
  bus.on_register_write([this, ssi = ssi2_map, dma = udma_map, sys = sysctl_map, in](uint32_t addr, uint32_t) {
    if (in(ssi, addr)   ? Ssi::write_may_change_stream(addr - ssi.base)
        : in(dma, addr) ? Udma::write_may_change_stream(addr - dma.base)
                        : in(sys, addr)) {
      ssi2.before_register_write();
    }
  });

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
        console.attach(port(kUartPins[i].rx.port).external_input(kUartPins[i].rx.pin), pin(kUartPins[i].tx));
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
