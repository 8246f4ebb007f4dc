// The virtual board: the chip's peripheral models on one bus, the parts on the board around the
// chip, and the wires between them, all from one wiring table (board.cpp). A core (native or
// emulated) runs the firmware against it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bus.h"
#include "base/diag.h"
#include "base/line.h"
#include "base/scheduler.h"
#include "board/buttons.h"
#include "board/console.h"
#include "board/rgb_led.h"
#include "board/strip.h"
#include "board/trace.h"
#include "chip/adc.h"
#include "chip/aux_control.h"
#include "chip/comparator.h"
#include "chip/dwt.h"
#include "chip/eeprom.h"
#include "chip/flash_ctrl.h"
#include "chip/gpio.h"
#include "chip/hibernate.h"
#include "chip/i2c.h"
#include "chip/itm.h"
#include "chip/not_modelled.h"
#include "chip/nvic.h"
#include "chip/scb.h"
#include "chip/ssi.h"
#include "chip/sysctl.h"
#include "chip/systick.h"
#include "chip/timer.h"
#include "chip/tpiu.h"
#include "chip/uart.h"
#include "chip/udma.h"
#include "chip/watchdog.h"
#include "machine/dma_feed.h"
#include "machine/probes.h"

namespace vboard {

// A pin of the chip: port letter and pin number.
struct PinRef {
  char port;
  int pin;
};

// The board's nets: which chip pin each part around the chip is on.
namespace net {
inline constexpr PinRef kStripData{'B', 7}; // open drain, with the board's pull-up
inline constexpr PinRef kTracePin{'B', 4};
inline constexpr PinRef kConsoleRx{'A', 0}; // the chip's receive pin, driven by the console
inline constexpr PinRef kConsoleTx{'A', 1};
inline constexpr PinRef kLedRed{'F', 1};
inline constexpr PinRef kLedGreen{'F', 3};
inline constexpr PinRef kLedBlue{'F', 2};
inline constexpr PinRef kButtonLeft{'F', 4};
inline constexpr PinRef kButtonRight{'F', 0};

// The nets by name ("strip_data", "trace_pin", "console_rx", "console_tx", "led_red", "led_green",
// "led_blue", "button_left", "button_right"), for tools that name a line in text.
struct Named {
  std::string_view name;
  PinRef pin;
};
inline constexpr Named kNamed[] = {
    {"strip_data", kStripData}, {"trace_pin", kTracePin},     {"console_rx", kConsoleRx},
    {"console_tx", kConsoleTx}, {"led_red", kLedRed},         {"led_green", kLedGreen},
    {"led_blue", kLedBlue},     {"button_left", kButtonLeft}, {"button_right", kButtonRight},
};
inline std::optional<PinRef> find(std::string_view name) {
  for (const Named &n : kNamed) {
    if (n.name == name) {
      return n.pin;
    }
  }
  return std::nullopt;
}
} // namespace net

// The members stand in the order they are built and wired in, not packed: one board a process.
class Board { // NOLINT(clang-analyzer-optin.performance.Padding)
public:
  Board();
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  // Everything back to its reset state as at power-on (time keeps running; flash and EEPROM keep
  // their contents).
  void reset();

  // A system reset the chip asks for itself (a reset request through AIRCR, a watchdog's second
  // time-out), with its cause (SysCtl::kResc...). The core carries it out at its next clean stop
  // with system_reset() and starts the firmware from its reset vector.
  void request_system_reset(uint32_t cause);
  bool system_reset_pending() const { return pending_reset_ != 0; }
  // Whether the processor is without power (the chip hibernates): it executes nothing and takes no
  // interrupt until the wake resets it.
  bool processor_off() const { return hib.hibernating.level(); }
  // Every model back to its reset state, as a power-on but for what survives a reset on the chip:
  // the reset causes (RESC), the hibernation module (its clock and battery-backed memory), and the
  // flash and EEPROM contents.
  void system_reset();

  Diagnostics diag;
  Scheduler sched;
  Bus bus; // its memory port comes with the core

  // Where the blocks the board leaves out are.
  static constexpr uint32_t kUsb0Base = 0x40050000, kCan0Base = 0x40040000, kFpbBase = 0xE0002000;

  // Processor peripherals.
  Nvic nvic{diag};
  SysTick systick{sched, diag};
  Scb scb{nvic, diag};
  Dwt dwt{sched, diag};
  Itm itm{diag};
  Tpiu tpiu{diag};
  AuxControl aux_control{diag};
  NotModelledRange fpb{"FPB", kFpbBase};

  // Chip peripherals.
  SysCtl sysctl{sched, diag};
  Gpio gpioa{'A', sched, diag};
  Gpio gpiob{'B', sched, diag};
  Gpio gpioc{'C', sched, diag};
  Gpio gpiod{'D', sched, diag};
  Gpio gpioe{'E', sched, diag};
  Gpio gpiof{'F', sched, diag};
  Udma udma{bus, diag};
  Ssi ssi0{0, sched, diag};
  Ssi ssi1{1, sched, diag};
  Ssi ssi2{2, sched, diag};
  Ssi ssi3{3, sched, diag};
  Uart uart0{"UART0", sched, diag};
  Uart uart1{"UART1", sched, diag};
  Uart uart2{"UART2", sched, diag};
  Uart uart3{"UART3", sched, diag};
  Uart uart4{"UART4", sched, diag};
  Uart uart5{"UART5", sched, diag};
  Uart uart6{"UART6", sched, diag};
  Uart uart7{"UART7", sched, diag};
  Timer timer0{0, sched, diag};
  Timer timer1{1, sched, diag};
  Timer timer2{2, sched, diag};
  Timer timer3{3, sched, diag};
  Timer timer4{4, sched, diag};
  Timer timer5{5, sched, diag};
  Timer wtimer0{0, sched, diag, true};
  Timer wtimer1{1, sched, diag, true};
  Timer wtimer2{2, sched, diag, true};
  Timer wtimer3{3, sched, diag, true};
  Timer wtimer4{4, sched, diag, true};
  Timer wtimer5{5, sched, diag, true};
  Adc adc0{0, sched, diag};
  Adc adc1{1, sched, diag};
  Comparator comp{sched, diag};
  I2c i2c0{0, sched, diag};
  I2c i2c1{1, sched, diag};
  I2c i2c2{2, sched, diag};
  I2c i2c3{3, sched, diag};
  // The 16/32-bit timers 0-5, then the wide timers 0-5.
  std::array<Timer *, 12> timers() {
    return {&timer0,  &timer1,  &timer2,  &timer3,  &timer4,  &timer5,
            &wtimer0, &wtimer1, &wtimer2, &wtimer3, &wtimer4, &wtimer5};
  }
  Watchdog wdt0{0, sched, diag};
  Watchdog wdt1{1, sched, diag};
  Hibernate hib{sched, diag};
  FlashCtrl flash{sched, diag};
  Eeprom eeprom{sched, diag};
  // What the board leaves out: an access stops the run.
  NotModelledRange usb0{"USB0", kUsb0Base};
  NotModelledRange can0{"CAN0", kCan0Base};

  Gpio &port(char letter);
  // UART `n` (0-7) and SSI `n` (0-3).
  Uart &uart(int n);
  Ssi &ssi(int n);
  // The port, or nullptr where the board has none (yet) of that letter.
  Gpio *find_port(char letter);
  TimedLine &pin(PinRef p) { return port(p.port).pin(p.pin); }

  // Board parts.
  Strip strip{sched};
  Console console{sched, port(net::kConsoleRx.port).external_input(net::kConsoleRx.pin), pin(net::kConsoleTx),
                  port(net::kConsoleRx.port).external_input_ahead(net::kConsoleRx.pin)};
  Buttons buttons{sched, port(net::kButtonLeft.port).external_input(net::kButtonLeft.pin),
                  port(net::kButtonRight.port).external_input(net::kButtonRight.pin)};
  RgbLed rgb_led{led_wiring()};
  Trace trace{sched};
  // The board's signals by name, registered by the wiring (board.cpp).
  Probes probes{sched};

  // The console on UART `n` (0-7; on UART0's pins by default, UART1's first pair PB0/PB1), at the
  // rate the UART runs at or, with `fixed_baud` not 0, a terminal at that rate.
  void attach_console(int n, uint32_t fixed_baud = 0);
  int console_uart() const { return console_uart_; }
  // The console's pins: the chip's transmit pin (`tx`) or its receive pin.
  PinRef console_pin(bool tx) const;
  // --- Analog inputs: a voltage on a pin with an analog function (an ADC input, "PE3", or by its
  // input's name, "AIN0"; a comparator input "PC6", "C0+"), or the chip's temperature ("TEMP", in
  // degrees Celsius, which the ADCs' sensor reads). Returns false for a name with no analog
  // function; the names are case-blind.
  bool set_analog(const std::string &name, double value);
  // Whether set_analog takes `name` (a pin or input name; TEMP is not one).
  static bool analog_known(const std::string &name);

  // --- Probes: any signal of the board by name, for the trace.
  // The signals a trace records by default (the strip line, the console's lines, the trace pin,
  // the LED pins and the buttons), under their trace names.
  void probe_defaults();
  // One more signal: a pin ("pb7"), or a peripheral's line ("ssi2_irq", "ssi2_tx_dma_single",
  // "udma_ch13_done", "uart0_irq"; probe_names() lists them all). Returns false for an unknown name.
  bool probe(const std::string &name);
  std::vector<std::string> probe_names() const { return probes.names(); }
  // The name under which probe() knows a pin's signal ("pb7").
  std::string pin_probe_name(PinRef p);
  // Calls `sink` with a probe's level now and then with every change and its time (a pin's edges
  // can come a little ahead of now, each with its own time), without recording it in the trace.
  // Returns false for an unknown name.
  bool watch(const std::string &name, Probes::Sink sink) { return probes.watch(name, std::move(sink)); }

private:
  // A peripheral's output signal onto a pin's alternate function.
  struct PinOut {
    TimedLine &signal;
    PinRef pin;
    unsigned function;
    Line *drives = nullptr; // where set: the signal reaches the pin only while this is high
  };

  void wire();
  void update_uart_rx_routed(int n);
  void update_uart1_cts();
  // Where the wiring table maps `model`.
  const Bus::Mapping &mapping(const Peripheral &model) const;
  void wire_timers();
  void wire_analog();
  std::array<RgbLed::Wiring, 3> led_wiring();
  std::vector<PinOut> pin_outs();

  int console_uart_ = 0;
  // The models behind a clock gate, for the software reset registers.
  struct Gated {
    SysCtl::Module module;
    int instance;
    Peripheral *model;
  };
  std::vector<Gated> gated_;
  uint32_t pending_reset_ = 0; // causes of a requested system reset not yet carried out
  // The two watchdogs share one interrupt.
  Line watchdog_irq_{"WDT.irq"};

  // SSI2's transmit requests as the uDMA channel serving them answers them, for SSI2's stream.
  DmaFeed ssi2_feed_{udma, port(net::kStripData.port), net::kStripData.pin};
};

} // namespace vboard
