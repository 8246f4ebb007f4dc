/*
 * Models a battery-backed clock whose time is worked out on demand instead of ticked. The count is
 * a base value plus the time run since that base was taken, so loading the clock or writing its
 * control register takes a new base, and the next match is booked as a single scheduler event. An
 * accepted register write starts a delay whose end latches an interrupt bit. A control write can
 * start hibernation, which the match event ends if it is enabled as a wake source.
 */
#include "chip/hibernate.h"

namespace vboard {

namespace {
// Offsets from 0x400FC000.
constexpr uint32_t kRtcc = 0x000, kRtcm0 = 0x004, kRtcld = 0x00C, kCtl = 0x010, kIm = 0x014, kRis = 0x018,
                   kMis = 0x01C, kIc = 0x020, kRtct = 0x024, kRtcss = 0x028, kData = 0x030, kDataEnd = 0x070;
// HIBCTL: RTCEN, HIBREQ, RTCWEN, PINWEN, LOWBATEN, CLK32EN, VABORT, VDD3ON, BATWKEN, BATCHK, OSCBYP,
// OSCDRV; WRC (31) reads 1 once a write has completed.
constexpr uint32_t kRtcen = 1u << 0, kHibreq = 1u << 1, kRtcwen = 1u << 3, kPinwen = 1u << 4,
                   kClk32en = 1u << 6, kWrc = 1u << 31;
constexpr uint32_t kCtlWritable = 0x000307F9;
// Interrupts: RTC alert 0, low battery, external wake, write complete.
constexpr uint32_t kRtcalt0 = 1u << 0, kWc = 1u << 4, kIntBits = 0x1D;
constexpr uint32_t kTrimReset = 0x7FFF;
const ClockRate kRtc{Hibernate::kRtcHz};
} // namespace

Hibernate::Hibernate(Scheduler &s, Diagnostics &d) : sched_(s), diag_(d) { power_on(); }

void Hibernate::power_on() {
  sched_.cancel(match_event_);
  sched_.cancel(write_event_);
  match_event_ = write_event_ = 0;
  ctl_ = im_ = ris_ = m0_ = ssm_ = 0;
  trim_ = kTrimReset;
  data_.fill(0);
  base_ticks_ = 0;
  base_time_ = sched_.now();
  write_done_ = 0;
  hibernating.set(false);
  update();
}

bool Hibernate::counting() const { return (ctl_ & (kRtcen | kClk32en)) == (kRtcen | kClk32en); }

// The base stays fixed while time passes. With a base of 65536 ticks, 1.5 s of running adds 49152
// and gives 114688: second 3, sub-second 16384. When the clock is stopped the base alone is the
// count.
uint64_t Hibernate::ticks() const {
  uint64_t t = base_ticks_;
  if (counting()) {
    t += kRtc.cycles_floor(sched_.now() - base_time_);
  }
  return t; // HIBRTCC shows the seconds modulo 2^32
}

void Hibernate::restart(uint64_t ticks_now) {
  base_ticks_ = ticks_now;
  base_time_ = sched_.now();
  schedule_match();
}

// The match: seconds equal to HIBRTCM0 and sub-seconds equal to RTCSSM, at the next such tick.
void Hibernate::schedule_match() {
  // The old event goes first, so at most one match is pending and none survives a stopped clock.
  sched_.cancel(match_event_);
  match_event_ = 0;
  if (!counting()) {
    return;
  }
  uint64_t now = ticks();
  // Widened to 64 bits before multiplying, as the product can exceed 32 bits. Example: second 10
  // with sub-seconds 16384 is tick 344064, or 10.5 s.
  uint64_t want = uint64_t(m0_) * kRtcHz + ssm_;
  if (want <= now) {
    return; // in the past: the seconds counter would have to wrap (136 years)
  }
  match_event_ = sched_.at(base_time_ + kRtc.time(want - base_ticks_), [this] { match(); });
}

void Hibernate::match() {
  match_event_ = 0;
  ris_ |= kRtcalt0;
  update();
  // The match bit is latched whether or not the chip hibernates. Here hibernating falls before
  // wake pulses, so listeners to the pulse find hibernation already over.
  if (hibernating.level() && (ctl_ & kRtcwen) != 0) {
    ctl_ &= ~kHibreq;
    hibernating.set(false);
    wake.set(true);
    wake.set(false);
  }
}

void Hibernate::update() { irq.set((ris_ & im_ & kIntBits) != 0); }

uint32_t Hibernate::read(uint32_t off, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, false);
    return 0;
  }
  if (off >= kData && off < kDataEnd) {
    return data_[(off - kData) / 4];
  }
  switch (off) {
  case kRtcc:
    return seconds();
  case kRtcm0:
    return m0_;
  case kRtcld:
    return 0; // write-only
  case kCtl:
    return ctl_ | (sched_.now() >= write_done_ ? kWrc : 0);
  case kIm:
    return im_;
  case kRis:
    return ris_;
  case kMis:
    return ris_ & im_;
  case kRtct:
    return trim_;
  case kRtcss:
    return (ssm_ << 16) | subseconds();
  }
  diag_.unimplemented(name(), off, false);
  return 0;
}

void Hibernate::write(uint32_t off, uint32_t value, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, true);
    return;
  }
  // Returning here keeps these writes from starting a completion delay.
  if (off == kRis || off == kMis || off == kRtcc) {
    return; // read-only
  }
  if (sched_.now() < write_done_) {
    diag_.warn("HIB: register written before the previous write completed (HIBCTL.WRC still 0)");
  }
  // Every write crosses into the 32 kHz domain; its completion raises WC.
  write_done_ = sched_.now() + kWriteTime;
  // A write made during an earlier one's delay replaces its event, so overlapping writes raise WC
  // once, three 32 kHz cycles after the last of them.
  sched_.cancel(write_event_);
  write_event_ = sched_.at(write_done_, [this] {
    write_event_ = 0;
    ris_ |= kWc;
    update();
  });
  if (off >= kData && off < kDataEnd) {
    data_[(off - kData) / 4] = value;
    return;
  }
  switch (off) {
  case kRtcm0:
    m0_ = value;
    schedule_match();
    return;
  case kRtcld:
    restart(uint64_t(value) * kRtcHz); // seconds loaded, sub-seconds from 0
    return;
  case kCtl: {
    // The count must be taken before ctl_ changes, because ticks() depends on the enable bits.
    // Stopping the clock then freezes it at this value, and starting it resumes from the held
    // base.
    uint64_t now = ticks();
    ctl_ = value & (kCtlWritable | kHibreq);
    restart(now);
    if ((ctl_ & kHibreq) != 0 && !hibernating.level()) {
      if ((ctl_ & kPinwen) != 0) {
        diag_.warn("HIB: hibernating with the WAKE pin as a wake source; the board has no WAKE pin");
      }
      if ((ctl_ & kRtcwen) == 0 || !counting()) {
        diag_.warn("HIB: hibernating with no wake source the board has (RTCWEN with the RTC running): "
                   "the processor stays off");
      }
      hibernating.set(true);
    }
    return;
  }
  case kIm:
    im_ = value & kIntBits;
    update();
    return;
  case kIc:
    ris_ &= ~(value & kIntBits);
    update();
    return;
  case kRtct:
    trim_ = value & 0xFFFF;
    if (trim_ != kTrimReset) {
      diag_.warn("HIB: HIBRTCT set to trim the RTC; the model's RTC keeps exact time (trim not applied)");
    }
    return;
  case kRtcss:
    // The match sits in the upper half of the register; the lower half, the running sub-seconds,
    // is ignored on a write. Writing 0x40000000 sets a match at 16384, half a second.
    ssm_ = (value >> 16) & 0x7FFF;
    schedule_match();
    return;
  }
  diag_.unimplemented(name(), off, true);
}

} // namespace vboard
