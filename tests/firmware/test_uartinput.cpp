// Typed input: echo and line editing by the interrupt handler, typed through the console at 115200
// with real character timing, and the reading operations.
#include <string>
#include <vector>

#include "console_fixture.h"

namespace console_test {
namespace {

struct Typed {
  const char *name;
  bool echo;
  std::string typed;
  std::string echoed; // what comes back on the line
  std::string ring;   // what the receive ring then holds
};

std::string xs(size_t n) { return std::string(n, 'x'); }

const Typed kTyped[] = {
    {"CarriageReturnEndsALine", true, "ab\r", "ab\r\n\r", "ab\r"},
    {"CarriageReturnLineFeedIsOneLineEnd", true, "ab\r\n", "ab\r\n\r", "ab\r"},
    {"LoneLineFeed", true, "\n", "\r\n\r", "\n"},
    {"Escape", true, "\x1b", "\r\n\r", "\x1b"},
    {"BackspacesEraseTheNewest", true, "ab\b\bc", "ab\b \b\b \bc", "c"},
    {"BackspaceOnAnEmptyRing", true, "\b", "", ""},
    {"BackspaceErasesALineEnd", true, "a\r\b", "a\r\n\r\b \b", "a"},
    // A line feed pairs only with a carriage return right before it; any other character between
    // them, a backspace too, makes it a line end of its own.
    {"LineFeedAfterALaterCharacterEndsALine", true, "\rx\n", "\r\n\rx\r\n\r", "\rx\n"},
    {"LinesWithMixedEnds", true, "a\r\nb\rc\nd", "a\r\n\rb\r\n\rc\r\n\rd", "a\rb\rc\nd"},
    {"LineFeedAfterAnErasedCarriageReturn", true, "\r\b\n", "\r\n\r\b \b\r\n\r", "\n"},
    {"TwoCarriageReturnsThenALineFeed", true, "\r\r\n", "\r\n\r\r\n\r", "\r\r"},
    {"OnlyTheFirstLineFeedIsSwallowed", true, "\r\n\n", "\r\n\r\r\n\r", "\r\n"},
    {"SwallowedLineFeedStartsNoPair", true, "\r\n\r\n", "\r\n\r\r\n\r", "\r\r"},
    {"ControlCharactersAndDeleteAsReceived", true, "\x01\x7f", "\x01\x7f", "\x01\x7f"},
    {"EchoOffStoresEverything", false, "a\b\r\n\x1b", "", "a\b\r\n\x1b"},
    {"FullRingDropsALetter", true, xs(127) + "y", xs(127), xs(127)},
    {"FullRingDropsALineEndButEchoesIt", true, xs(127) + "\r", xs(127) + "\r\n", xs(127)},
    {"FullRingStillErases", true, xs(127) + "\b", xs(127) + "\b \b", xs(126)},
};

struct Echo : Console, ::testing::WithParamInterface<Typed> {};

TEST_P(Echo, TypedInputEchoesAndFillsTheRing) {
  const Typed &t = GetParam();
  UARTEchoSet(t.echo);
  type(t.typed);
  EXPECT_EQ(show(wire()), show(t.echoed));
  EXPECT_EQ(show(ring()), show(t.ring));
  for (const auto &b : board.console.received()) {
    EXPECT_FALSE(b.framing_error);
  }
}

INSTANTIATE_TEST_SUITE_P(Console, Echo, ::testing::ValuesIn(kTyped),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Console, CharactersTakenWithEchoOffCountForTheLineFeedPair) {
  // A line feed stored with echo off follows the carriage return, so the next one has a carriage
  // return before it no more: it ends a line.
  type("\r");
  UARTEchoSet(0);
  type("\n");
  UARTEchoSet(1);
  type("\n");
  EXPECT_EQ(show(wire()), show("\r\n\r\r\n\r"));
  EXPECT_EQ(show(ring()), show("\r\n\n"));

  // A carriage return stored with echo off still pairs with the line feed right after it.
  UARTEchoSet(0);
  type("\r");
  UARTEchoSet(1);
  type("\n");
  EXPECT_EQ(show(wire()), "");
  EXPECT_EQ(show(ring()), show("\r"));
}

TEST_F(Console, LinesComeOutWithoutTheirEnd) {
  char buf[16];
  // A lone line feed and an escape end a line too.
  type("ab\ncd\x1b");
  EXPECT_EQ(UARTgets(buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(UARTgets(buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "cd");

  type("hello\r");
  EXPECT_EQ(UARTgets(buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");

  // Too long for the buffer: the excess is dropped and the next line starts after the end.
  type("hello\rhi\r");
  EXPECT_EQ(UARTgets(buf, 4), 3);
  EXPECT_STREQ(buf, "hel");
  EXPECT_EQ(UARTgets(buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "hi");

  // Room for the terminator only: the line is consumed, the text is empty.
  type("abc\r");
  buf[0] = '#';
  EXPECT_EQ(UARTgets(buf, 1), 0);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(UARTRxBytesAvail(), 0);
}

TEST_F(Console, ABufferOfNoCharactersGetsNothingWritten) {
  char guard[4] = {'#', '#', '#', '#'};
  type("abc\rd\r");
  EXPECT_EQ(UARTgets(guard + 1, 0), 0);
  EXPECT_EQ(std::string(guard, 4), "####");
  char buf[4];
  EXPECT_EQ(UARTgets(buf, sizeof buf), 1) << "the first line was consumed";
  EXPECT_STREQ(buf, "d");
}

TEST_F(Console, WithEchoOffCarriageReturnAndLineFeedAreTwoLines) {
  char buf[8];
  UARTEchoSet(0);
  type("ab\r\n\b");
  EXPECT_EQ(UARTgets(buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(UARTgets(buf, sizeof buf), 0) << "the line feed ends an empty line";
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(UARTgetc(), '\b') << "a backspace is stored with echo off";
  EXPECT_EQ(wire(), "");
}

TEST_F(Console, CharactersComeOutAsStored) {
  UARTEchoSet(0);
  type("\r\n\x1bq");
  EXPECT_EQ(UARTRxBytesAvail(), 4);
  EXPECT_EQ(UARTgetc(), '\r');
  EXPECT_EQ(UARTgetc(), '\n');
  EXPECT_EQ(UARTgetc(), 0x1b);
  EXPECT_EQ(UARTgetc(), 'q');
  EXPECT_EQ(UARTRxBytesAvail(), 0);
}

TEST_F(Console, PeekFindsAWaitingCharacterWithoutTakingIt) {
  EXPECT_EQ(UARTPeek('\r'), -1) << "empty ring";
  type("ab\ncd\x1b");
  EXPECT_EQ(UARTPeek('\r'), -1) << "lines ended by line feed or escape hold no carriage return";
  EXPECT_EQ(UARTPeek('\n'), 2);
  ring();
  type("ab\r");
  EXPECT_EQ(UARTPeek('\r'), 2);
  EXPECT_EQ(UARTPeek('a'), 0);
  EXPECT_EQ(UARTPeek('z'), -1);
  EXPECT_EQ(UARTRxBytesAvail(), 3) << "nothing taken";

  // Across the end of the ring's storage: the indices stand at 9 + 115 = 124 before the line.
  ring();
  type(xs(115));
  ring();
  type("abcdefghij\r");
  EXPECT_EQ(UARTRxBytesAvail(), 11);
  EXPECT_EQ(UARTPeek('\r'), 10);
  EXPECT_EQ(UARTPeek('e'), 4);
  char buf[16];
  EXPECT_EQ(UARTgets(buf, sizeof buf), 10);
  EXPECT_STREQ(buf, "abcdefghij");
}

TEST_F(Console, ABackspaceTypedWhileAReaderWaitsFindsTheRingEmpty) {
  // The reader takes each character as soon as the handler stores it, so the backspace has
  // nothing to erase: it is neither echoed nor stored, and 'b' stays in the line.
  board.console.type("ab\bc\r", board.sched.now() + vboard::kMs);
  char buf[16];
  EXPECT_EQ(UARTgets(buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(show(wire()), show("abc\r\n\r"));
}

TEST_F(Console, LineEditingActsOnCharactersStillInTheRing) {
  // Waiting for the end of line before reading leaves the editing to the handler.
  board.console.type("ab\bc\r", board.sched.now() + vboard::kMs);
  ASSERT_TRUE(board.core.run_until([] { return UARTPeek('\r') >= 0; }, 10 * vboard::kMs));
  char buf[16];
  EXPECT_EQ(UARTgets(buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "ac");
  EXPECT_EQ(show(wire()), show("ab\b \bc\r\n\r"));
}

} // namespace
} // namespace console_test
