// UARTprintf: what each format puts on the console's line.
#include <cstring>
#include <variant>
#include <vector>

#include "console_fixture.h"
#include "support/greeting.h"

namespace console_test {
namespace {

using Arg = std::variant<std::monostate, uint32_t, const char *>;

struct Case {
  const char *format;
  Arg arg;
  std::string out;
};

std::string spaces(size_t n) { return std::string(n, ' '); }

// Prints `format` from a heap copy of exactly its size, so that reading past its terminator is
// caught.
void print(const Case &c) {
  std::vector<char> format(c.format, c.format + std::strlen(c.format) + 1);
  if (std::holds_alternative<uint32_t>(c.arg)) {
    UARTprintf(format.data(), std::get<uint32_t>(c.arg));
  } else if (std::holds_alternative<const char *>(c.arg)) {
    UARTprintf(format.data(), std::get<const char *>(c.arg));
  } else {
    UARTprintf(format.data());
  }
}

TEST_F(Console, EachFormatPutsItsTextOnTheLine) {
  const Case kCases[] = {
      {"%d", uint32_t(-42), "-42"},
      {"%5d", uint32_t(-42), "  -42"},
      {"%05d", uint32_t(-42), "-0042"},
      {"%3d", uint32_t(-5), " -5"},
      {"%03d", uint32_t(-5), "-05"},
      {"%2d", uint32_t(-5), "-5"},
      {"%010d", uint32_t(-12345), "-000012345"},
      {"%10d", 12345u, "     12345"},
      {"%1d", 123u, "123"},
      {"%d", 0u, "0"},
      {"%3d", 0u, "  0"},
      {"%d", 0x80000000u, "-2147483648"},
      {"%i", 2147483647u, "2147483647"},
      {"%u", 4294967295u, "4294967295"},
      {"%u", uint32_t(-1), "4294967295"},
      {"%x", 255u, "ff"},
      {"%X", 255u, "ff"},
      {"%p", 0x3E8u, "3e8"},
      {"%08x", 0x1234u, "00001234"},
      {"%08x", 0x4000C000u, "4000c000"},
      {"%x", 0xFFFFFFFFu, "ffffffff"},
      {"%007d", 42u, "0000042"},
      {"%00d", 7u, "7"},
      {"%15d", 5u, spaces(14) + "5"},
      {"%16d", 5u, "5"}, // 15 fill characters would be needed: none is placed
      {"%16d", 12u, spaces(14) + "12"},
      {"%20x", 0xABCu, "abc"},
      // Fields wider than 16 characters are printed in full.
      {"%17d", 123u, spaces(14) + "123"},
      {"%25d", 0x80000000u, spaces(14) + "-2147483648"},
      {"%025d", 0x80000000u, "-" + std::string(14, '0') + "2147483648"},
      {"%24u", 4294967295u, spaces(14) + "4294967295"},
      {"%c", 65u, "A"},
      {"%5c", 65u, "A"},
      {"%c", 10u, "\r\n"},
      {"%c", 0u, std::string(1, '\0')},
      {"%s", "abc", "abc"},
      {"%5s", "ab", "ab   "},
      {"%05s", "ab", "ab   "},
      {"%2s", "abcd", "abcd"},
      {"%s", "a\nb", "a\r\nb"},
      {"%%", {}, "%"},
      {"%5%", {}, "%"},
      {"%q", {}, "ERROR"},
      {"%ld%d", 5u, "ERRORd5"}, // the 5 is left for the next conversion
      {"%-5d", 42u, "ERROR5d"},
      {"%.2f", 1u, "ERROR2f"},
      {"100%", {}, "100ERROR"},
      {"ab%12", {}, "abERROR"},
      {"n=%d;\n", 7u, "n=7;\r\n"},
      {"", {}, ""},
  };
  for (const auto &c : kCases) {
    print(c);
    EXPECT_EQ(show(wire()), show(c.out)) << c.format;
  }
}

TEST_F(Console, GreetingLeavesAsFiveTextsWithLineEndsTranslated) {
  for (const char *text : greeting::kTexts) {
    UARTprintf(text);
  }
  // 121 characters queued at once, three of them line feeds: nothing is dropped.
  EXPECT_EQ(wire(), greeting::kOnWire);
}

TEST_F(Console, AStringPaddedPastTheRingEndsWhenTheRingIsFull) {
  // With the line held, four billion spaces cannot fit: the padding stops at a full ring, and
  // the call returns, instead of dropping spaces for minutes.
  hold();
  UARTprintf("%4000000000s", "ab");
  EXPECT_EQ(UARTTxBytesFree(), 1) << "the ring is full";
  release();
  std::string out = wire();
  ASSERT_GT(out.size(), size_t(UART_TX_BUFFER_SIZE - 1));
  EXPECT_EQ(out, "ab" + std::string(out.size() - 2, ' '));
}

} // namespace
} // namespace console_test
