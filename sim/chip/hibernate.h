// Hibernation module: the real-time clock on the 32.768 kHz oscillator (seconds in HIBRTCC, the
// 15-bit sub-seconds count in HIBRTCSS), its match (HIBRTCM0 with HIBRTCSS.RTCSSM) raising
// RTCALT0, the load register, and 16 words of battery-backed memory (HIBDATA). The module runs from
// its own supply: a system reset (a reset request, a watchdog) leaves it as it is, clock and memory
// included; only a power-on clears it (power_on()). Writes cross into the 32 kHz domain: HIBCTL.WRC
// reads 0 for three of its cycles after each, then the write-complete interrupt (WC) is raised.
// Entering hibernation (HIBCTL.HIBREQ) cuts the processor's power (hibernating goes high) until a
// wake event: the RTC match with HIBCTL.RTCWEN set. The wake powers the processor up as a power-on
// reset does (wake goes high for a moment), the module keeping its state; the board has no WAKE pin.
#pragma once

#include <array>

#include "base/bus.h"
#include "base/diag.h"
#include "base/line.h"
#include "base/scheduler.h"

namespace vboard {

class Hibernate final : public Peripheral {
public:
  static constexpr uint32_t kRtcHz = 32'768;
  // A register write takes this long to complete in the 32 kHz domain.
  static constexpr Picos kWriteTime = 3 * kPsPerSecond / kRtcHz + 1;

  Hibernate(Scheduler &sched, Diagnostics &diag);

  std::string name() const override { return "HIB"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  // A system reset does not reach the module: nothing changes.
  void reset() override {}
  // Power-on: the module and its memory as a board that has just been powered finds them.
  void power_on();

  // RIS AND IM.
  Line irq{"HIB.irq"};
  // High while the chip hibernates; the wake pulses `wake`.
  Line hibernating{"HIB.hibernating"};
  Line wake{"HIB.wake"};

  // Seconds and sub-seconds now.
  uint32_t seconds() const { return uint32_t(ticks() / kRtcHz); }
  uint32_t subseconds() const { return uint32_t(ticks() % kRtcHz); }

private:
  bool counting() const;
  uint64_t ticks() const;
  void restart(uint64_t ticks_now);
  void schedule_match();
  void match();
  void update();

  Scheduler &sched_;
  Diagnostics &diag_;
  uint32_t ctl_ = 0, im_ = 0, ris_ = 0, m0_ = 0, ssm_ = 0, trim_ = 0;
  std::array<uint32_t, 16> data_{};
  uint64_t base_ticks_ = 0; // RTC count (seconds * 32768 + sub-seconds) at base_time_
  Picos base_time_ = 0;
  EventId match_event_ = 0, write_event_ = 0;
  Picos write_done_ = 0;
};

} // namespace vboard
