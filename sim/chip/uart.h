// A UART: baud-rate divisors, line control, 16-entry transmit and receive FIFOs with their
// interrupt levels, the transmit, receive, receive time-out and error interrupts with raw and
// masked status, and the line itself: characters are shifted out at the rate the divisors give
// (one scheduled event per character, the bit levels handed to the transmit pin with their times)
// and decoded from the level changes of the receive pin, one event per character.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "base/bus.h"
#include "base/diag.h"
#include "base/fifo.h"
#include "base/line.h"
#include "base/scheduler.h"
#include "chip/serial_line.h"
#include "chip/ssi.h"

namespace vboard {

class Uart final : public Peripheral {
public:
  static constexpr int kFifoDepth = 16;

  // A character that has left the transmit shifter: from the falling edge of its start bit to the
  // end of its last stop bit.
  struct TxChar {
    uint8_t byte;
    Picos start;
    Picos end;
  };
  // A character the receiver put into its FIFO (or lost to an overrun), with its error bits as the
  // data register shows them (0x100 framing, 0x200 parity, 0x400 break, 0x800 overrun).
  struct RxChar {
    uint8_t byte;
    uint32_t errors;
    Picos when;
  };

  Uart(std::string name, Scheduler &sched, Diagnostics &diag);
  ~Uart() override;

  std::string name() const override { return name_; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // --- Outputs.
  // The interrupt line: raw status AND mask.
  Line irq;
  // The transmit signal: a character's edges with their times, handed over when it starts. The
  // line idles high (and stays there in loopback, where the characters go to the receiver).
  TimedLine tx;
  // DMA requests (each only while its DMACTL enable is set). Transmit: single while the FIFO has
  // room, burst while it holds no more than its interrupt level. Receive: single while it holds a
  // character, burst while it holds at least its interrupt level; with DMAERR both stay low after
  // a receive error until its interrupt is cleared.
  DmaLine tx_dma, rx_dma;
  // Request to send (UART1's modem signal, active low): with RTSEN asserted while the receive FIFO
  // holds fewer characters than its interrupt level, else the inverse of CTL's RTS bit.
  TimedLine rts;

  // --- Inputs.
  // Level changes of the receive pin.
  void rx_edges(const Edge *edges, size_t count) {
    if (loopback()) {
      return; // the receiver hears the transmitter only
    }
    for (size_t i = 0; i < count; ++i) {
      receiver_.edge(edges[i].level, edges[i].when);
    }
  }
  // Whether the receive signal is routed to its pin (the pin mux); characters that start while it
  // is not are not received.
  void set_rx_routed(bool routed) { rx_routed_ = routed; }
  // The clear-to-send input's level (active low; UART1). With CTSEN a character starts only while
  // it is low; each change raises the modem status interrupt.
  void set_cts(bool level);
  // The UART has the modem flow-control signals (UART1 on this chip); elsewhere RTSEN and CTSEN
  // are reported as not modelled.
  void set_has_flow_control() { has_flow_control_ = true; }
  // The uDMA controller's completion of the channel serving the transmit (receive) side; it is
  // signalled on the interrupt line until the controller's status is cleared.
  void set_dma_done_tx(bool level);
  void set_dma_done_rx(bool level);

  // --- Test backdoors.
  // The characters sent, the most recent kLogLength of them.
  static constexpr size_t kLogLength = 65536;
  const std::deque<TxChar> &transmitted() const { return tx_log_; }
  std::string transmitted_text() const;
  // The characters received from the line (or injected), the most recent kLogLength of them.
  const std::deque<RxChar> &received() const { return rx_log_; }
  // Puts a character into the receive FIFO as if it had just been received, with `errors` (data
  // register error bits): status, interrupts and time-out follow as for the line.
  void inject_rx(uint8_t byte, uint32_t errors = 0);
  // Characters waiting in each FIFO (the one in the transmit shifter not counted).
  size_t tx_fifo_level() const { return tx_fifo_.size(); }
  size_t rx_fifo_level() const { return rx_fifo_.size(); }
  // True while a character is being shifted out.
  bool shifting() const { return tx_event_ != 0; }
  // Bit period the divisors and the clock give now (0 while the divisor is invalid).
  Picos bit_time() const { return bit_clock().bits(1); }
  // The bit clock the divisors and the clock give now (invalid while the divisor is below 1).
  BitClock bit_clock() const;
  // Called when a character starts to shift out (the console checks its own rate then).
  void on_tx_start(std::function<void()> listener) { tx_start_listeners_.push_back(std::move(listener)); }

private:
  uint32_t fr() const;
  int tx_depth() const;
  int rx_depth() const;
  int tx_trigger() const;
  int rx_trigger() const;
  bool loopback() const;
  void update_dma();
  void update_rts();
  SerialFormat format() const;
  bool enabled() const;
  void update();

  void push_tx(uint8_t byte);
  void start_tx();
  void end_tx();
  void set_break(bool on);

  void push_rx(uint8_t byte, uint32_t errors);
  uint32_t pop_rx();
  void arm_timeout();

  std::string name_;
  Scheduler &sched_;
  Diagnostics &diag_;
  bool rx_routed_ = false;
  SerialReceiver receiver_;

  // Registers.
  uint32_t rsr_ = 0;
  uint32_t ibrd_ = 0, fbrd_ = 0;                 // as written
  uint32_t ibrd_latched_ = 0, fbrd_latched_ = 0; // in effect: taken over by each LCRH write
  uint32_t lcrh_ = 0;
  uint32_t ctl_ = 0x300;
  uint32_t ifls_ = 0x12;
  uint32_t im_ = 0;
  uint32_t ris_ = 0;
  uint32_t dmactl_ = 0;
  uint32_t cc_ = 0;
  uint32_t ilpr_ = 0, nine_bit_addr_ = 0, nine_bit_amask_ = 0xFF;
  bool dma_done_tx_ = false, dma_done_rx_ = false;
  bool has_flow_control_ = false;
  bool cts_low_ = true; // a pin nothing drives reads low: clear to send
  std::vector<std::function<void()>> tx_start_listeners_;

  Fifo<uint8_t, kFifoDepth> tx_fifo_;
  Fifo<uint32_t, kFifoDepth> rx_fifo_; // data with error bits
  bool overrun_pending_ = false;       // the next character stored carries the overrun bit

  EventId tx_event_ = 0;
  TxChar tx_current_{};
  EventId timeout_event_ = 0;
  bool warned_divisor_ = false;

  std::deque<TxChar> tx_log_;
  std::deque<RxChar> rx_log_;
};

} // namespace vboard
