// The bus: a range that overlaps one already mapped is refused and leaves the map as it was;
// accesses reach the model the address belongs to at the right offset, and an address that no model
// answers raises a bus fault that names it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/bus.h"

namespace {

using vboard::Bus;
using vboard::BusFault;

// A model that answers every read with its own tag plus the offset, and keeps the writes.
class Probe : public vboard::Peripheral {
public:
  struct Write {
    uint32_t offset, value;
    unsigned size;
    bool operator==(const Write &) const = default;
  };

  Probe(std::string name, uint32_t tag) : name_(std::move(name)), tag_(tag) {}
  std::string name() const override { return name_; }
  uint32_t read(uint32_t offset, unsigned) override { return tag_ + offset; }
  void write(uint32_t offset, uint32_t value, unsigned size) override {
    writes.push_back({offset, value, size});
  }
  void reset() override {}

  std::vector<Write> writes;

private:
  std::string name_;
  uint32_t tag_;
};

struct Overlap {
  const char *what;
  uint32_t base, size;
  bool refused;
};

void PrintTo(const Overlap &c, std::ostream *os) { *os << c.what; }

class BusOverlap : public ::testing::TestWithParam<Overlap> {};

// Against one mapping of [0x4000_1000, 0x4000_2000).
TEST_P(BusOverlap, RefusedExactlyWhenTheRangesShareAnAddress) {
  const Overlap &c = GetParam();
  Bus bus;
  Probe mapped("UART0", 0x1000'0000), added("NEW", 0x2000'0000);
  bus.map(0x4000'1000, 0x1000, mapped);
  if (c.refused) {
    try {
      bus.map(c.base, c.size, added);
      FAIL() << "mapped over UART0";
    } catch (const std::logic_error &e) {
      std::string text = e.what();
      EXPECT_NE(text.find("NEW"), std::string::npos) << text;
      EXPECT_NE(text.find("UART0"), std::string::npos) << text;
    }
    ASSERT_EQ(bus.mappings().size(), 1u) << "the refused range is not kept";
    EXPECT_EQ(bus.read(0x4000'1000, 4), 0x1000'0000u) << "UART0 still answers";
    EXPECT_EQ(bus.read(0x4000'1FFC, 4), 0x1000'0FFCu) << "UART0 still answers";
  } else {
    bus.map(c.base, c.size, added);
    ASSERT_EQ(bus.mappings().size(), 2u);
    // The last byte of one and the first of the other reach their own models.
    EXPECT_EQ(bus.read(0x4000'1000, 1), 0x1000'0000u);
    EXPECT_EQ(bus.read(0x4000'1FFF, 1), 0x1000'0FFFu);
    EXPECT_EQ(bus.read(c.base, 1), 0x2000'0000u);
    EXPECT_EQ(bus.read(c.base + c.size - 1, 1), 0x2000'0000u + c.size - 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BusOverlap,
                         ::testing::Values(Overlap{"exact", 0x4000'1000, 0x1000, true},
                                           Overlap{"over_the_low_end", 0x4000'0800, 0x1000, true},
                                           Overlap{"one_byte_into_the_low_end", 0x4000'0000, 0x1001, true},
                                           Overlap{"over_the_high_end", 0x4000'1800, 0x1000, true},
                                           Overlap{"on_the_last_byte", 0x4000'1FFF, 0x100, true},
                                           Overlap{"contained", 0x4000'1400, 0x100, true},
                                           Overlap{"containing", 0x4000'0000, 0x4000, true},
                                           Overlap{"adjacent_below", 0x4000'0000, 0x1000, false},
                                           Overlap{"adjacent_above", 0x4000'2000, 0x1000, false}),
                         [](const auto &info) { return std::string(info.param.what); });

// A range that ends at the top of the address space does not wrap round onto low addresses.
TEST(Bus, RangeAtTheTopOfTheAddressSpace) {
  Bus bus;
  Probe low("LOW", 0x1000'0000), top("TOP", 0x2000'0000);
  bus.map(0x0000'0000, 0x100, low);
  bus.map(0xFFFF'F000, 0x1000, top);
  EXPECT_EQ(bus.read(0xFFFF'FFFC, 4), 0x2000'0FFCu);
  EXPECT_EQ(bus.read(0x0000'0010, 4), 0x1000'0010u);
  Probe again("AGAIN", 0);
  EXPECT_THROW(bus.map(0xFFFF'FF00, 0x100, again), std::logic_error);
}

// Accesses alternating between two models, a gap and the byte after the end: each goes where its
// address says, whichever model the access before went to.
TEST(Bus, AccessesReachTheModelAtTheirOffset) {
  Bus bus;
  Probe a("A", 0x1000'0000), b("B", 0x2000'0000);
  bus.map(0x4000'0000, 0x100, a);
  bus.map(0x4000'0200, 0x100, b);
  EXPECT_EQ(bus.read(0x4000'0004, 4), 0x1000'0004u);
  EXPECT_THROW(bus.read(0x4000'0100, 4), BusFault);
  EXPECT_EQ(bus.read(0x4000'02FC, 4), 0x2000'00FCu);
  EXPECT_THROW(bus.read(0x4000'01FC, 4), BusFault);
  EXPECT_EQ(bus.read(0x4000'00FC, 4), 0x1000'00FCu);
  bus.write(0x4000'0208, 0xAB, 1);
  bus.write(0x4000'0010, 0x1234, 2);
  EXPECT_EQ(a.writes, (std::vector<Probe::Write>{{0x10, 0x1234, 2}}));
  EXPECT_EQ(b.writes, (std::vector<Probe::Write>{{0x08, 0xAB, 1}}));
}

struct Fault {
  const char *what;
  uint32_t addr;
  unsigned size;
  bool is_write;
};

// Nothing mapped there, the first byte past a model, an access that starts inside a model and runs
// past its end, a model whose clock is off: a bus fault that names the address, never a value.
TEST(Bus, AccessNoModelAnswersIsABusFaultNamingTheAddress) {
  Bus bus;
  Probe uart("UART0", 0), gated("GPIOF", 0);
  bus.map(0x4000'C000, 0x1000, uart);
  bool clock_on = false;
  bus.map(0x4002'5000, 0x1000, gated, [&] { return clock_on; });
  const Fault cases[] = {
      {"unmapped read", 0x4000'1234, 4, false},         {"unmapped write", 0x4000'1234, 4, true},
      {"below the first model", 0x0000'0000, 4, false}, {"past the end", 0x4000'D000, 1, false},
      {"runs past the end", 0x4000'CFFE, 4, true},      {"clock off", 0x4002'53FC, 4, false},
  };
  for (const Fault &c : cases) {
    SCOPED_TRACE(c.what);
    try {
      if (c.is_write) {
        bus.write(c.addr, 0x55, c.size);
      } else {
        (void)bus.read(c.addr, c.size);
      }
      ADD_FAILURE() << "no fault";
    } catch (const BusFault &e) {
      EXPECT_EQ(e.addr, c.addr);
      EXPECT_EQ(e.is_write, c.is_write);
      EXPECT_NE(std::string(e.what()).find(vboard::hex32(c.addr)), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(uart.writes.empty());
  EXPECT_TRUE(gated.writes.empty());
  clock_on = true;
  EXPECT_NO_THROW(bus.write(0x4002'53FC, 1, 4));
  EXPECT_EQ(gated.writes.size(), 1u);
}

// The model that owns `addr` by the list of mappings, looked through one by one: what the bus's
// page table must answer (nullptr: a fault).
const Bus::Mapping *Owner(const Bus &bus, uint32_t addr, unsigned size) {
  for (const Bus::Mapping &m : bus.mappings()) {
    if (addr >= m.base && uint64_t(addr) + size <= uint64_t(m.base) + m.size) {
      return &m;
    }
  }
  return nullptr;
}

// Small ranges sharing a page, ranges spanning pages and regions, a range at the top of the address
// space; and a bus with one range too large to enter page by page: every address around every
// range's edges, read and written, goes to the model and offset the list of mappings gives, or
// faults where none has it.
TEST(Bus, EveryAccessReachesTheModelTheMappingsGive) {
  struct Range {
    uint32_t base, size;
  };
  const std::vector<std::vector<Range>> layouts = {
      {{0xE000'E000, 0x10},
       {0xE000'E010, 0x10},
       {0xE000'E100, 0x400},
       {0xE000'ED00, 0x300},
       {0x4000'0000, 0x1000},
       {0x4000'5000, 0x3000},
       {0x400F'F800, 0x1000}, // across a region's end, its last page shared with the next
       {0x4010'0800, 0x100},
       {0xFFFF'FF00, 0x100}},
      {{0x1000'0000, 0x100}, {0x2000'0000, 0x4000'0000}, {0x7000'0000, 0x1000}},
  };
  for (const std::vector<Range> &layout : layouts) {
    Bus bus;
    std::vector<std::unique_ptr<Probe>> probes;
    std::vector<uint32_t> edges;
    for (const Range &r : layout) {
      probes.push_back(std::make_unique<Probe>("P" + std::to_string(probes.size()), uint32_t(probes.size()) << 28));
      bus.map(r.base, r.size, *probes.back());
      for (uint64_t e : {uint64_t(r.base), uint64_t(r.base) + r.size}) {
        for (int64_t d = -8; d <= 8; ++d) {
          if (int64_t(e) + d >= 0 && int64_t(e) + d <= 0xFFFF'FFFF) {
            edges.push_back(uint32_t(int64_t(e) + d));
          }
        }
      }
    }
    for (uint32_t addr : edges) {
      for (unsigned size : {1u, 4u}) {
        SCOPED_TRACE(vboard::hex32(addr) + " size " + std::to_string(size));
        const Bus::Mapping *owner = Owner(bus, addr, size);
        if (owner == nullptr) {
          EXPECT_THROW((void)bus.read(addr, size), BusFault);
          EXPECT_THROW(bus.write(addr, 1, size), BusFault);
          continue;
        }
        auto &probe = static_cast<Probe &>(*owner->model);
        EXPECT_EQ(bus.read(addr, size), probe.read(addr - owner->base, size));
        bus.write(addr, addr, size);
        ASSERT_FALSE(probe.writes.empty());
        EXPECT_EQ(probe.writes.back(), (Probe::Write{addr - owner->base, addr, size}));
      }
    }
  }
}

// A write listener sees the writes to its model, on each of its ranges, at their offsets and before
// the register does; it is never called for another model's writes, nor for a write that faults for
// no model at all.
TEST(Bus, WriteListenerSeesItsModelsWritesFirst) {
  Bus bus;
  Probe port("GPIOB", 0), other("UART0", 0);
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  size_t writes_before = 0;
  bus.map(0x4000'5000, 0x1000, port); // mapped before the listener comes
  bus.on_register_write(port, [&](uint32_t offset, uint32_t value) {
    seen.emplace_back(offset, value);
    writes_before += port.writes.size();
  });
  bus.map(0x4005'9000, 0x1000, port); // and after
  bus.map(0x4000'C000, 0x1000, other);
  bus.write(0x4000'53FC, 1, 4);
  bus.write(0x4000'C000, 2, 4);
  bus.write(0x4005'9004, 3, 1);
  EXPECT_THROW(bus.write(0x4000'1000, 4, 4), BusFault);
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{{0x3FC, 1}, {0x004, 3}}));
  EXPECT_EQ(writes_before, 1u); // the listener came first: no write had reached the port before the first, one before the second
  EXPECT_EQ(port.writes.size(), 2u);
  EXPECT_EQ(other.writes.size(), 1u);
}

} // namespace
