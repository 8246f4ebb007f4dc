// PLACEHOLDER until the GPIO model lands.
#include "chip/gpio.h"

namespace vboard {
Gpio::Gpio(char, Scheduler &, Diagnostics &) {}
std::string Gpio::name() const { return "GPIO"; }
uint32_t Gpio::read(uint32_t, unsigned) { return 0; }
void Gpio::write(uint32_t, uint32_t, unsigned) {}
void Gpio::reset() {}
void Gpio::drive_alt(int, unsigned, bool) {}
void Gpio::drive_alt_at(int, unsigned, bool, Picos) {}
bool Gpio::routed(int, unsigned) const { return false; }
void Gpio::set_external(int, Drive) {}
void Gpio::set_board_pullup(int, bool) {}
bool Gpio::level(int) const { return false; }
void Gpio::on_change(std::function<void(int, bool, Picos)>) {}
} // namespace vboard
