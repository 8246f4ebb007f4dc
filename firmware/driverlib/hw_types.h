// Register access seam and the basic types of the chip layer.
//
// Every access to a peripheral register goes through HWREG / HWREGH / HWREGB. On the target they
// are plain volatile loads and stores. In the host build they are small proxies that hand each
// access to the virtual board's bus, so the same driver code runs against the peripheral models.
#pragma once

#include <stdint.h>

typedef unsigned char tBoolean;

#if defined(VBOARD_HOST)

#include <type_traits>

namespace vboard::seam {

// Implemented by the virtual board: one bus access of `size` bytes (1, 2 or 4). Each is also a
// preemption point at which a pending interrupt may be taken.
uint32_t read(uint32_t addr, unsigned size);
void write(uint32_t addr, uint32_t value, unsigned size);
// Address of a host object as the bus sees it; faults if the object lies above 4 GiB.
uint32_t address_of(const volatile void *p);

template <typename T> class Reg {
public:
  template <typename A> explicit Reg(A addr) : addr_(to_addr(addr)) {}
  operator T() const { return static_cast<T>(read(addr_, sizeof(T))); }
  const Reg &operator=(T value) const {
    write(addr_, value, sizeof(T));
    return *this;
  }
  const Reg &operator=(const Reg &other) const { return *this = static_cast<T>(other); }
  const Reg &operator|=(T value) const { return *this = static_cast<T>(static_cast<T>(*this) | value); }
  const Reg &operator&=(T value) const { return *this = static_cast<T>(static_cast<T>(*this) & value); }
  const Reg &operator^=(T value) const { return *this = static_cast<T>(static_cast<T>(*this) ^ value); }

private:
  template <typename A> static uint32_t to_addr(A a) {
    if constexpr (std::is_pointer_v<A>) {
      return address_of(a);
    } else {
      return static_cast<uint32_t>(a);
    }
  }
  uint32_t addr_;
};

} // namespace vboard::seam

#define HWREG(x) (::vboard::seam::Reg<uint32_t>(x))
#define HWREGH(x) (::vboard::seam::Reg<uint16_t>(x))
#define HWREGB(x) (::vboard::seam::Reg<uint8_t>(x))

// A firmware object's address as the hardware (uDMA, registers) holds it: 32 bits.
#define PTR_TO_ADDR(p) (::vboard::seam::address_of(p))

#else

#define HWREG(x) (*((volatile uint32_t *)(x)))
#define HWREGH(x) (*((volatile uint16_t *)(x)))
#define HWREGB(x) (*((volatile uint8_t *)(x)))

#define PTR_TO_ADDR(p) ((uint32_t)(p))

#endif
