#include "chip/udma.h"

#include "chip/id_registers.h"

#include <string>

namespace vboard {

namespace {
// Register offsets.
constexpr uint32_t kStat = 0x000, kCfg = 0x004, kCtlBase = 0x008, kAltBase = 0x00C, kWaitStat = 0x010,
                   kSwReq = 0x014, kUseBurstSet = 0x018, kUseBurstClr = 0x01C, kReqMaskSet = 0x020,
                   kReqMaskClr = 0x024, kEnaSet = 0x028, kEnaClr = 0x02C, kAltSet = 0x030, kAltClr = 0x034,
                   kPrioSet = 0x038, kPrioClr = 0x03C, kErrClr = 0x04C, kChAsgn = 0x500, kChIs = 0x504,
                   kChMap0 = 0x510, kChMap3 = 0x51C;
// STAT: number of channels less one in bits 20:16; MASTEN in bit 0.
constexpr uint32_t kStatChannels = 31u << 16;
// CFG.
constexpr uint32_t kCfgMasten = 1u << 0;
// CTLBASE holds bits 31:10; the alternate table lies 0x200 above.
constexpr uint32_t kCtlBaseMask = 0xFFFFFC00u, kAltOffset = 0x200;
// Channels that support waiting on a request (WAITSTAT reset value).
constexpr uint32_t kWaitStatReset = 0x03C3CF00u;

// Control table entry: source end pointer, destination end pointer, control word.
constexpr uint32_t kEntrySize = 16, kSrcEnd = 0x0, kDstEnd = 0x4, kControl = 0x8;
// Control word fields.
constexpr unsigned kDstIncShift = 30, kDstSizeShift = 28, kSrcIncShift = 26, kSrcSizeShift = 24,
                   kArbShift = 14, kXferSizeShift = 4;
constexpr uint32_t kXferSizeMask = 0x3FFu << kXferSizeShift, kModeMask = 0x7;
constexpr uint32_t kIncNone = 3;
constexpr uint32_t kModeStop = 0, kModeBasic = 1, kModeAuto = 2;

constexpr IdRegisters kIds{0x30, 0xB2, 0x0B, 0x00, 0x04};
} // namespace

Udma::Udma(Bus &bus, Diagnostics &diag)
    : done_irq("uDMA.done"), error_irq("uDMA.error"), bus_(bus), diag_(diag) {}

void Udma::reset() {
  master_ = false;
  ctlbase_ = 0;
  useburst_ = reqmask_ = enable_ = alt_ = prio_ = swreq_ = 0;
  chis_ = 0;
  error_ = false;
  chmap_ = {};
  remap();
  update();
}

void Udma::set_request(int channel, int encoding, const DmaRequest &request) {
  const bool single = request.single, burst = request.burst;
  if (channel < 0 || channel >= kChannels || encoding < 0 || encoding >= kEncodings) {
    return;
  }
  single_[channel][encoding] = single;
  burst_[channel][encoding] = burst;
  if (encoding_of(channel) == unsigned(encoding)) {
    note_request(channel);
    if (single || burst) {
      service();
    }
  }
}

void Udma::note_request(int c) {
  uint32_t bit = 1u << c;
  unsigned enc = encoding_of(c);
  bool single = enc < unsigned(kEncodings) && single_[c][enc];
  bool burst = enc < unsigned(kEncodings) && burst_[c][enc];
  single_mask_ = single ? (single_mask_ | bit) : (single_mask_ & ~bit);
  burst_mask_ = burst ? (burst_mask_ | bit) : (burst_mask_ & ~bit);
}

void Udma::remap() {
  for (int c = 0; c < kChannels; ++c) {
    note_request(c);
  }
  told_all_ = false;
}

Line &Udma::done(int channel, int encoding) {
  for (auto &w : done_wires_) {
    if (w.channel == channel && w.encoding == encoding) {
      return w.line;
    }
  }
  auto &w = done_wires_.emplace_back(channel, encoding, "uDMA.ch" + std::to_string(channel) + ".done");
  if (channel >= 0 && channel < kChannels) {
    wires_of_[size_t(channel)].push_back(&w);
  }
  told_all_ = false;
  update();
  return w.line;
}

void Udma::request_once(int channel, int encoding) {
  if (channel < 0 || channel >= kChannels || !serves(channel, encoding) || servicing_) {
    return;
  }
  servicing_ = true;
  arbitrate(channel, true);
  servicing_ = false;
  service(); // an auto-mode remainder, requests raised meanwhile
}

void Udma::service() {
  // Moving an item can change the requests of the peripheral it went to, which calls back into
  // set_request; those calls are picked up by this loop.
  if (servicing_) {
    return;
  }
  servicing_ = true;
  for (;;) {
    // The channels with a request the controller answers: a software request (masking does not
    // apply to it), a burst request, a single request while use-burst is clear; only enabled
    // channels can be served at all.
    uint32_t ready =
        master_ ? enable_ & (swreq_ | (~reqmask_ & (burst_mask_ | (single_mask_ & ~useburst_)))) : 0;
    if (ready == 0) {
      break;
    }
    // High-priority channels first, then the lowest channel number.
    uint32_t high = ready & prio_;
    int pick = __builtin_ctz(high != 0 ? high : ready);
    uint32_t bit = 1u << pick;
    // The channel stays the pick until its peripheral's requests drop (nothing else changes in
    // between): a peripheral that takes the items it asks for at once saves the rounds.
    if (!(swreq_ & bit) && fillers_[size_t(pick)] && fillers_[size_t(pick)]()) {
      continue;
    }
    arbitrate(pick, ((swreq_ | burst_mask_) & bit) != 0);
  }
  servicing_ = false;
}

void Udma::arbitrate(int c, bool burst) {
  uint32_t bit = 1u << c;
  uint32_t entry = (ctlbase_ + ((alt_ & bit) ? kAltOffset : 0)) + uint32_t(c) * kEntrySize;
  uint32_t src_end = 0, dst_end = 0, ctl = 0;
  try {
    src_end = bus_.master_read(entry + kSrcEnd, 4);
    dst_end = bus_.master_read(entry + kDstEnd, 4);
    ctl = bus_.master_read(entry + kControl, 4);
  } catch (const BusFault &f) {
    bus_error(c, f);
    return;
  }
  swreq_ &= ~bit;
  uint32_t mode = ctl & kModeMask;
  if (mode == kModeStop) {
    // A channel enabled on a stopped control word does nothing but fall back to disabled.
    enable_ &= ~bit;
    return;
  }
  if (mode != kModeBasic && mode != kModeAuto) {
    diag_.warn("uDMA: transfer mode " + std::to_string(mode) + " of channel " + std::to_string(c) +
               " is not modelled; channel disabled");
    enable_ &= ~bit;
    return;
  }
  uint32_t src_inc = (ctl >> kSrcIncShift) & 3, dst_inc = (ctl >> kDstIncShift) & 3;
  uint32_t src_size = (ctl >> kSrcSizeShift) & 3, dst_size = (ctl >> kDstSizeShift) & 3;
  if (src_size != dst_size || src_size == 3) {
    diag_.warn("uDMA: channel " + std::to_string(c) +
               ": source and destination item sizes differ or are reserved");
  }
  unsigned item = 1u << (src_size == 3 ? 2 : src_size);
  uint32_t remaining = ((ctl & kXferSizeMask) >> kXferSizeShift) + 1;
  uint32_t arb = 1u << ((ctl >> kArbShift) & 0xF);
  // Auto mode moves the whole transfer once requested, re-arbitrating every `arb` items.
  uint32_t count = (burst || mode == kModeAuto) ? (arb < remaining ? arb : remaining) : 1;

  for (uint32_t k = 0; k < count; ++k, --remaining) {
    // The addresses count back from the end pointers by the items still to go.
    uint32_t src = src_inc == kIncNone ? src_end : src_end - ((remaining - 1) << src_inc);
    uint32_t dst = dst_inc == kIncNone ? dst_end : dst_end - ((remaining - 1) << dst_inc);
    try {
      uint32_t v = bus_.master_read(src, item);
      bus_.master_write(dst, v, item);
    } catch (const BusFault &f) {
      bus_error(c, f);
      return;
    }
  }

  // Write the control word back as the controller does: the count of items left less one, and at
  // the end a count of 0 and the stop mode.
  if (remaining == 0) {
    ctl &= ~(kXferSizeMask | kModeMask);
  } else {
    ctl = (ctl & ~kXferSizeMask) | ((remaining - 1) << kXferSizeShift);
  }
  try {
    bus_.master_write(entry + kControl, ctl, 4);
  } catch (const BusFault &f) {
    bus_error(c, f);
    return;
  }
  if (remaining == 0) {
    complete(c);
  } else if (mode == kModeAuto) {
    swreq_ |= bit; // auto mode keeps its request until the transfer is done
  }
}

std::optional<Udma::Stream> Udma::stream(int c, int encoding, uint32_t dst) {
  const uint32_t bit = 1u << c;
  if (!master_ || !(enable_ & bit) || (reqmask_ & bit) || encoding_of(c) != unsigned(encoding)) {
    return Stream{}; // the requests go unanswered
  }
  if ((useburst_ | alt_ | swreq_) & bit) {
    return std::nullopt;
  }
  const uint32_t entry = ctlbase_ + uint32_t(c) * kEntrySize;
  if (!bus_.in_memory(entry, kEntrySize)) {
    return std::nullopt;
  }
  const uint32_t src_end = bus_.master_read(entry + kSrcEnd, 4),
                 dst_end = bus_.master_read(entry + kDstEnd, 4), ctl = bus_.master_read(entry + kControl, 4);
  const uint32_t src_inc = (ctl >> kSrcIncShift) & 3, dst_inc = (ctl >> kDstIncShift) & 3;
  const uint32_t src_size = (ctl >> kSrcSizeShift) & 3, dst_size = (ctl >> kDstSizeShift) & 3;
  if ((ctl & kModeMask) != kModeBasic || src_size != dst_size || src_size == 3 || dst_inc != kIncNone ||
      dst_end != dst) {
    return std::nullopt;
  }
  Stream s;
  s.remaining = ((ctl & kXferSizeMask) >> kXferSizeShift) + 1;
  s.src_end = src_end;
  s.src_inc = src_inc;
  s.item = 1u << src_size;
  s.arb = 1u << ((ctl >> kArbShift) & 0xF);
  const uint32_t first = src_inc == kIncNone ? src_end : src_end - ((s.remaining - 1) << src_inc);
  if (!bus_.in_memory(first, s.item) || !bus_.in_memory(src_end, s.item) || first > src_end) {
    return std::nullopt;
  }
  // The port's register must take the writes now (its clock on): a write that faults is the
  // item-by-item path's to carry out.
  if (!bus_.master_accepts(dst, s.item)) {
    return std::nullopt;
  }
  return s;
}

bool Udma::write_may_change_stream(uint32_t offset) { return offset != kChIs && offset != kErrClr; }

void Udma::stream_take(int c, uint32_t n) {
  if (n == 0) {
    return;
  }
  const uint32_t entry = ctlbase_ + uint32_t(c) * kEntrySize;
  uint32_t ctl = bus_.master_read(entry + kControl, 4);
  const uint32_t remaining = ((ctl & kXferSizeMask) >> kXferSizeShift) + 1 - n;
  if (remaining == 0) {
    ctl &= ~(kXferSizeMask | kModeMask);
  } else {
    ctl = (ctl & ~kXferSizeMask) | ((remaining - 1) << kXferSizeShift);
  }
  bus_.master_write(entry + kControl, ctl, 4);
  if (remaining == 0) {
    complete(c);
  }
}

void Udma::complete(int c) {
  uint32_t bit = 1u << c;
  enable_ &= ~bit;
  chis_ |= bit;
  update();
}

void Udma::bus_error(int c, const BusFault &f) {
  enable_ &= ~(1u << c);
  error_ = true;
  diag_.warn(std::string("uDMA: channel ") + std::to_string(c) + ": " + f.what());
  update();
}

void Udma::update() {
  if (!told_all_) {
    // The map or the wires changed: which channels a peripheral answers for, and every wire anew.
    told_all_ = true;
    told_chis_ = chis_;
    peripheral_done_ = 0;
    for (auto &w : done_wires_) {
      if (encoding_of(w.channel) == unsigned(w.encoding)) {
        peripheral_done_ |= 1u << w.channel;
      }
    }
    for (auto &w : done_wires_) {
      w.line.set(encoding_of(w.channel) == unsigned(w.encoding) && ((chis_ >> w.channel) & 1));
    }
  } else {
    // Only the wires of the channels whose completion flag changed can change. The flags told are
    // recorded first: a wire's sink that changes them again is told by its own update().
    uint32_t changed = (chis_ ^ told_chis_) & peripheral_done_;
    told_chis_ = chis_;
    while (changed != 0) {
      const int c = __builtin_ctz(changed);
      changed &= changed - 1;
      for (DoneWire *w : wires_of_[size_t(c)]) {
        w->line.set(encoding_of(c) == unsigned(w->encoding) && ((chis_ >> c) & 1));
      }
    }
  }
  // Channels that no peripheral answers for (software channels) signal on the controller's own
  // completion interrupt.
  done_irq.set((chis_ & ~peripheral_done_) != 0);
  error_irq.set(error_);
}

uint32_t Udma::read(uint32_t off, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, false);
    return 0;
  }
  switch (off) {
  case kStat:
    return kStatChannels | (master_ ? 1u : 0u);
  case kCtlBase:
    return ctlbase_;
  case kAltBase:
    return ctlbase_ + kAltOffset;
  case kWaitStat:
    return kWaitStatReset;
  case kUseBurstSet:
    return useburst_;
  case kReqMaskSet:
    return reqmask_;
  case kEnaSet:
    return enable_;
  case kAltSet:
    return alt_;
  case kPrioSet:
    return prio_;
  case kErrClr:
    return error_ ? 1u : 0u;
  case kChAsgn: {
    uint32_t v = 0;
    for (int c = 0; c < kChannels; ++c) {
      v |= (encoding_of(c) == 1 ? 1u : 0u) << c;
    }
    return v;
  }
  case kChIs:
    return chis_;
  case kCfg:
  case kSwReq:
  case kUseBurstClr:
  case kReqMaskClr:
  case kEnaClr:
  case kAltClr:
  case kPrioClr:
    return 0; // write-only
  }
  if (off >= kChMap0 && off <= kChMap3 && (off & 3) == 0) {
    return chmap_[(off - kChMap0) / 4];
  }
  if (IdRegisters::covers(off)) {
    return kIds.read(off);
  }
  diag_.unimplemented(name(), off, false);
  return 0;
}

void Udma::write(uint32_t off, uint32_t value, unsigned size) {
  if (size != 4) {
    diag_.unimplemented(name(), off, true);
    return;
  }
  switch (off) {
  case kCfg:
    master_ = (value & kCfgMasten) != 0;
    break;
  case kCtlBase:
    ctlbase_ = value & kCtlBaseMask;
    return;
  case kSwReq:
    swreq_ |= value & enable_;
    break;
  case kUseBurstSet:
    useburst_ |= value;
    return;
  case kUseBurstClr:
    useburst_ &= ~value;
    break;
  case kReqMaskSet:
    reqmask_ |= value;
    return;
  case kReqMaskClr:
    reqmask_ &= ~value;
    break;
  case kEnaSet:
    enable_ |= value;
    break;
  case kEnaClr:
    enable_ &= ~value;
    swreq_ &= ~value;
    return;
  case kAltSet:
    alt_ |= value;
    return;
  case kAltClr:
    alt_ &= ~value;
    return;
  case kPrioSet:
    prio_ |= value;
    return;
  case kPrioClr:
    prio_ &= ~value;
    return;
  case kErrClr:
    if (value & 1) {
      error_ = false;
      update();
    }
    return;
  case kChAsgn:
    // The older assignment register: per channel, the primary (0) or secondary (1) peripheral.
    for (int c = 0; c < kChannels; ++c) {
      uint32_t &reg = chmap_[c / 8];
      unsigned shift = (c % 8) * 4;
      reg = (reg & ~(0xFu << shift)) | (((value >> c) & 1u) << shift);
    }
    remap();
    update();
    break;
  case kChIs:
    chis_ &= ~value; // write one to clear
    update();
    return;
  case kStat:
  case kAltBase:
  case kWaitStat:
    return; // read-only
  default:
    if (off >= kChMap0 && off <= kChMap3 && (off & 3) == 0) {
      chmap_[(off - kChMap0) / 4] = value;
      remap();
      update();
      break;
    }
    if (IdRegisters::covers(off)) {
      return; // identification registers are read-only
    }
    diag_.unimplemented(name(), off, true);
    return;
  }
  service();
}

} // namespace vboard
