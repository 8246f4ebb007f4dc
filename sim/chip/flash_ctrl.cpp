/*
 * Runs the flash controller's registers and carries out programming and erasing on the flash
 * bytes, which belong to the attached array or else to a buffer here. A write to FMC or FMC2 must
 * pass the key check, then the busy check, then the protection check before any byte changes. The
 * bytes change at once; start() then shows the busy bit and schedules the completion that clears
 * it and latches PRIS. Whatever changes the raw status or the mask goes through update(), which
 * recomputes the interrupt line.
 */
#include "chip/flash_ctrl.h"

#include <cstring>
#include <stdexcept>

namespace vboard {

namespace {
// Offsets from 0x400FD000.
constexpr uint32_t kFma = 0x000, kFmd = 0x004, kFmc = 0x008, kFcris = 0x00C, kFcim = 0x010, kFcmisc = 0x014,
                   kFmc2 = 0x020, kFwbval = 0x030, kFwb = 0x100, kFwbEnd = 0x180, kFsize = 0xFC0,
                   kSsize = 0xFC4, kRomswmap = 0xFCC;
// FMC: write key (with BOOTCFG's KEY bit set, as shipped), COMT, MERASE, ERASE, WRITE. FMC2: WRBUF.
constexpr uint32_t kKey = 0xA442, kWrite = 1u << 0, kErase = 1u << 1, kMerase = 1u << 2, kComt = 1u << 3,
                   kWrbuf = 1u << 0;
// Interrupts: access violation, programming done, EEPROM done.
constexpr uint32_t kAris = 1u << 0, kPris = 1u << 1, kEris = 1u << 2, kIntBits = 0x7;
// Keeps FMA below kSize (0x40000), so the row, word and page addresses derived from it stay inside
// flash.
constexpr uint32_t kFmaMask = 0x3FFFF;
// 256 KiB of flash in 2 KiB units less one; 32 KiB of SRAM in 256-byte units less one.
constexpr uint32_t kFsizeValue = 0x7F, kSsizeValue = 0x7F;
} // namespace

FlashCtrl::FlashCtrl(Scheduler &s, Diagnostics &d) : sched_(s), diag_(d), own_(kSize, 0xFF) { reset(); }

// Dropping the event means an operation cut short by a reset raises no PRIS, though its bytes have
// already changed.
void FlashCtrl::reset() {
  sched_.cancel(done_event_);
  done_event_ = 0;
  fma_ = fmd_ = fmc_busy_ = fmc2_busy_ = ris_ = im_ = fwbval_ = 0;
  fwb_.fill(0);
  update();
}

// Looked up on each call, so attach() takes effect from the next access; what the own buffer held
// is not carried over.
std::span<uint8_t> FlashCtrl::bytes() {
  return array_ != nullptr ? array_->flash_bytes() : std::span<uint8_t>(own_);
}

std::span<const uint8_t> FlashCtrl::contents() const {
  return array_ != nullptr ? array_->flash_bytes() : std::span<const uint8_t>(own_);
}

// Overwrites the bytes directly, with no key, busy or protection check and without the
// bit-clearing rule of program().
void FlashCtrl::store(uint32_t addr, std::span<const uint8_t> data) {
  // Summed in 64 bits so that an address near the top of the 32-bit range cannot wrap past the
  // check. Four bytes at 0x3FFFC end exactly at kSize and fit; five throw.
  if (uint64_t(addr) + data.size() > kSize) {
    throw std::out_of_range("flash: " + std::to_string(data.size()) + " bytes at " + hex32(addr) +
                            " run past the end of flash");
  }
  std::memcpy(&bytes()[addr], data.data(), data.size());
  if (array_ != nullptr) {
    array_->flash_changed(addr, uint32_t(data.size()));
  }
}

// Latches the high level alone: when the EEPROM's line falls, ERIS stays set until FCMISC clears
// it.
void FlashCtrl::set_eeprom_done(bool level) {
  if (level) {
    ris_ |= kEris;
  }
  update();
}

void FlashCtrl::update() { irq.set((ris_ & im_ & kIntBits) != 0); }

void FlashCtrl::violation(const std::string &what) {
  diag_.warn("FLASH: " + what);
  ris_ |= kAris;
  update();
}

// Programming clears the bits that are 0 in the value; it never sets one (only erasing does).
void FlashCtrl::program(uint32_t addr, uint32_t value) {
  std::span<uint8_t> f = bytes();
  uint32_t old;
  std::memcpy(&old, &f[addr], 4);
  // True when the value asks for a 1 where flash holds a 0. Programming 0x00FF00FF over 0x0000FFFF
  // warns and leaves 0x000000FF.
  if ((old & value) != value) {
    diag_.warn("FLASH: word at " + hex32(addr) + " programmed over bits already 0 (erase first)");
  }
  old &= value;
  std::memcpy(&f[addr], &old, 4);
  if (array_ != nullptr) {
    array_->flash_changed(addr, 4);
  }
}

void FlashCtrl::erase(uint32_t addr, uint32_t len) {
  std::memset(&bytes()[addr], 0xFF, len);
  if (array_ != nullptr) {
    array_->flash_changed(addr, len);
  }
}

// Callers change the flash first and come here with no operation in progress, so one event serves
// both registers and its callback may clear both busy fields.
void FlashCtrl::start(Picos duration, uint32_t busy_bits, bool buffer) {
  (buffer ? fmc2_busy_ : fmc_busy_) = busy_bits;
  sched_.cancel(done_event_);
  done_event_ = sched_.after(duration, [this] {
    done_event_ = 0;
    fmc_busy_ = fmc2_busy_ = 0;
    ris_ |= kPris;
    update();
  });
}

uint32_t FlashCtrl::read(uint32_t off, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, false);
    return 0;
  }
  if (off >= kFwb && off < kFwbEnd) {
    return fwb_[(off - kFwb) / 4];
  }
  switch (off) {
  case kFma:
    return fma_;
  case kFmd:
    return fmd_;
  case kFmc:
    // Reads give the busy bit, which has the position of the command bit that started the
    // operation; the key is not read back.
    return fmc_busy_;
  case kFcris:
    return ris_;
  case kFcim:
    return im_;
  case kFcmisc:
    return ris_ & im_;
  case kFmc2:
    return fmc2_busy_;
  case kFwbval:
    return fwbval_;
  case kFsize:
    return kFsizeValue;
  case kSsize:
    return kSsizeValue;
  case kRomswmap:
    return 0;
  }
  diag_.unimplemented(name(), off, false);
  return 0;
}

void FlashCtrl::write(uint32_t off, uint32_t value, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, true);
    return;
  }
  if (off >= kFwb && off < kFwbEnd) {
    uint32_t i = (off - kFwb) / 4;
    fwb_[i] = value;
    // Marks the word as loaded: a write at offset 0x108 gives i = 2 and sets flag 0x4.
    fwbval_ |= 1u << i;
    return;
  }
  switch (off) {
  case kFma:
    fma_ = value & kFmaMask;
    return;
  case kFmd:
    fmd_ = value;
    return;
  case kFcim:
    im_ = value & kIntBits;
    update();
    return;
  case kFcmisc:
    ris_ &= ~(value & kIntBits);
    update();
    return;
  case kFwbval:
    fwbval_ &= value; // a 1 written keeps a flag, a 0 clears it
    return;
  case kFcris:
  case kFsize:
  case kSsize:
  case kRomswmap:
    return; // read-only
  case kFmc:
  case kFmc2:
    break;
  default:
    diag_.unimplemented(name(), off, true);
    return;
  }
  // The key is judged first, so a write without it is reported as such even during an operation.
  if ((value >> 16) != kKey) {
    diag_.warn("FLASH: " + std::string(off == kFmc ? "FMC" : "FMC2") +
               " written without the key 0xA442: ignored");
    return;
  }
  if (fmc_busy_ != 0 || fmc2_busy_ != 0) {
    diag_.warn("FLASH: operation started while the previous one is still in progress: ignored");
    return;
  }
  if (off == kFmc2) {
    if (!(value & kWrbuf)) {
      return;
    }
    // The write buffer's words with their FWBVAL flag set go to the 128-byte row at FMA.
    uint32_t row = fma_ & ~0x7Fu;
    // One check covers the row, as 128 aligned bytes lie within a single 2 KiB block. On refusal
    // the FWBVAL flags stay set, so the loaded words can still be programmed elsewhere.
    if (!allowed(row)) {
      violation("write buffer programmed into the protected block at " + hex32(row) + ": nothing written");
      return;
    }
    uint32_t words = 0;
    for (uint32_t i = 0; i < 32; ++i) {
      if ((fwbval_ >> i) & 1) {
        // With FMA at 0x1234 the row is 0x1200, and word 3 goes to 0x120C.
        program(row + 4 * i, fwb_[i]);
        ++words;
      }
    }
    fwbval_ = 0;
    // Three words take 150 us. With no flag set the operation still lasts one word's time, so that
    // completion and PRIS follow as usual.
    start(kProgramTime * (words == 0 ? 1 : words), kWrbuf, true);
    return;
  }
  uint32_t addr = fma_ & ~3u;
  // One command is carried out per write, the first match in this order: with WRITE and ERASE both
  // set, the word is programmed and nothing is erased.
  if (value & kWrite) {
    if (!allowed(addr)) {
      violation("word programmed into the protected block at " + hex32(addr) + ": nothing written");
      return;
    }
    program(addr, fmd_);
    start(kProgramTime, kWrite, false);
  } else if (value & kErase) {
    // Rounds down to the 1 KiB page: FMA 0x1234 erases 0x1000 to 0x13FF.
    uint32_t page = fma_ & ~(kPage - 1);
    if (!allowed(page)) {
      violation("erase of the protected page at " + hex32(page) + ": nothing erased");
      return;
    }
    erase(page, kPage);
    start(kEraseTime, kErase, false);
  } else if (value & kMerase) {
    // Goes through all the protection blocks before erasing, so one protected block leaves the
    // whole flash untouched.
    for (uint32_t a = 0; a < kSize; a += 2048) {
      if (!allowed(a)) {
        violation("mass erase with the protected block at " + hex32(a) + ": nothing erased");
        return;
      }
    }
    erase(0, kSize);
    start(kEraseTime, kMerase, false);
  } else if (value & kComt) {
    // The protection registers as written are what this board keeps (until power-on); committing
    // them is immediate here.
    diag_.warn("FLASH: protection committed (FMC COMT): kept as written until the next reset");
  }
}

} // namespace vboard
