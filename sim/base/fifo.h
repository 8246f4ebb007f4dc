// A hardware FIFO: a ring of fixed capacity with no allocation, as the serial ports' transmit and
// receive queues are. Pushing onto a full FIFO is the caller's decision to prevent (the hardware
// drops or flags the entry), so push() on a full one is a logic error.
#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>

namespace vboard {

template <typename T, size_t N> class Fifo {
public:
  static constexpr size_t kCapacity = N;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == N; }
  void clear() { head_ = count_ = 0; }

  void push(const T &value) {
    if (full()) {
      throw std::logic_error("push onto a full FIFO");
    }
    items_[(head_ + count_) % N] = value;
    ++count_;
  }
  const T &front() const { return items_[head_]; }
  T pop() {
    T v = items_[head_];
    head_ = (head_ + 1) % N;
    --count_;
    return v;
  }

private:
  std::array<T, N> items_{};
  size_t head_ = 0, count_ = 0;
};

} // namespace vboard
