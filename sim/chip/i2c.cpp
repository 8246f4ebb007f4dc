/*
 * Models an I2C master and slave in which the only device that can answer the master is the
 * module's own slave, through loopback. A master command books an event one byte time ahead; the
 * first byte after START carries the address, and a data byte follows if the slave matches. The
 * data byte then waits, with the master busy, until software reads or writes the slave data
 * register, which completes the transfer. Both sides latch their interrupt sources separately and
 * share one interrupt line.
 */
#include "chip/i2c.h"

namespace vboard {

namespace {
// Master registers.
constexpr uint32_t kMsa = 0x000, kMcs = 0x004, kMdr = 0x008, kMtpr = 0x00C, kMimr = 0x010, kMris = 0x014,
                   kMmis = 0x018, kMicr = 0x01C, kMcr = 0x020, kMclkocnt = 0x024, kMbmon = 0x02C,
                   kMcr2 = 0x038;
// Slave registers.
constexpr uint32_t kSoar = 0x800, kScsr = 0x804, kSdr = 0x808, kSimr = 0x80C, kSris = 0x810, kSmis = 0x814,
                   kSicr = 0x818, kSoar2 = 0x81C, kSackctl = 0x820;
constexpr uint32_t kPp = 0xFC0, kPc = 0xFC4;
// I2CMCS written.
constexpr uint32_t kRun = 0x1, kStart = 0x2, kStop = 0x4, kAck = 0x8;
// I2CMCS read.
constexpr uint32_t kBusy = 0x1, kError = 0x2, kAdrAck = 0x4, kDatAck = 0x8, kArbLst = 0x10, kIdle = 0x20,
                   kBusBsy = 0x40;
// I2CMCR.
constexpr uint32_t kLpbk = 0x1, kMfe = 0x10, kSfe = 0x20;
// Slave interrupt sources.
constexpr uint32_t kSData = 0x1, kSStart = 0x2, kSStop = 0x4;
// I2CSOAR2: enabled, address.
constexpr uint32_t kOar2En = 0x80;
} // namespace

I2c::I2c(int index, Scheduler &s, Diagnostics &d)
    : irq("I2C" + std::to_string(index) + ".irq"), index_(index), sched_(s), diag_(d) {
  reset();
}

// The pending event is cancelled first, as its callback would otherwise finish a byte of the old
// transfer on the freshly reset state.
void I2c::reset() {
  sched_.cancel(event_);
  event_ = 0;
  msa_ = mdr_ = mimr_ = mris_ = mcr_ = mclkocnt_ = 0;
  mtpr_ = 1;
  busy_ = error_ = adrack_ = datack_ = arblst_ = bus_busy_ = false;
  addressing_ = stop_after_ = ack_ = talking_to_slave_ = false;
  phase_ = Phase::kIdle;
  soar_ = soar2_ = sackctl_ = sdr_ = simr_ = sris_ = 0;
  rreq_ = treq_ = fbr_ = oar2sel_ = slave_active_ = false;
  update();
}

// Only the low seven bits of the timer register count. A value of 7 gives 180 * 8 = 1440 system
// clocks a byte.
Picos I2c::byte_time() const {
  // Nine SCL periods (eight bits and the acknowledge), each 2 * (1 + TPR) * (6 + 4) clocks.
  return sched_.cycles(uint64_t(9 * 20) * (1 + uint64_t(mtpr_ & 0x7F)));
}

// The slave answers only with loopback, the slave function and its active bit all set. The second
// address takes part only while its enable bit is set.
bool I2c::own_slave(uint32_t address) const {
  if (!(mcr_ & kLpbk) || !(mcr_ & kSfe) || !slave_active_) {
    return false;
  }
  return address == (soar_ & 0x7F) || ((soar2_ & kOar2En) && address == (soar2_ & 0x7F));
}

// START with RUN sends the address and then a data byte. RUN alone sends the next data byte to the
// slave already addressed, so it needs a bus still held from before. STOP alone releases a held
// bus.
void I2c::command(uint32_t cs) {
  if (busy_) {
    return; // the master takes no command while it works
  }
  if (!(mcr_ & kMfe)) {
    diag_.warn(name() + ": a master command while the master function is off (I2CMCR.MFE) does nothing");
    return;
  }
  // Kept for later: STOP takes effect when the byte ends, in byte_done() or slave_answered(), not
  // when the command is written.
  stop_after_ = (cs & kStop) != 0;
  ack_ = (cs & kAck) != 0;
  if (cs & kStart) {
    addressing_ = true;
    error_ = adrack_ = datack_ = arblst_ = false;
    bus_busy_ = true;
  } else if (!(cs & kRun)) {
    if ((cs & kStop) && bus_busy_) {
      // STOP alone: the master lets the bus go after a STOP condition.
      busy_ = true;
      addressing_ = false;
      // One ninth of a byte time is one SCL period. The slave gets its stop interrupt only if it
      // had been addressed.
      event_ = sched_.after(byte_time() / 9, [this] {
        event_ = 0;
        busy_ = false;
        bus_busy_ = false;
        if (talking_to_slave_) {
          talking_to_slave_ = false;
          sris_ |= kSStop;
        }
        mris_ |= 0x1;
        update();
      });
    }
    return;
  } else if (!bus_busy_) {
    diag_.warn(name() + ": a master transfer without START while the bus is idle does nothing");
    return;
  }
  if (!(cs & kRun)) {
    return;
  }
  busy_ = true;
  phase_ = Phase::kByte;
  event_ = sched_.after(byte_time(), [this] {
    event_ = 0;
    byte_done();
  });
}

// Runs once at the end of the address and once more at the end of each data byte; addressing_
// tells the two apart.
void I2c::byte_done() {
  if (addressing_) {
    addressing_ = false;
    uint32_t address = (msa_ >> 1) & 0x7F;
    if (!own_slave(address)) {
      // Nobody answers: the address is not acknowledged.
      error_ = adrack_ = true;
      busy_ = false;
      phase_ = Phase::kIdle;
      // Without STOP in the command the bus stays held after the missing acknowledge, and software
      // has to send STOP alone or a new START.
      if (stop_after_) {
        bus_busy_ = false;
      }
      mris_ |= 0x1;
      update();
      return;
    }
    talking_to_slave_ = true;
    // The first address wins if both are the same, so this is set only for a match on the second
    // address alone.
    oar2sel_ = address != (soar_ & 0x7F);
    fbr_ = true;
    sris_ |= kSStart;
    // The data byte follows the address.
    event_ = sched_.after(byte_time(), [this] {
      event_ = 0;
      byte_done();
    });
    update();
    return;
  }
  // The slave holds the clock low until its software has answered.
  if (msa_ & 0x1) {
    // Bit 0 of the address register is the direction. 0x77 means address 0x3B with the master
    // receiving, so the slave's software has to supply the byte.
    treq_ = true;
  } else {
    // The byte is copied at this point, so a later write to the master data register does not
    // alter what the slave reads.
    sdr_ = mdr_ & 0xFF;
    rreq_ = true;
  }
  sris_ |= kSData;
  // No event is booked from here on and busy_ stays set: only the slave's software, through the
  // slave data register, or a reset ends the wait.
  phase_ = Phase::kWaitSlave;
  update();
}

// Called once the awaited slave data register access has happened. Without STOP, talking_to_slave_
// and the bus stay as they are, so a following RUN goes on with the same slave.
void I2c::slave_answered() {
  busy_ = false;
  phase_ = Phase::kIdle;
  if (stop_after_) {
    bus_busy_ = false;
    talking_to_slave_ = false;
    sris_ |= kSStop;
  }
  mris_ |= 0x1;
  update();
}

void I2c::update() { irq.set((mris_ & mimr_) != 0 || (sris_ & simr_) != 0); }

uint32_t I2c::read(uint32_t off, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, false);
    return 0;
  }
  switch (off) {
  case kMsa:
    return msa_;
  case kMcs:
    return (busy_ ? kBusy : 0) | (error_ ? kError : 0) | (adrack_ ? kAdrAck : 0) | (datack_ ? kDatAck : 0) |
           (arblst_ ? kArbLst : 0) | (!busy_ && !bus_busy_ ? kIdle : 0) | (bus_busy_ ? kBusBsy : 0);
  case kMdr:
    return mdr_;
  case kMtpr:
    return mtpr_;
  case kMimr:
    return mimr_;
  case kMris:
    return mris_;
  case kMmis:
    return mris_ & mimr_;
  case kMicr:
  case kSicr:
    return 0; // write-only
  case kMcr:
    return mcr_;
  case kMclkocnt:
    return mclkocnt_;
  case kMbmon:
    return 0x3; // SCL and SDA high: the pull-ups of an idle bus
  case kMcr2:
    return 0;
  case kSoar:
    return soar_;
  case kScsr:
    return (rreq_ ? 0x1u : 0) | (treq_ ? 0x2u : 0) | (fbr_ ? 0x4u : 0) | (oar2sel_ ? 0x8u : 0);
  case kSdr: {
    uint32_t v = sdr_;
    // This read has a side effect only while a received byte is waiting; at other times it just
    // returns the last value.
    if (rreq_) {
      // The slave has taken the byte: the clock goes on and the master's byte is done.
      rreq_ = false;
      fbr_ = false;
      slave_answered();
    }
    return v;
  }
  case kSimr:
    return simr_;
  case kSris:
    return sris_;
  case kSmis:
    return sris_ & simr_;
  case kSoar2:
    return soar2_;
  case kSackctl:
    return sackctl_;
  case kPp:
    return 0x1; // high-speed capable
  case kPc:
    return 0;
  }
  diag_.unimplemented(name(), off, false);
  return 0;
}

void I2c::write(uint32_t off, uint32_t value, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, true);
    return;
  }
  switch (off) {
  case kMsa:
    msa_ = value & 0xFF;
    break;
  case kMcs:
    command(value & 0x1F);
    break;
  case kMdr:
    mdr_ = value & 0xFF;
    break;
  case kMtpr:
    mtpr_ = value & 0xFF;
    break;
  case kMimr:
    mimr_ = value & 0x3;
    break;
  case kMicr:
    // Writing a 1 clears that bit and a 0 leaves it alone; the shared update() at the end then
    // lowers the line if nothing else is pending.
    mris_ &= ~(value & 0x3);
    break;
  case kMcr:
    mcr_ = value & (kLpbk | kMfe | kSfe | 0x40);
    break;
  case kMclkocnt:
    mclkocnt_ = value & 0xFF;
    break;
  case kMcr2:
    break;
  case kSoar:
    soar_ = value & 0x7F;
    break;
  case kScsr:
    slave_active_ = (value & 0x1) != 0; // DA
    break;
  case kSdr:
    sdr_ = value & 0xFF;
    // The byte goes to the master only if it was already asking for one. A value written earlier
    // is merely stored, and the later request still waits for a new write.
    if (treq_) {
      treq_ = false;
      mdr_ = sdr_;
      datack_ = false;
      slave_answered();
    }
    break;
  case kSimr:
    simr_ = value & 0x7;
    break;
  case kSicr:
    sris_ &= ~(value & 0x7);
    break;
  case kSoar2:
    soar2_ = value & 0xFF;
    break;
  case kSackctl:
    sackctl_ = value & 0x3;
    break;
  case kMris:
  case kMmis:
  case kMbmon:
  case kSris:
  case kSmis:
  case kPp:
  case kPc:
    return; // read-only
  default:
    diag_.unimplemented(name(), off, true);
    return;
  }
  update();
}

} // namespace vboard
