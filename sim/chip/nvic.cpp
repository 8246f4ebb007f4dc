#include "chip/nvic.h"

#include <algorithm>

namespace vboard {

namespace {
// Register offsets from 0xE000E100.
constexpr uint32_t kEn = 0x000, kDis = 0x080, kPend = 0x100, kUnpend = 0x180, kActive = 0x200, kPri = 0x300,
                   kPriEnd = 0x300 + (Nvic::kExceptions - Nvic::kFirstIrq);
constexpr uint32_t kWords = 5; // 139 interrupts in five 32-bit words
} // namespace

void Nvic::reset() {
  enabled_.fill(false);
  pending_.fill(false);
  pending_bits_.fill(0);
  active_.fill(false);
  prio_.fill(0);
  depth_ = 0;
  exec_prio_ = kThreadPriority;
  changed();
  // Reset, NMI, hard fault, SVCall, debug monitor, PendSV and SysTick are always enabled.
  for (int e : {1, 2, 3, 11, 12, 14, 15}) {
    enabled_[e] = true;
  }
  // Lines keep the level the peripherals drive; the peripherals reset them themselves.
}

bool Nvic::enabled(int e) const { return enabled_[e]; }

void Nvic::set_line(int e, bool level) {
  line_[e] = level;
  if (level && !active_[e] && !pending_[e]) {
    pend(e, true);
    pended(e);
  }
}

int Nvic::priority(int e) const {
  switch (e) {
  case 1:
    return -3;
  case 2:
    return -2;
  case 3:
    return -1;
  default:
    return prio_[e];
  }
}

int Nvic::stack_priority() const {
  int p = kThreadPriority;
  for (int i = 0; i < depth_; ++i) {
    int q = priority(stack_[i]);
    if (q < p) {
      p = q;
    }
  }
  return p;
}

void Nvic::pended(int e) {
  if (e < 2 || !enabled_[e] || active_[e]) {
    return; // not a candidate: every kept answer stands
  }
  const int p = priority(e);
  for (int k = 0; k < 2; ++k) {
    int &c = cached_[k];
    if (c < 0 || (k == 1 && p >= 0)) {
      continue;
    }
    // It wins over the kept answer with a higher priority, or the same and a lower number; with
    // no answer kept (0), when it is above the execution priority.
    int bound = c == 0 ? exec_prio_ : priority(c);
    if (p < bound || (p == bound && c != 0 && e < c)) {
      c = e;
    }
  }
}

int Nvic::scan(bool primask) const {
  uint64_t any = 0;
  for (uint64_t w : pending_bits_) {
    any |= w;
  }
  if (any == 0) {
    return 0;
  }
  int exec = exec_prio_;
  int best = 0;
  int best_prio = exec;
  for (size_t w = 0; w < pending_bits_.size(); ++w) {
    for (uint64_t m = pending_bits_[w]; m != 0; m &= m - 1) {
      int e = int(w * 64) + __builtin_ctzll(m);
      if (e < 2 || !enabled_[e] || active_[e]) {
        continue;
      }
      int p = priority(e);
      if (primask && p >= 0) {
        continue;
      }
      if (p < best_prio) {
        best = e;
        best_prio = p;
      }
    }
  }
  return best;
}

void Nvic::activate(int e) {
  pend(e, false);
  active_[e] = true;
  stack_[depth_++] = e;
  exec_prio_ = std::min(exec_prio_, priority(e));
  changed();
}

void Nvic::deactivate(int e) {
  active_[e] = false;
  for (int i = depth_ - 1; i >= 0; --i) {
    if (stack_[i] == e) {
      for (int j = i; j + 1 < depth_; ++j) {
        stack_[j] = stack_[j + 1];
      }
      --depth_;
      break;
    }
  }
  if (line_[e]) {
    pend(e, true);
  }
  exec_prio_ = stack_priority();
  changed();
}

uint32_t Nvic::read(uint32_t off, unsigned size) {
  auto bits = [&](const std::array<bool, kExceptions> &a, uint32_t word) {
    uint32_t v = 0;
    for (int b = 0; b < 32; ++b) {
      int e = kFirstIrq + int(word * 32) + b;
      if (e < kExceptions && a[e]) {
        v |= 1u << b;
      }
    }
    return v;
  };
  if (off >= kPri && off < kPriEnd) {
    uint32_t v = 0;
    for (unsigned i = 0; i < size && off + i < kPriEnd; ++i) {
      v |= uint32_t(prio_[kFirstIrq + (off - kPri) + i]) << (8 * i);
    }
    return v;
  }
  if (size == 4 && off % 4 == 0) {
    uint32_t word = (off % 0x80) / 4;
    if (word < kWords) {
      switch (off & ~0x7Fu) {
      case kEn:
      case kDis:
        return bits(enabled_, word);
      case kPend:
      case kUnpend:
        return bits(pending_, word);
      case kActive:
        return bits(active_, word);
      }
    }
  }
  diag_.unimplemented(name(), off, false);
  return 0;
}

void Nvic::write(uint32_t off, uint32_t value, unsigned size) {
  if (off >= kPri && off < kPriEnd) {
    for (unsigned i = 0; i < size && off + i < kPriEnd; ++i) {
      set_priority_byte(kFirstIrq + int(off - kPri + i), uint8_t(value >> (8 * i)));
    }
    return;
  }
  if (size == 4 && off % 4 == 0 && (off % 0x80) / 4 < kWords && off < kPri) {
    uint32_t word = (off % 0x80) / 4;
    uint32_t group = off & ~0x7Fu;
    bool moved = false; // whether any state changed (the kept answer stands otherwise)
    for (uint32_t m = value; m != 0; m &= m - 1) { // the bits written as 1
      int e = kFirstIrq + int(word * 32) + __builtin_ctz(m);
      if (e >= kExceptions) {
        break;
      }
      bool before_enabled = enabled_[e], before_pending = pending_[e];
      switch (group) {
      case kEn:
        enabled_[e] = true;
        break;
      case kDis:
        enabled_[e] = false;
        break;
      case kPend:
        pend(e, true);
        break;
      case kUnpend:
        // A level-sensitive line that is still high pends the exception again at once.
        pend(e, line_[e] && !active_[e]);
        break;
      default: // active bits are read-only
        break;
      }
      moved = moved || enabled_[e] != before_enabled || pending_[e] != before_pending;
    }
    if (moved) {
      changed();
    }
    return;
  }
  diag_.unimplemented(name(), off, true);
}

} // namespace vboard
