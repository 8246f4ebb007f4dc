#include "chip/sysctl.h"

namespace vboard {

namespace {

// Register offsets from 0x400FE000.
constexpr uint32_t kDid0 = 0x000, kDid1 = 0x004, kDc0 = 0x008, kDc1 = 0x010, kDc2 = 0x014, kDc4 = 0x01C;
constexpr uint32_t kRis = 0x050, kImc = 0x054, kMisc = 0x058, kResc = 0x05C, kRcc = 0x060, kGpiohbctl = 0x06C,
                   kRcc2 = 0x070, kMoscctl = 0x07C, kPllstat = 0x168;
constexpr uint32_t kRcgc0 = 0x100, kRcgc2 = 0x108, kSrcr0 = 0x040, kSrcr2 = 0x048;
constexpr uint32_t kFmpre0Alias = 0x130, kFmppe0Alias = 0x134, kBootcfg = 0x1D0, kUserReg0 = 0x1E0,
                   kFmpre = 0x200, kFmppe = 0x400, kSrcr = 0x500;
constexpr uint32_t kPp = 0x300, kRcgc = 0x600, kPr = 0xA00, kModuleSpan = 0x60;

// RCC fields.
constexpr uint32_t kMoscdis = 1u << 0, kBypass = 1u << 11, kPwrdn = 1u << 13, kUsesysdiv = 1u << 22;
constexpr uint32_t kRccWritable = 0x0FDE2FF1; // ACG, SYSDIV, USESYSDIV, PWM divider, PWRDN, BYPASS,
                                              // XTAL, OSCSRC, MOSCDIS; bit 12 is reserved (reads 1)
constexpr uint32_t kRccReset = 0x078E3AD1;
// RCC2 fields.
constexpr uint32_t kUsercc2 = 1u << 31, kDiv400 = 1u << 30, kSysdiv2Lsb = 1u << 22, kPwrdn2 = 1u << 13,
                   kBypass2 = 1u << 11;
constexpr uint32_t kRcc2Writable = 0xDFC06870;
constexpr uint32_t kRcc2Reset = 0x07C06810;
// RIS / IMC / MISC.
constexpr uint32_t kPlllris = 1u << 6, kMoscpupris = 1u << 8, kIntBits = kPlllris | kMoscpupris;
// RESC: external, power-on, brown-out, watchdog 0, software, watchdog 1, main oscillator failure.
constexpr uint32_t kRescBits = 0x0001003F;

// Registers this model keeps as written, with no effect on the clocks it models: deep-sleep clock
// configuration, the precision oscillator's calibration, the sleep power settings; and read-only
// ones with fixed values: the PLL's frequency settings (MINT 50, N 1, Q 0: 400 MHz from 16 MHz) and
// the system properties (an FPU).
struct Plain {
  uint32_t offset, reset, writable;
};
constexpr Plain kPlain[] = {
    {0x144, 0x07800000, 0x1F800070}, // DSLPCLKCFG
    {0x14C, 0x00000001, 0},          // SYSPROP
    {0x150, 0x00000000, 0x000001FF}, // PIOSCCAL (UTEN, UPDATE and CAL as written; UT)
    {0x160, 0x00000032, 0},          // PLLFREQ0
    {0x164, 0x00000001, 0},          // PLLFREQ1
    {0x188, 0x00000000, 0x00000033}, // SLPPWRCFG
    {0x18C, 0x00000000, 0x00000033}, // DSLPPWRCFG
};
// The boot configuration as shipped: no debug-port or boot-GPIO setting, flash key 0xA442 (KEY set).
constexpr uint32_t kBootcfgReset = 0xFFFFFFFE;

// Identification and the legacy capability registers of the LM4F120H5QR: device class 5, revision
// B1; 256 KB flash, 32 KB SRAM; DC1 (watchdogs, hibernation, PLL, two ADCs, one CAN), DC2 (UART0-2,
// SSI0-1, I2C0-1, timers 0-3, comparators 0-1), DC4 (GPIO A-F, ROM, uDMA).
constexpr uint32_t kDid0Value = 0x10050101, kDid1Value = 0x1004602E, kDc0Value = 0x007F007F,
                   kDc1Value = 0x11032FFF, kDc2Value = 0x030FF037, kDc4Value = 0x0004F03F;

// Module register index (offset 0x600 + 4 * index) of each gated module.
constexpr int module_index(SysCtl::Module m) { return SysCtl::kModuleReg[int(m)]; }
using M = SysCtl::Module;
constexpr int kWd = module_index(M::kWatchdog), kTimer = module_index(M::kTimer),
              kGpio = module_index(M::kGpio), kDma = module_index(M::kDma),
              kHib = module_index(M::kHibernate), kUart = module_index(M::kUart),
              kSsi = module_index(M::kSsi), kI2c = module_index(M::kI2c), kUsb = module_index(M::kUsb),
              kCan = module_index(M::kCan), kAdc = module_index(M::kAdc), kAcmp = module_index(M::kComp),
              kEeprom = module_index(M::kEeprom), kWtimer = module_index(M::kWideTimer);

// What this chip has (PPxxx): 2 watchdogs, 6 timers, GPIO A-F, uDMA, hibernation, 8 UARTs, 4 SSI,
// 4 I2C, USB, 1 CAN, 2 ADCs, the comparator block, EEPROM, 6 wide timers. Gate bits of absent
// instances are reserved.
constexpr std::array<uint32_t, 24> kPresent = [] {
  std::array<uint32_t, 24> p{};
  p[kWd] = 0x3;
  p[kTimer] = 0x3F;
  p[kGpio] = 0x3F;
  p[kDma] = 0x1;
  p[kHib] = 0x1;
  p[kUart] = 0xFF;
  p[kSsi] = 0xF;
  p[kI2c] = 0xF;
  p[kUsb] = 0x1;
  p[kCan] = 0x1;
  p[kAdc] = 0x3;
  p[kAcmp] = 0x1;
  p[kEeprom] = 0x1;
  p[kWtimer] = 0x3F;
  return p;
}();

// The legacy gate registers RCGC0-2 are another view of the per-module gates: each legacy bit that
// names a module instance reads and writes that instance's bit.
struct LegacyBit {
  int reg; // 0..2: RCGC0..RCGC2
  int bit; // bit in the legacy register
  int module;
  int instance;
};
constexpr LegacyBit kLegacy[] = {
    {0, 3, kWd, 0},     {0, 6, kHib, 0},    {0, 16, kAdc, 0},  {0, 17, kAdc, 1},   {0, 24, kCan, 0},
    {0, 28, kWd, 1},    {1, 0, kUart, 0},   {1, 1, kUart, 1},  {1, 2, kUart, 2},   {1, 4, kSsi, 0},
    {1, 5, kSsi, 1},    {1, 12, kI2c, 0},   {1, 14, kI2c, 1},  {1, 16, kTimer, 0}, {1, 17, kTimer, 1},
    {1, 18, kTimer, 2}, {1, 19, kTimer, 3}, {1, 24, kAcmp, 0}, {2, 0, kGpio, 0},   {2, 1, kGpio, 1},
    {2, 2, kGpio, 2},   {2, 3, kGpio, 3},   {2, 4, kGpio, 4},  {2, 5, kGpio, 5},   {2, 13, kDma, 0},
    {2, 16, kUsb, 0},
};

// Crystal frequencies selected by the XTAL field (0x06 .. 0x1A; the lower codes are reserved).
constexpr uint32_t kXtalHz[] = {4'000'000,  4'096'000,  4'915'200,  5'000'000,  5'120'000,  6'000'000,
                                6'144'000,  7'372'800,  8'000'000,  8'192'000,  10'000'000, 12'000'000,
                                12'288'000, 13'560'000, 14'318'180, 16'000'000, 16'384'000, 18'000'000,
                                20'000'000, 24'000'000, 25'000'000};
constexpr uint32_t kXtalFirst = 0x06, kXtalLast = 0x1A;

constexpr uint32_t kPioscHz = kResetClockHz, kLfioscHz = 30'000, kHibOscHz = 32'768;
constexpr uint64_t kPllHz = 400'000'000; // PLL output with the XTAL field matching its reference
constexpr uint32_t kMaxSysclkHz = 80'000'000;

// The clock configuration the registers select (RCC2 overrides RCC while USERCC2 is set).
struct ClockSel {
  uint32_t oscsrc;
  bool bypass, pwrdn, div400, usesysdiv;
  uint32_t sysdiv; // divisor - 1: SYSDIV or SYSDIV2, or with DIV400 the 7-bit SYSDIV2:SYSDIV2LSB
  uint32_t xtal;
};

ClockSel select(uint32_t rcc, uint32_t rcc2) {
  ClockSel s{};
  s.xtal = (rcc >> 6) & 0x1F;
  s.usesysdiv = (rcc & kUsesysdiv) != 0;
  if (rcc2 & kUsercc2) {
    s.oscsrc = (rcc2 >> 4) & 0x7;
    s.bypass = (rcc2 & kBypass2) != 0;
    s.pwrdn = (rcc2 & kPwrdn2) != 0;
    s.div400 = (rcc2 & kDiv400) != 0;
    s.sysdiv = (rcc2 >> 23) & 0x3F;
    if (s.div400 && !s.bypass) {
      s.sysdiv = (s.sysdiv << 1) | ((rcc2 & kSysdiv2Lsb) ? 1 : 0);
    }
  } else {
    s.oscsrc = (rcc >> 4) & 0x3;
    s.bypass = (rcc & kBypass) != 0;
    s.pwrdn = (rcc & kPwrdn) != 0;
    s.div400 = false;
    s.sysdiv = (rcc >> 23) & 0xF;
  }
  return s;
}

// The PLL's reference: the main oscillator (source 0) or the precision internal oscillator
// (sources 1 and 2); the low-frequency oscillators cannot drive it. 0 when there is none.
uint32_t pll_ref_hz(const ClockSel &s) {
  switch (s.oscsrc) {
  case 0:
    return SysCtl::kCrystalHz;
  case 1:
  case 2:
    return kPioscHz;
  default:
    return 0;
  }
}

} // namespace

// Crystal start-up: MOSCPUPRIS is set once the main oscillator has had time to reach its
// frequency. The datasheet leaves that time to the crystal; the model takes kMoscStartTime (1 ms).
//
// PLL lock: the datasheet's PLL characteristics give a lock time T_READY of at most 0.5 ms from
// power-up with a stable reference; the model takes that worst case (kPllLockTime), so a driver
// that switches to the PLL without waiting for PLLLRIS is caught.
SysCtl::SysCtl(Scheduler &s, Diagnostics &d) : sched_(s), diag_(d), next_resc_(kRescPor) { reset(); }

void SysCtl::reset() {
  sched_.cancel(pll_event_);
  sched_.cancel(mosc_event_);
  pll_event_ = mosc_event_ = 0;
  rcc_ = kRccReset;
  rcc2_ = kRcc2Reset;
  ris_ = imc_ = moscctl_ = gpiohbctl_ = 0;
  rcgc_.fill(0);
  srcr_.fill(0);
  // Protection as the non-volatile copy holds it (nothing committed here: all blocks open).
  fmpre_.fill(0xFFFFFFFF);
  fmppe_.fill(0xFFFFFFFF);
  user_reg_.fill(0xFFFFFFFF);
  bootcfg_ = kBootcfgReset;
  for (size_t i = 0; i < std::size(kPlain); ++i) {
    plain_[i] = kPlain[i].reset;
  }
  // A power-on reset clears the other causes; any other reset adds its cause to those kept.
  resc_ = (next_resc_ & kRescPor) ? next_resc_ : (resc_ | next_resc_);
  next_resc_ = kRescPor;
  pll_locked_ = mosc_ready_ = holding_ = false;
  pll_ref_key_ = 0;
  sysclk_ = kPioscHz;
  sched_.set_cpu_hz(sysclk_);
  update();
}

void SysCtl::set_reset_cause(uint32_t resc) { next_resc_ = resc & kRescBits; }

uint32_t SysCtl::reset_cause() const { return resc_; }

uint32_t SysCtl::system_clock_hz() const { return sysclk_; }

// Each bit of FMPREn / FMPPEn covers a 2 KiB block, 64 KiB a register; a cleared bit protects it.
bool SysCtl::flash_program_allowed(uint32_t addr) const {
  uint32_t block = addr / 2048;
  return block < 128 && ((fmppe_[block / 32] >> (block % 32)) & 1) != 0;
}

bool SysCtl::flash_read_allowed(uint32_t addr) const {
  uint32_t block = addr / 2048;
  return block < 128 && ((fmpre_[block / 32] >> (block % 32)) & 1) != 0;
}

// A peripheral is held in reset while its SRCR bit is set: the model goes back to its reset state
// when the bit is set (and stays there until it is cleared, as firmware does at once).
void SysCtl::software_reset(int index, uint32_t rising) {
  if (!software_reset_ || rising == 0) {
    return;
  }
  for (int m = 0; m <= int(Module::kEeprom); ++m) {
    if (module_index(Module(m)) != index) {
      continue;
    }
    for (int i = 0; i < 32; ++i) {
      if ((rising >> i) & 1) {
        software_reset_(Module(m), i);
      }
    }
  }
}

void SysCtl::write_legacy_srcr(int n, uint32_t value) {
  for (const auto &l : kLegacy) {
    if (l.reg != n || !((kPresent[l.module] >> l.instance) & 1)) {
      continue;
    }
    uint32_t bit = 1u << l.instance;
    uint32_t was = srcr_[l.module];
    srcr_[l.module] = ((value >> l.bit) & 1) ? (was | bit) : (was & ~bit);
    software_reset(l.module, srcr_[l.module] & ~was);
  }
}

bool SysCtl::read_plain(uint32_t off, uint32_t &value) const {
  for (size_t i = 0; i < std::size(kPlain); ++i) {
    if (kPlain[i].offset == off) {
      value = plain_[i];
      return true;
    }
  }
  return false;
}

bool SysCtl::write_plain(uint32_t off, uint32_t value) {
  for (size_t i = 0; i < std::size(kPlain); ++i) {
    if (kPlain[i].offset == off) {
      plain_[i] = (plain_[i] & ~kPlain[i].writable) | (value & kPlain[i].writable);
      return true;
    }
  }
  return false;
}

// On the board the main oscillator runs whenever it is the selected oscillator source, even with
// RCC's MOSCDIS still set: a common set-up selects it through RCC2 (USERCC2) and never clears
// MOSCDIS, and the PLL locks and the processor runs at 80 MHz. The datasheet reads as if MOSCDIS
// kept it off; the model follows the boards.
bool SysCtl::mosc_wanted() const { return (rcc_ & kMoscdis) == 0 || select(rcc_, rcc2_).oscsrc == 0; }

uint32_t SysCtl::legacy_rcgc(int n) const {
  uint32_t v = 0;
  for (const auto &l : kLegacy) {
    if (l.reg == n && ((rcgc_[l.module] >> l.instance) & 1)) {
      v |= 1u << l.bit;
    }
  }
  return v;
}

void SysCtl::write_legacy_rcgc(int n, uint32_t value) {
  for (const auto &l : kLegacy) {
    if (l.reg != n || !((kPresent[l.module] >> l.instance) & 1)) {
      continue;
    }
    if ((value >> l.bit) & 1) {
      rcgc_[l.module] |= 1u << l.instance;
    } else {
      rcgc_[l.module] &= ~(1u << l.instance);
    }
  }
}

// (Re)starts the main oscillator after MOSCDIS or the oscillator source changed.
void SysCtl::restart_mosc() {
  bool on = mosc_wanted();
  if (!on) {
    sched_.cancel(mosc_event_);
    mosc_event_ = 0;
    mosc_ready_ = false;
    return;
  }
  if (mosc_ready_ || mosc_event_ != 0) {
    return;
  }
  mosc_event_ = sched_.after(kMoscStartTime, [this] { mosc_ready_done(); });
}

void SysCtl::mosc_ready_done() {
  mosc_event_ = 0;
  mosc_ready_ = true;
  ris_ |= kMoscpupris;
  update();
  restart_pll(); // a PLL waiting for its reference starts locking now
  recompute_clock();
}

// The PLL locks kPllLockTime after it is powered with a running reference; powering it down, or
// changing its reference or the XTAL setting, drops the lock and starts over.
void SysCtl::restart_pll() {
  ClockSel s = select(rcc_, rcc2_);
  uint32_t ref = pll_ref_hz(s);
  bool ref_running = ref != 0 && (s.oscsrc != 0 || mosc_ready_);
  bool xtal_valid = s.xtal >= kXtalFirst && s.xtal <= kXtalLast;
  uint32_t key = s.pwrdn || !ref_running || !xtal_valid ? 0 : ((s.oscsrc == 0 ? 1u : 2u) << 8) | s.xtal;
  if (key == pll_ref_key_) {
    return;
  }
  pll_ref_key_ = key;
  pll_locked_ = false;
  sched_.cancel(pll_event_);
  pll_event_ = 0;
  if (key != 0) {
    pll_event_ = sched_.after(kPllLockTime, [this] { pll_lock_done(); });
  }
}

void SysCtl::pll_lock_done() {
  pll_event_ = 0;
  pll_locked_ = true;
  ris_ |= kPlllris;
  update();
  recompute_clock();
}

// Works out the clock the registers select and switches the processor to it once its source is
// ready; until then the processor keeps the clock it runs on.
void SysCtl::recompute_clock() {
  ClockSel s = select(rcc_, rcc2_);
  uint64_t hz = 0;
  const char *wait = nullptr;
  if (s.bypass) {
    switch (s.oscsrc) {
    case 0:
      hz = kCrystalHz;
      // Selecting the crystal is what starts it (with MOSCDIS set): the processor takes it once it
      // is up, as on the board, which is no driver error.
      if (!mosc_ready_) {
        return;
      }
      break;
    case 1:
      hz = kPioscHz;
      break;
    case 2:
      hz = kPioscHz / 4;
      break;
    case 3:
      hz = kLfioscHz;
      break;
    case 7:
      hz = kHibOscHz;
      break;
    default:
      wait = "a valid oscillator source";
      break;
    }
    if (s.usesysdiv) {
      hz /= s.sysdiv + 1;
    }
  } else {
    if (!pll_locked_) {
      wait = "the PLL to lock";
    }
    // The PLL multiplies its reference as though it were the XTAL setting: a wrong setting shows up
    // as a wrong rate. Without DIV400 its 400 MHz output is halved before the divider.
    uint32_t ref = pll_ref_hz(s);
    uint64_t pll = (s.oscsrc == 0 && s.xtal >= kXtalFirst && s.xtal <= kXtalLast)
                       ? kPllHz * ref / kXtalHz[s.xtal - kXtalFirst]
                       : kPllHz;
    hz = s.div400 ? pll / (s.sysdiv + 1) : pll / 2 / (s.sysdiv + 1);
  }
  if (wait != nullptr) {
    if (!holding_) {
      diag_.warn(std::string(name()) + ": clock source selected before it is ready; the processor " +
                 "keeps its clock until it is (waiting for " + wait + ")");
    }
    holding_ = true;
    return;
  }
  holding_ = false;
  if (hz == 0) {
    return;
  }
  if (hz > kMaxSysclkHz) {
    diag_.warn(name() + ": system clock of " + std::to_string(hz) + " Hz exceeds the chip's 80 MHz");
  }
  sysclk_ = static_cast<uint32_t>(hz);
  sched_.set_cpu_hz(sysclk_);
}

void SysCtl::update() { irq.set((ris_ & imc_ & kIntBits) != 0); }

uint32_t SysCtl::read(uint32_t off, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, false);
    return 0;
  }
  if (off >= kRcgc && off < kRcgc + kModuleSpan) {
    return rcgc_[(off - kRcgc) / 4];
  }
  if (off >= kPr && off < kPr + kModuleSpan) {
    // A peripheral is ready as soon as its clock is on.
    return rcgc_[(off - kPr) / 4];
  }
  if (off >= kPp && off < kPp + kModuleSpan) {
    return kPresent[(off - kPp) / 4];
  }
  if (off >= kRcgc0 && off <= kRcgc2) {
    return legacy_rcgc(int(off - kRcgc0) / 4);
  }
  if (off >= kSrcr && off < kSrcr + kModuleSpan) {
    return srcr_[(off - kSrcr) / 4];
  }
  if (off >= kSrcr0 && off <= kSrcr2) {
    uint32_t v = 0;
    for (const auto &l : kLegacy) {
      if (l.reg == int(off - kSrcr0) / 4 && ((srcr_[l.module] >> l.instance) & 1)) {
        v |= 1u << l.bit;
      }
    }
    return v;
  }
  if (off >= kFmpre && off < kFmpre + 16) {
    return fmpre_[(off - kFmpre) / 4];
  }
  if (off >= kFmppe && off < kFmppe + 16) {
    return fmppe_[(off - kFmppe) / 4];
  }
  if (off >= kUserReg0 && off < kUserReg0 + 16) {
    return user_reg_[(off - kUserReg0) / 4];
  }
  if (uint32_t v = 0; read_plain(off, v)) {
    return v;
  }
  switch (off) {
  case kFmpre0Alias:
    return fmpre_[0];
  case kFmppe0Alias:
    return fmppe_[0];
  case kBootcfg:
    return bootcfg_;
  case kDid0:
    return kDid0Value;
  case kDid1:
    return kDid1Value;
  case kDc0:
    return kDc0Value;
  case kDc1:
    return kDc1Value;
  case kDc2:
    return kDc2Value;
  case kDc4:
    return kDc4Value;
  case kRis:
    return ris_;
  case kImc:
    return imc_;
  case kMisc:
    return ris_ & imc_;
  case kResc:
    return resc_;
  case kRcc:
    return rcc_;
  case kRcc2:
    return rcc2_;
  case kGpiohbctl:
    return gpiohbctl_;
  case kMoscctl:
    return moscctl_;
  case kPllstat:
    return pll_locked_ ? 1 : 0;
  }
  diag_.unimplemented(name(), off, false);
  return 0;
}

void SysCtl::write(uint32_t off, uint32_t value, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, true);
    return;
  }
  if (off >= kRcgc && off < kRcgc + kModuleSpan) {
    int i = int(off - kRcgc) / 4;
    rcgc_[i] = value & kPresent[i];
    return;
  }
  if (off >= kRcgc0 && off <= kRcgc2) {
    write_legacy_rcgc(int(off - kRcgc0) / 4, value);
    return;
  }
  if (off >= kSrcr && off < kSrcr + kModuleSpan) {
    int i = int(off - kSrcr) / 4;
    uint32_t was = srcr_[i];
    srcr_[i] = value & kPresent[i];
    software_reset(i, srcr_[i] & ~was);
    return;
  }
  if (off >= kSrcr0 && off <= kSrcr2) {
    write_legacy_srcr(int(off - kSrcr0) / 4, value);
    return;
  }
  // Protection bits can only be cleared (a block once protected stays so until reset).
  if (off >= kFmpre && off < kFmpre + 16) {
    fmpre_[(off - kFmpre) / 4] &= value;
    return;
  }
  if (off >= kFmppe && off < kFmppe + 16) {
    fmppe_[(off - kFmppe) / 4] &= value;
    return;
  }
  if (off == kFmpre0Alias || off == kFmppe0Alias) {
    (off == kFmpre0Alias ? fmpre_ : fmppe_)[0] &= value;
    return;
  }
  if (off >= kUserReg0 && off < kUserReg0 + 16) {
    user_reg_[(off - kUserReg0) / 4] &= value; // bits of the non-volatile registers only clear
    return;
  }
  if (off == kBootcfg) {
    bootcfg_ &= value;
    return;
  }
  if (write_plain(off, value)) {
    return;
  }
  if ((off >= kPr && off < kPr + kModuleSpan) || (off >= kPp && off < kPp + kModuleSpan) || off <= kDc4 ||
      off == kRis || off == kPllstat) {
    return; // read-only
  }
  switch (off) {
  case kImc:
    imc_ = value & kIntBits;
    update();
    return;
  case kMisc:
    ris_ &= ~(value & kIntBits); // write one to clear
    update();
    return;
  case kResc:
    resc_ = value & kRescBits;
    return;
  case kRcc:
    rcc_ = (rcc_ & ~kRccWritable) | (value & kRccWritable);
    restart_mosc();
    restart_pll();
    recompute_clock();
    return;
  case kRcc2:
    rcc2_ = (rcc2_ & ~kRcc2Writable) | (value & kRcc2Writable);
    restart_mosc();
    restart_pll();
    recompute_clock();
    return;
  case kGpiohbctl:
    gpiohbctl_ = value & 0x3F;
    return;
  case kMoscctl:
    // The clock validation circuit (CVAL) watches a crystal that never fails here: it never trips
    // (no MOSCFAIL reset, no interrupt), which is what it would do on a sound board.
    moscctl_ = value & 0x7;
    return;
  }
  diag_.unimplemented(name(), off, true);
}

} // namespace vboard
