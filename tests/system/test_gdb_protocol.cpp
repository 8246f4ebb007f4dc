// The debug port at the level of GDB's remote protocol, with a bare client: what batch GDB cannot
// send (the interrupt byte, bad packets, a client that goes away mid-packet, a second client).
// Whatever a client does, the run goes on and ends as it should.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "machine/emulated/elf_image.h"
#include "support/rsp_client.h"
#include "support/vboard_process.h"
#include "support/vboard_run.h"

namespace {

using namespace std::chrono_literals;
using rsp_client::Client;

struct DebugPort : vboard_run::Fixture {
  std::unique_ptr<vboard_process::Process> vb;
  std::string where;

  // A paced run (no end time) with the debug port; the processor runs until a debugger attaches.
  void Start(std::vector<std::string> extra = {}) {
    vb = std::make_unique<vboard_process::Process>(dir);
    std::vector<std::string> args{"--headless", "--gdb", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    where = vb->start(args, "gdb server on ");
    ASSERT_FALSE(where.empty()) << vb->err();
  }
  // Virtual time as `monitor time` says it, in seconds.
  static double VirtualTime(Client &c) {
    auto out = c.request("qRcmd," + rsp_client::hex("time"));
    if (!out || !out->starts_with("O")) {
      return -1;
    }
    std::string text = rsp_client::unhex(out->substr(1));
    EXPECT_EQ(c.packet(), "OK");
    auto at = text.find("virtual time ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + 13));
  }
};

TEST_F(DebugPort, TheInterruptByteHaltsTheRunAndTimeStandsStillWhileHalted) {
  Start();
  Client c(where);
  ASSERT_TRUE(c.connected());
  auto supported = c.request("qSupported:swbreak+;hwbreak+");
  ASSERT_TRUE(supported);
  EXPECT_NE(supported->find("PacketSize=4000"), std::string::npos);
  EXPECT_NE(supported->find("qXfer:features:read+"), std::string::npos);
  EXPECT_EQ(c.request("?").value_or("").substr(0, 3), "T05") << "attaching halts the processor";

  double t1 = VirtualTime(c);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(VirtualTime(c), t1) << "halted: no time passes";

  EXPECT_EQ(c.request("QStartNoAckMode"), "OK");
  c.set_no_ack();
  c.send_raw(Client::frame("c"));
  std::this_thread::sleep_for(300ms);
  c.send_raw("\x03");
  auto stop = c.packet();
  ASSERT_TRUE(stop);
  EXPECT_TRUE(stop->starts_with("T02")) << *stop;
  EXPECT_NE(stop->find("thread:1;"), std::string::npos) << *stop;
  double t2 = VirtualTime(c);
  EXPECT_GT(t2, t1 + 0.1) << "the run kept pace with the wall clock while it ran";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(VirtualTime(c), t2);

  EXPECT_EQ(c.request("D"), "OK");
  EXPECT_EQ(vb->stop(), 128 + SIGTERM);
}

TEST_F(DebugPort, BadInputGetsTheProtocolsAnswerAndTheRunGoesOn) {
  Start({"--gdb-wait"});
  Client c(where);
  ASSERT_TRUE(c.connected());
  struct Case {
    const char *what;
    std::string sent;
    std::string answer; // the acknowledgement and the reply, as they come on the wire
  };
  const std::string huge(20000, 'm');
  const std::vector<Case> cases{
      {"a bad checksum is refused", "$g#00", "-"},
      {"a checksum that is no number", "$g#zz", "-"},
      {"an unknown packet gets the empty reply", Client::frame("qNoSuchThing"), "+$#00"},
      {"a malformed read", Client::frame("mzz"), "+" + Client::frame("E01")},
      {"a read where no memory is", Client::frame("m30000000,4"), "+" + Client::frame("E02")},
      {"a write into flash outside programming", Client::frame("M0,4:00000000"), "+" + Client::frame("E02")},
      {"a register beyond the description", Client::frame("p99"), "+" + Client::frame("E01")},
      {"a kind of point there is none of", Client::frame("Z7,1000,2"), "+$#00"},
      {"a watchpoint on flash", Client::frame("Z2,1000,4"), "+" + Client::frame("E03")},
      {"a packet longer than PacketSize", Client::frame(huge), "+" + Client::frame("E01")},
      {"noise between packets is ignored", "xyz" + Client::frame("qC"), "+" + Client::frame("QC1")},
      {"the interrupt byte while halted changes nothing", std::string("\x03") + Client::frame("qC"),
       "+" + Client::frame("QC1")},
      // Addresses and lengths are checked before any memory is touched.
      {"a read of no bytes", Client::frame("m0,0"), "+" + Client::frame("E01")},
      {"a read that wraps around the address space", Client::frame("mffffffff,2"),
       "+" + Client::frame("E01")},
      {"a read at an address wider than 32 bits", Client::frame("m100000000,4"), "+" + Client::frame("E01")},
      {"a read longer than 32 bits", Client::frame("m20000000,100000000"), "+" + Client::frame("E01")},
      {"an erase of no bytes", Client::frame("vFlashErase:0,0"), "+" + Client::frame("E01")},
      {"an erase of 2^32 bytes", Client::frame("vFlashErase:0,100000000"), "+" + Client::frame("E01")},
      {"an erase whose length is wider than 32 bits", Client::frame("vFlashErase:400,100000400"),
       "+" + Client::frame("E01")},
      {"an erase beyond flash", Client::frame("vFlashErase:3fc00,800"), "+" + Client::frame("E02")},
      {"a flash write of no bytes", Client::frame("vFlashWrite:0:"), "+" + Client::frame("E01")},
      {"a flash write above 32 bits", Client::frame("vFlashWrite:100000000:ab"), "+" + Client::frame("E01")},
      {"a binary write ending in a lone escape", Client::frame("X20000000,1:}"), "+" + Client::frame("E01")},
      {"a binary write of fewer bytes than it says", Client::frame("X20000000,2:a"),
       "+" + Client::frame("E01")},
      {"a write that wraps around", Client::frame("Mffffffff,2:0000"), "+" + Client::frame("E01")},
      {"the empty binary write GDB probes with", Client::frame("X20000000,0:"), "+" + Client::frame("OK")},
      {"a continue at an address wider than 32 bits", Client::frame("c100000000"),
       "+" + Client::frame("E01")},
      {"a watchpoint of no bytes", Client::frame("Z2,20000000,0"), "+" + Client::frame("E03")},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    c.send_raw(k.sent);
    while (c.pending().size() < k.answer.size() && c.read_some(2000ms)) {
    }
    EXPECT_EQ(c.pending().substr(0, k.answer.size()), k.answer);
    EXPECT_EQ(c.pending().size(), k.answer.size());
    while (c.ack(10ms)) {
    } // drop what is left
  }
  // A good packet still works: the registers are those at the reset vector.
  auto regs = c.request("g");
  ASSERT_TRUE(regs);
  EXPECT_EQ(regs->size(), (17 * 4 + 16 * 8 + 4 + 6 * 4) * 2u);
  // A packet that fails changes nothing: all registers but one byte, and one byte too many.
  EXPECT_EQ(c.request("G" + std::string(regs->size() - 2, '1')), "E01");
  EXPECT_EQ(c.request("G" + std::string(regs->size() + 2, '1')), "E01");
  EXPECT_EQ(c.request("g"), regs);
  EXPECT_EQ(c.request("m20000000,4"), "a5a5a5a5") << "SRAM as painted at power-on";
  EXPECT_EQ(c.request("X20000000,4:}]}}}\x03}\x04"), "OK"); // '}' escapes: 7d, 5d, 23, 24
  EXPECT_EQ(c.request("m20000000,4"), "7d5d2324");
  EXPECT_EQ(c.request("D"), "OK");
  // The greeting comes once the run goes on; a loaded machine may take a while to get there.
  for (int i = 0; i < 100 && vb->out().find("Welcome") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(vb->out().find("Welcome"), std::string::npos) << "the firmware runs after the detach";
  EXPECT_EQ(vb->stop(), 128 + SIGTERM);
}

TEST_F(DebugPort, ClientsThatFloodOrSendAnHttpRequestAreLetGoAndTheRunGoesOn) {
  Start();
  struct Case {
    const char *what;
    std::string first, then; // sent once, then again and again until the server lets go
    const char *message;
  };
  const std::vector<Case> cases{
      {"a stream of acknowledgements", "", std::string(4096, '+'), "without a good packet"},
      {"a packet that never ends", "$m0,", std::string(4096, '0'), "without a good packet"},
      {"noise", "", std::string(4096, 'x'), "without a good packet"},
      {"a browser's cross-site POST", "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + Client::frame("c"),
       "", "an HTTP request"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Client c(where);
    ASSERT_TRUE(c.connected());
    c.send_raw(k.first);
    auto end = std::chrono::steady_clock::now() + 5s;
    while (!k.then.empty() && !c.closed_by_server(1ms) && std::chrono::steady_clock::now() < end) {
      c.send_raw(k.then);
    }
    EXPECT_TRUE(c.closed_by_server(2000ms));
    EXPECT_NE(vb->err().find(k.message), std::string::npos) << vb->err();
  }
  // None of them halted the processor for good: the run kept pace and a debugger is served.
  Client c(where);
  ASSERT_EQ(c.request("?").value_or("").substr(0, 3), "T05");
  EXPECT_GT(VirtualTime(c), 0.1);
  EXPECT_EQ(c.request("D"), "OK");
  EXPECT_EQ(vb->stop(), 128 + SIGTERM);
}

TEST_F(DebugPort, BreakpointsAndWatchpointsAreBoundedInNumber) {
  Start({"--gdb-wait"});
  Client c(where);
  ASSERT_TRUE(c.connected());
  c.request("QStartNoAckMode");
  c.set_no_ack();
  char z[48];
  for (unsigned i = 0; i < 256; ++i) {
    std::snprintf(z, sizeof z, "Z0,%x,2", 0x1000 + 2 * i);
    ASSERT_EQ(c.request(z), "OK") << i;
  }
  EXPECT_EQ(c.request("Z0,1000,2"), "OK") << "one at the same place again is no new one";
  EXPECT_EQ(c.request("Z1,3000,2"), "E03") << "the 257th";
  EXPECT_EQ(c.request("z0,1000,2"), "OK");
  EXPECT_EQ(c.request("z0,1000,2"), "OK");
  EXPECT_EQ(c.request("Z1,3000,2"), "OK") << "room again after a removal";
  for (unsigned i = 0; i < 32; ++i) {
    std::snprintf(z, sizeof z, "Z%d,%x,4", 2 + int(i % 3), 0x20000000 + 4 * i);
    ASSERT_EQ(c.request(z), "OK") << i;
  }
  EXPECT_EQ(c.request("Z2,20001000,4"), "E03") << "the 33rd";
  c.send_raw(Client::frame("k"));
  EXPECT_EQ(vb->wait(), 0);
}

TEST_F(DebugPort, OneClientAtATimeAndOneThatVanishesMidPacketLetsTheRunGoOn) {
  Start();
  {
    Client silent(where); // connects and says nothing: that halts nothing
    ASSERT_TRUE(silent.connected());
    std::this_thread::sleep_for(400ms);
  }
  Client first(where);
  ASSERT_TRUE(first.connected());
  ASSERT_EQ(first.request("?").value_or("").substr(0, 3), "T05");
  EXPECT_GT(VirtualTime(first), 0.3) << "the run kept pace while the silent client was there";
  Client second(where);
  ASSERT_TRUE(second.connected());
  EXPECT_TRUE(second.closed_by_server(2000ms)) << "a second client is refused";
  EXPECT_NE(vb->err().find("another one was refused"), std::string::npos);

  // A breakpoint on the strip update (hit every frame), then the client goes in the middle of a
  // packet: that is a detach, so the breakpoint goes and the processor runs on.
  auto image = vboard::ElfImage::load(LEDLIGHT_BIN_DIR "/firmware.elf");
  char z1[32];
  std::snprintf(z1, sizeof z1, "Z1,%x,2", image.address_of("WS2812update") & ~1u);
  ASSERT_EQ(first.request(z1).value_or("E"), "OK");
  double before = VirtualTime(first);
  first.send_raw("$m20000000,");
  first.hang_up();
  std::this_thread::sleep_for(400ms);

  Client third(where);
  ASSERT_TRUE(third.connected());
  EXPECT_EQ(third.request("?").value_or("").substr(0, 3), "T05");
  EXPECT_GT(VirtualTime(third), before + 0.2) << "the run went on without a debugger";
  third.send_raw(Client::frame("c"));
  ASSERT_EQ(third.ack(), '+');
  std::this_thread::sleep_for(300ms);
  third.send_raw("\x03");
  auto stop = third.packet();
  ASSERT_TRUE(stop);
  EXPECT_TRUE(stop->starts_with("T02")) << "no breakpoint is left: " << *stop;
  third.hang_up();
  EXPECT_EQ(vb->stop(), 128 + SIGTERM);
}

} // namespace
