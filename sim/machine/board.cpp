#include "machine/board.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

// Bounds of the host executable's image, from the GNU linker.
extern "C" char __executable_start[]; // NOLINT(bugprone-reserved-identifier): the linker's name
extern "C" char _end[];

namespace vboard {

bool HostMemory::contains(uint32_t addr, unsigned size) const {
  auto lo = reinterpret_cast<uintptr_t>(__executable_start);
  auto hi = reinterpret_cast<uintptr_t>(_end);
  return addr >= lo && uint64_t(addr) + size <= hi;
}

uint32_t HostMemory::read(uint32_t addr, unsigned size) {
  uint32_t v = 0;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a bus address is the host address of a firmware static
  std::memcpy(&v, reinterpret_cast<const void *>(uintptr_t(addr)), size);
  return v;
}

void HostMemory::write(uint32_t addr, uint32_t value, unsigned size) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a bus address is the host address of a firmware static
  std::memcpy(reinterpret_cast<void *>(uintptr_t(addr)), &value, size);
}

// The whole image is host memory at the very addresses the bus uses.
MemoryPort::Direct HostMemory::direct() const {
  return {uint32_t(reinterpret_cast<uintptr_t>(__executable_start)), reinterpret_cast<uintptr_t>(_end), 0};
}

namespace {

// A peripheral's run-mode clock gate.
struct Gate {
  SysCtl::Module module;
  int instance;
};

// An interrupt line and the exception it raises.
struct Irq {
  Line *line;
  int exception;
};

// A signal's name as probes and traces use it: lower case, '.' as '_'.
std::string probe_name(const std::string &name) {
  std::string out;
  for (char c : name) {
    out += c == '.' ? '_' : char(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

} // namespace

Board::Board() {
  if (reinterpret_cast<uintptr_t>(_end) > 0xFFFFFFFFu) {
    throw std::logic_error("host binary is linked above 4 GiB: link it non-PIE (-no-pie)");
  }
  bus.set_memory(&host_memory);
  wire();
}

Board::~Board() = default;

Gpio &Board::port(char letter) {
  switch (letter) {
  case 'A':
    return gpioa;
  case 'B':
    return gpiob;
  case 'F':
    return gpiof;
  }
  throw std::logic_error(std::string("the board has no GPIO port ") + letter);
}

// Peripheral outputs onto pins: (signal, pin, PCTL function).
std::vector<Board::PinOut> Board::pin_outs() {
  return {
      {ssi2.tx, {'B', 7}, 2},      // SSI2Tx
      {uart0.tx, {'A', 1}, 1},     // U0Tx
      {timer0.ccp_a, {'F', 0}, 7}, // T0CCP0
      {timer0.ccp_b, {'F', 1}, 7}, // T0CCP1
      {timer1.ccp_a, {'F', 2}, 7}, // T1CCP0
      {timer1.ccp_b, {'F', 3}, 7}, // T1CCP1
  };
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
      {gpiof, 0x40025000, 0x1000, Gate{M::kGpio, 5}, {{&gpiof.irq, 46}}},
      {ssi2, 0x4000A000, 0x1000, Gate{M::kSsi, 2}, {{&ssi2.irq, 73}}},
      {udma, 0x400FF000, 0x1000, Gate{M::kDma, 0}, {{&udma.done_irq, 62}, {&udma.error_irq, 63}}},
      {uart0, 0x4000C000, 0x1000, Gate{M::kUart, 0}, {{&uart0.irq, 21}}},
      {timer0, 0x40030000, 0x1000, Gate{M::kTimer, 0}, {{&timer0.irq_a, 35}, {&timer0.irq_b, 36}}},
      {timer1, 0x40031000, 0x1000, Gate{M::kTimer, 1}, {{&timer1.irq_a, 37}, {&timer1.irq_b, 38}}},
  };
  for (const Row &r : rows) {
    std::function<bool()> clocked;
    if (r.gate) {
      clocked = [this, g = *r.gate] { return sysctl.clocked(g.module, g.instance); };
    }
    bus.map(r.base, r.size, r.model, std::move(clocked));
    if (r.gate) {
      gated_.push_back({r.gate->module, r.gate->instance, &r.model});
    }
    for (const Irq &irq : r.irqs) {
      irq.line->connect(nvic.line_input(irq.exception));
      probes_.push_back({probe_name(irq.line->name()), nullptr, irq.line});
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
  probes_.push_back({probe_name(systick.irq.name()), nullptr, &systick.irq});

  // Peripheral outputs onto their pins; each pin takes the signal's level at once.
  for (const PinOut &o : pin_outs()) {
    Gpio &p = port(o.pin.port);
    p.drive_alt(o.pin.pin, o.function, o.signal.level());
    o.signal.connect(p.alt_input(o.pin.pin, o.function));
    probes_.push_back({probe_name(o.signal.name()), &o.signal});
  }
  // Peripheral inputs from pins: U0Rx on PA0 (function 1).
  gpioa.pin(0).connect([this](const Edge *edges, size_t count) { uart0.rx_edges(edges, count); });
  gpioa.routed_line(0, 1).connect([this](bool routed) { uart0.set_rx_routed(routed); });

  // DMA: SSI2's requests on channels 13 (transmit) and 12 (receive) under map encoding 2; the
  // channels' completion comes back to SSI2, which signals it on its interrupt.
  struct Dma {
    DmaLine &request;
    int channel, encoding;
    void (Ssi::*done)(bool);
  };
  for (const Dma &d :
       {Dma{ssi2.tx_dma, 13, 2, &Ssi::set_dma_done_tx}, Dma{ssi2.rx_dma, 12, 2, &Ssi::set_dma_done_rx}}) {
    d.request.connect([this, d](const DmaRequest &r) { udma.set_request(d.channel, d.encoding, r); });
    Line &done = udma.done(d.channel, d.encoding);
    done.connect([this, d](bool level) { (ssi2.*d.done)(level); });
    probes_.push_back({probe_name(d.request.name()) + "_single", nullptr, nullptr, &d.request, false});
    probes_.push_back({probe_name(d.request.name()) + "_burst", nullptr, nullptr, &d.request, true});
    probes_.push_back({probe_name(done.name()), nullptr, &done});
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

  // SSI2's stream: what channel 13 would do with its requests; a register write that could change
  // it ends it first.
  ssi2.set_tx_feed(&ssi2_feed_);
  bus.on_register_written([this] { ssi2.after_register_write(); });
  bus.on_register_write([this](uint32_t addr, uint32_t value) {
    (void)value;
    if (Ssi2Feed::touches_stream(addr)) {
      ssi2.before_register_write();
    }
  });

  // Every pin of the three ports.
  for (Gpio *g : {&gpioa, &gpiob, &gpiof}) {
    for (int n = 0; n < 8; ++n) {
      probes_.push_back({probe_name(g->pin(n).name()), &g->pin(n)});
    }
  }

  // The strip's data line: the board's pull-up on the open-drain pad.
  port(net::kStripData.port).set_board_pullup(net::kStripData.pin, true);
  strip.connect(pin(net::kStripData));
}

// Register writes that may change what SSI2's stream does from here on: to SSI2 (but for clearing
// its interrupts), to the uDMA controller (but for clearing its completion and error flags), and to
// the system control block (clock gates and clocks; a clock change itself re-times through the
// scheduler). The pad needs no such care: the stream hands each frame's edges to the pin before any
// access after the frame's start, as the byte path does.
bool Board::Ssi2Feed::touches_stream(uint32_t addr) {
  constexpr uint32_t kSsi2 = 0x4000A000, kUdma = 0x400FF000, kSysCtl = 0x400FE000;
  constexpr uint32_t kSsiIcr = 0x020, kUdmaChIs = 0x504, kUdmaErrClr = 0x04C;
  const uint32_t page = addr & ~0xFFFu, off = addr & 0xFFFu;
  switch (page) {
  case kSsi2:
    return off != kSsiIcr;
  case kUdma:
    return off != kUdmaChIs && off != kUdmaErrClr;
  case kSysCtl:
    return true;
  default:
    return false;
  }
}

SsiTxFeed::Terms Board::Ssi2Feed::terms() {
  // A pin interrupt on the strip's pin wants each edge as it comes, not in a batch.
  if (board_.port(net::kStripData.port).watches(net::kStripData.pin)) {
    return {};
  }
  std::optional<Udma::Stream> s = board_.udma.stream(kChannel, kEncoding, kDataRegister);
  if (!s) {
    return {};
  }
  stream_ = *s;
  return {true, s->remaining};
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

const Board::Probe *Board::find_probe(const std::string &name) const {
  for (const Probe &p : probes_) {
    if (p.name == name) {
      return &p;
    }
  }
  return nullptr;
}

void Board::demand_edges(const Probe &p) {
  p.timed->demand();
  for (const PinOut &o : pin_outs()) {
    if (&pin(o.pin) == p.timed) {
      o.signal.demand();
    }
  }
}

void Board::add_probe(const std::string &trace_name, const Probe &p) {
  if (p.timed != nullptr) {
    demand_edges(p);
    trace.add(trace_name, *p.timed);
  } else if (p.line != nullptr) {
    trace.add(trace_name, *p.line);
  } else if (p.burst) {
    trace.add<DmaRequest>(trace_name, *p.dma, [](const DmaRequest &r) { return r.burst; });
  } else {
    trace.add<DmaRequest>(trace_name, *p.dma, [](const DmaRequest &r) { return r.single; });
  }
}

void Board::probe_defaults() {
  struct Default {
    const char *name;
    PinRef pin;
  };
  const Default defaults[] = {
      {"ws", net::kStripData},   {"uart_tx", net::kConsoleTx},   {"uart_rx", net::kConsoleRx},
      {"trace", net::kTracePin}, {"led_r", net::kLedRed},        {"led_g", net::kLedGreen},
      {"led_b", net::kLedBlue},  {"btn_left", net::kButtonLeft}, {"btn_right", net::kButtonRight},
  };
  for (const Default &d : defaults) {
    add_probe(d.name, *find_probe(probe_name(pin(d.pin).name())));
  }
}

bool Board::probe(const std::string &name) {
  const Probe *p = find_probe(name);
  if (p == nullptr) {
    return false;
  }
  if (!trace.has(name)) {
    add_probe(name, *p);
  }
  return true;
}

std::string Board::pin_probe_name(PinRef p) { return probe_name(pin(p).name()); }

bool Board::watch(const std::string &name, std::function<void(bool level, Picos when)> sink) {
  const Probe *p = find_probe(name);
  if (p == nullptr) {
    return false;
  }
  if (p->timed != nullptr) {
    demand_edges(*p);
    sink(p->timed->level(), sched.now());
    p->timed->connect([sink = std::move(sink)](const Edge *edges, size_t count) {
      for (size_t i = 0; i < count; ++i) {
        sink(edges[i].level, edges[i].when);
      }
    });
  } else if (p->line != nullptr) {
    p->line->connect([this, sink = std::move(sink)](bool level) { sink(level, sched.now()); });
  } else {
    bool burst = p->burst;
    p->dma->connect([this, sink = std::move(sink), burst](const DmaRequest &r) {
      sink(burst ? r.burst : r.single, sched.now());
    });
  }
  return true;
}

std::vector<std::string> Board::probe_names() const {
  std::vector<std::string> names;
  for (const Probe &p : probes_) {
    names.push_back(p.name);
  }
  return names;
}

} // namespace vboard
