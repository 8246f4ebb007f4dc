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
  uint64_t end = uint64_t(base) + size;
  for (const auto &m : maps_) {
    uint64_t mend = uint64_t(m.base) + m.size;
    if (base < mend && m.base < end) {
      throw std::logic_error("bus: " + model.name() + " at " + hex32(base) + " overlaps " + m.model->name() +
                             " at " + hex32(m.base));
    }
  }
  maps_.push_back({base, size, &model, std::move(clocked), std::move(selected)});
  last_ = nullptr;
  std::sort(maps_.begin(), maps_.end(), [](const Mapping &a, const Mapping &b) { return a.base < b.base; });
}

const Bus::Mapping *Bus::find(uint32_t addr) const {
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

const Bus::Mapping &Bus::route(uint32_t addr, unsigned size, bool is_write) const {
  const Mapping *m = last_;
  if (m == nullptr || addr - m->base >= m->size) {
    m = find(addr);
    if (m != nullptr) {
      last_ = m;
    }
  }
  if (m == nullptr) {
    throw BusFault(addr, is_write, "no peripheral at this address");
  }
  if (addr - m->base + size > m->size) {
    throw BusFault(addr, is_write, "access runs past the end of " + m->model->name());
  }
  if (m->clocked && !m->clocked()) {
    throw BusFault(addr, is_write, m->model->name() + " is not clocked");
  }
  if (m->selected && !m->selected()) {
    throw BusFault(addr, is_write, m->model->name() + " is not on this aperture now (the other one is selected)");
  }
  return *m;
}

uint32_t Bus::read(uint32_t addr, unsigned size) {
  const Mapping &m = route(addr, size, false);
  return m.model->read(addr - m.base, size);
}

void Bus::write(uint32_t addr, uint32_t value, unsigned size) {
  access_write(addr, value, size);
  for (const auto &l : written_listeners_) {
    l();
  }
}

void Bus::access_write(uint32_t addr, uint32_t value, unsigned size) {
  for (const auto &l : write_listeners_) {
    l(addr, value);
  }
  const Mapping &m = route(addr, size, true);
  m.model->write(addr - m.base, value, size);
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
  access_write(addr, value, size);
}

} // namespace vboard
