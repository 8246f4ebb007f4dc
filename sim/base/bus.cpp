/*
 * Keeps the address ranges sorted by base and finds the peripheral behind an address. map() and
 * on_register_write() set up the wiring; map() also rebuilds the page table that the inline lookup
 * in the header tries before falling back to find(). Accesses that cannot be answered end in
 * refuse() or unmapped(), which throw. The slow master paths serve addresses outside the direct
 * memory window.
 */
#include "base/bus.h"

#include <algorithm>
#include <cstdio>

namespace vboard {

std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

BusFault::BusFault(uint32_t a, bool w, const std::string &why)
    : std::runtime_error(std::string("bus fault: ") + (w ? "write to " : "read from ") + hex32(a) + ": " +
                         why),
      addr(a), is_write(w) {}

void Bus::map(uint32_t base, uint32_t size, Peripheral &model, std::function<bool()> clocked,
              std::function<bool()> selected) {
  // Ends are 64-bit so that a range reaching the top of the address space does not wrap to 0. The
  // check comes before any change, so a refused range leaves the table as it was.
  uint64_t end = uint64_t(base) + size;
  for (const auto &m : maps_) {
    uint64_t mend = uint64_t(m.base) + m.size;
    if (base < mend && m.base < end) {
      throw std::logic_error("bus: " + model.name() + " at " + hex32(base) + " overlaps " + m.model->name() +
                             " at " + hex32(m.base));
    }
  }
  // Catches listeners registered before the model was mapped; on_register_write() marks the ranges
  // mapped earlier, so either order works.
  bool watched = std::any_of(write_listeners_.begin(), write_listeners_.end(),
                             [&model](const WriteListener &l) { return l.model == &model; });
  maps_.push_back({base, size, &model, std::move(clocked), std::move(selected), watched});
  std::sort(maps_.begin(), maps_.end(), [](const Mapping &a, const Mapping &b) { return a.base < b.base; });
  // Must follow the sort: inserting and sorting move the mappings, and the pages hold pointers to
  // them.
  build_pages();
}

void Bus::on_register_write(const Peripheral &model, std::function<void(uint32_t, uint32_t)> listener) {
  write_listeners_.push_back({&model, std::move(listener)});
  for (Mapping &m : maps_) {
    m.watched = m.watched || m.model == &model;
  }
}

void Bus::build_pages() {
  constexpr uint64_t kMaxPagedSize = uint64_t(16) << kRegionBits; // 16 regions at most
  // Clears just the slots in use, and does so while regions_ still lists them.
  for (const Region &r : regions_) {
    region_of_[r.top] = nullptr;
  }
  regions_.clear();
  for (const Mapping &m : maps_) {
    if (m.size > kMaxPagedSize) {
      // With no regions entered, each lookup goes to find().
      return;
    }
  }
  for (const Mapping &m : maps_) {
    const uint64_t end = uint64_t(m.base) + m.size; // one past the last byte
    for (uint64_t page = m.base >> kPageBits; page << kPageBits < end; ++page) {
      const auto top = uint32_t(page >> (kRegionBits - kPageBits));
      auto r = std::find_if(regions_.begin(), regions_.end(), [top](const Region &x) { return x.top == top; });
      if (r == regions_.end()) {
        regions_.push_back({top, {}});
        r = regions_.end() - 1;
      }
      r->pages[page & (r->pages.size() - 1)] = &m; // of a page that two share, the later one
    }
  }
  // Done after all regions are in, because growing the vector would move those already pointed to.
  for (const Region &r : regions_) {
    region_of_[r.top] = &r;
  }
}

const Bus::Mapping *Bus::find(uint32_t addr) const {
  // Finds the first range that starts above `addr`; the one before it is the sole candidate, as
  // ranges do not overlap. With base 0x40000000 and size 0x1000, 0x40000FFF is inside and
  // 0x40001000 is not.
  auto it = std::upper_bound(maps_.begin(), maps_.end(), addr,
                             [](uint32_t a, const Mapping &m) { return a < m.base; });
  if (it == maps_.begin()) {
    return nullptr;
  }
  --it;
  if (addr - it->base < it->size) {
    return &*it;
  }
  return nullptr;
}

bool Bus::master_accepts(uint32_t addr, unsigned size) const {
  if (in_memory(addr, size)) {
    return true;
  }
  const Mapping *m = find(addr);
  return m != nullptr && answers(*m, addr, size);
}

// Called once answers() has said no, so when the end and the clock are fine the aperture must be
// the cause.
void Bus::refuse(const Mapping &m, uint32_t addr, unsigned size, bool is_write) {
  if (addr - m.base + size > m.size) {
    throw BusFault(addr, is_write, "access runs past the end of " + m.model->name());
  }
  if (m.clocked && !m.clocked()) {
    throw BusFault(addr, is_write, m.model->name() + " is not clocked");
  }
  throw BusFault(addr, is_write, m.model->name() + " is not on this aperture now (the other one is selected)");
}

void Bus::unmapped(uint32_t addr, bool is_write) {
  throw BusFault(addr, is_write, "no peripheral at this address");
}

void Bus::tell_listeners(const Mapping &m, uint32_t addr, uint32_t value) {
  for (const WriteListener &l : write_listeners_) {
    if (l.model == m.model) {
      l.fn(addr - m.base, value);
    }
  }
}

uint32_t Bus::master_read_slow(uint32_t addr, unsigned size) {
  if (memory_ != nullptr && memory_->contains(addr, size)) {
    return memory_->read(addr, size);
  }
  return read(addr, size);
}

void Bus::master_write_slow(uint32_t addr, uint32_t value, unsigned size) {
  if (memory_ != nullptr && memory_->contains(addr, size)) {
    memory_->write(addr, value, size);
    return;
  }
  // Goes past write(), so the listeners that follow processor writes are not called.
  access_write(addr, value, size);
}

} // namespace vboard
