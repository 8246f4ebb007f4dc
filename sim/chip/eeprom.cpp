/*
 * Serves the EEPROM's registers from an array of words held in memory. EEBLOCK and EEOFFSET pick
 * the word that EERDWR and EERDWRINC reach. A write or a mass erase changes the array at once;
 * start() then sets the time until which working() holds and schedules the event that may raise
 * the done line. Both kinds of operation share that one deadline and that one event.
 */
#include "chip/eeprom.h"

namespace vboard {

namespace {
// Offsets from 0x400AF000.
constexpr uint32_t kEesize = 0x000, kEeblock = 0x004, kEeoffset = 0x008, kEerdwr = 0x010, kEerdwrinc = 0x014,
                   kEedone = 0x018, kEesupp = 0x01C, kEeunlock = 0x020, kEeprot = 0x030, kEepass0 = 0x034,
                   kEepass2 = 0x03C, kEeint = 0x040, kEehide = 0x050, kEedbgme = 0x080, kEeprompp = 0xFC0;
// EEDONE: WORKING, and the sticky WRBUSY (a write refused while working).
constexpr uint32_t kWorking = 1u << 0, kWrbusy = 1u << 5;
constexpr uint32_t kDbgmeKey = 0xE37B, kMe = 1u << 0;
// 32 blocks of 16 words (BLKCNT, WORDCNT); EEPROMPP: 2 KiB.
constexpr uint32_t kEesizeValue = (32u << 16) | 512u, kEepromppValue = 0x1F;
} // namespace

Eeprom::Eeprom(Scheduler &s, Diagnostics &d) : sched_(s), diag_(d) {
  words_.fill(0xFFFFFFFF); // as shipped: erased
  reset();
}

void Eeprom::reset() {
  // A reset ends a write in progress; the word was already stored.
  sched_.cancel(done_event_);
  done_event_ = 0;
  busy_until_ = 0;
  block_ = offset_ = eeint_ = prot_ = hide_ = done_flags_ = 0;
  done.set(false);
}

// The deadline and the event fall on the same instant, and working() compares with a strict
// less-than, so WORKING already reads 0 when the event runs: a write at 0 us is busy up to, but
// not at, 110 us.
void Eeprom::start(Picos duration) {
  busy_until_ = sched_.now() + duration;
  done.set(false);
  sched_.cancel(done_event_);
  done_event_ = sched_.at(busy_until_, [this] {
    done_event_ = 0;
    // EEINT is looked at when the operation ends, so an enable written midway still counts.
    if (eeint_ & 1) {
      done.set(true);
    }
  });
}

uint32_t Eeprom::read(uint32_t off, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, false);
    return 0;
  }
  switch (off) {
  case kEesize:
    return kEesizeValue;
  case kEeblock:
    return block_;
  case kEeoffset:
    return offset_;
  case kEerdwr:
  case kEerdwrinc: {
    if (working()) {
      diag_.warn("EEPROM: read while EEDONE.WORKING is set (the data may not be there yet on the chip)");
    }
    uint32_t v = word();
    // The word is fetched before the offset moves. From block 2, offset 15 this returns
    // words_[47], and the next access reaches words_[32], not block 3.
    if (off == kEerdwrinc) {
      offset_ = (offset_ + 1) % kWordsPerBlock;
    }
    return v;
  }
  case kEedone:
    return done_flags_ | (working() ? kWorking : 0);
  case kEesupp:
    return 0;
  case kEeunlock:
    return 1; // no password set: unlocked
  case kEeprot:
    return prot_;
  case kEeint:
    return eeint_;
  case kEehide:
    return hide_;
  case kEeprompp:
    return kEepromppValue;
  }
  if (off >= kEepass0 && off <= kEepass2) {
    return 0; // the passwords read back as 0 here (none set)
  }
  diag_.unimplemented(name(), off, false);
  return 0;
}

void Eeprom::write(uint32_t off, uint32_t value, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, true);
    return;
  }
  switch (off) {
  case kEeblock:
    // Together with the 4-bit mask on EEOFFSET this keeps word() inside the array: the highest
    // index is 31 * 16 + 15 = 511.
    if (value >= kBlocks) {
      diag_.warn("EEPROM: EEBLOCK " + std::to_string(value) + " is past the last block (31): ignored");
      return;
    }
    block_ = value;
    return;
  case kEeoffset:
    offset_ = value & 0xF;
    return;
  case kEerdwr:
  case kEerdwrinc:
    if (working()) {
      // A refused write leaves the word and the offset as they were, for EERDWRINC too.
      done_flags_ |= kWrbusy;
      diag_.warn("EEPROM: write while EEDONE.WORKING is set: refused (EEDONE.WRBUSY)");
      return;
    }
    word() = value;
    start(kWriteTime);
    if (off == kEerdwrinc) {
      offset_ = (offset_ + 1) % kWordsPerBlock;
    }
    return;
  case kEeint:
    eeint_ = value & 1;
    // This can lower the line but not raise it, since done must be high already: enabling the
    // interrupt after a completion does not report that completion.
    done.set((eeint_ & 1) && !working() && done.level());
    return;
  case kEeprot:
  case kEehide:
    if (value != 0) {
      diag_.warn("EEPROM: block protection and hiding (EEPROT, EEHIDE) are kept but not enforced");
    }
    (off == kEeprot ? prot_ : hide_) = value;
    return;
  case kEeunlock:
    return;
  case kEedbgme:
    // The key belongs in the upper halfword and ME in bit 0; a value lacking either is ignored
    // without a warning.
    if ((value >> 16) == kDbgmeKey && (value & kMe)) {
      words_.fill(0xFFFFFFFF);
      start(kEraseTime);
    }
    return;
  case kEesize:
  case kEedone:
  case kEesupp:
  case kEeprompp:
    return; // read-only
  }
  if (off >= kEepass0 && off <= kEepass2) {
    diag_.warn("EEPROM: a password (EEPASSn) is set; the model does not enforce it");
    return;
  }
  diag_.unimplemented(name(), off, true);
}

} // namespace vboard
