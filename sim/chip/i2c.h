// I2C module (I2C0-3): the master and the slave of one module. The board puts no device on any
// bus, so a master's transfer to any address but its own slave's in loopback gets the address NACK
// of a bare bus (ERROR and ADRACK), and the master holds the bus until it sends STOP. In loopback
// (I2CMCR.LPBK) the master and the slave of the module talk to each other: the slave acknowledges
// its own address (I2CSOAR, and I2CSOAR2 where enabled) and stretches the clock until its software
// answers each byte (RREQ, TREQ).
//
// Each byte on the bus takes nine SCL periods of 20 * (1 + TPR) system clocks (SCL_LP 6, SCL_HP 4,
// doubled); the START and STOP conditions are counted in the byte. The module's pins carry no
// waveform: SCL and SDA read high (I2CMBMON) while the bus is idle.
#pragma once

#include <cstdint>
#include <string>

#include "base/bus.h"
#include "base/diag.h"
#include "base/line.h"
#include "base/scheduler.h"

namespace vboard {

class I2c final : public Peripheral {
public:
  I2c(int index, Scheduler &sched, Diagnostics &diag);

  std::string name() const override { return "I2C" + std::to_string(index_); }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // The module's interrupt line: the master's and the slave's masked status.
  Line irq;

  // The time one byte takes on the bus at the present settings.
  Picos byte_time() const;

private:
  enum class Phase { kIdle, kByte, kWaitSlave };
  void command(uint32_t cs);
  void byte_done();
  bool own_slave(uint32_t address) const;
  void slave_answered();
  void update();

  int index_;
  Scheduler &sched_;
  Diagnostics &diag_;

  // Master.
  uint32_t msa_ = 0, mdr_ = 0, mtpr_ = 1, mimr_ = 0, mris_ = 0, mcr_ = 0, mclkocnt_ = 0;
  bool busy_ = false, error_ = false, adrack_ = false, datack_ = false, arblst_ = false, bus_busy_ = false;
  // The transfer under way: whether it sends an address first, a STOP after its byte, an ACK after
  // a received byte.
  bool addressing_ = false, stop_after_ = false, ack_ = false, talking_to_slave_ = false;
  Phase phase_ = Phase::kIdle;
  EventId event_ = 0;

  // Slave.
  uint32_t soar_ = 0, soar2_ = 0, sackctl_ = 0, sdr_ = 0, simr_ = 0, sris_ = 0;
  bool rreq_ = false, treq_ = false, fbr_ = false, oar2sel_ = false, slave_active_ = false;
};

} // namespace vboard
