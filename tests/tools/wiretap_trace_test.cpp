// kora-wiretap reading the driver's wire trace: the line forms it comes in,
// what the trace line's nine bytes hide and show, messages gathered from
// several lines, and input that is no trace at all.
#include <gtest/gtest.h>

#include <random>

#include "tests/tools/wiretap_support.h"
#include "tools/kora-wiretap/trace_line.h"

namespace wiretap_test {
namespace {

using Kind = wiretap::TraceLine::Kind;

struct LineCase {
    std::string line;
    Kind kind;
    std::string time;
    int port;
    std::string hex;
};

// As the driver writes it bare, under the journal, on a terminal, and as
// journalctl shows it; its other lines, and plain hex.
TEST(WiretapTrace, LineForms) {
    const std::vector<LineCase> table = {
        {"<VX>-[Port 1 - 0] Tx ff 02 00 02 0b 71 00 00 00", Kind::kTransmit, "", 1,
         "ff 02 00 02 0b 71 00 00 00"},
        {"<7><VX>-[Port 2 - 1] Tx 2e 49 41 33 2c 2d 0d 00 00", Kind::kTransmit, "", 2,
         "2e 49 41 33 2c 2d 0d 00 00"},
        {"2026-12-13 17:00:01.250 <VX>-[Port 3 - -1] Tx 01 02 03 04 05 06 07 08 09",
         Kind::kTransmit, "2026-12-13 17:00:01.250", 3, "01 02 03 04 05 06 07 08 09"},
        {"Dec 13 17:00:02 studio vxr@5[812]: <VX>-[Port 1 - 0] Tx 02 30 37 05 00 00 00 00 00",
         Kind::kTransmit, "Dec 13 17:00:02", 1, "02 30 37 05 00 00 00 00 00"},
        {"2026-12-13T17:00:03.5+0000 studio vxr@5[812]: <VX>-[Port 1] Rx 02 06 31 01 01 72",
         Kind::kReceive, "2026-12-13T17:00:03.5", 1, "02 06 31 01 01 72"},
        {"<7><VX>-Bytes 00-0A : 02 07 42 FF FF 00 04 00 01 B4 ", Kind::kDumpBytes, "", 0,
         "02 07 42 ff ff 00 04 00 01 b4"},
        {"<VX>-" + std::string(58, '-'), Kind::kDumpRule, "", 0, ""},
        {"<VX>-(3) - 31 '1'\r", Kind::kReceivedByte, "", 0, "31"},
        {"ff 02 00 02 0b 71", Kind::kHex, "", 0, "ff 02 00 02 0b 71"},
        {"> ff0200020b71", Kind::kHex, "", 0, "ff 02 00 02 0b 71"},
        {"Rx 0x02 0x06", Kind::kHex, "", 0, "02 06"},
        {"<7><VX>-005 VXR 1 - Comms ok on port 1 ", Kind::kOther, "", 0, ""},
        {"<3>Can't open serial port 1", Kind::kOther, "", 0, ""},
        {"[Port 1 - 0] Tx Error '0x0008' on Port 1", Kind::kOther, "", 0, ""},
        {"[Port x] Tx 01", Kind::kOther, "", 0, ""},
        {"decade", Kind::kOther, "", 0, ""},
        {"", Kind::kOther, "", 0, ""},
    };
    for (const LineCase& c : table) {
        SCOPED_TRACE(c.line);
        const wiretap::TraceLine line = wiretap::readTraceLine(c.line);
        EXPECT_EQ(line.kind, c.kind);
        EXPECT_EQ(line.time, c.time);
        EXPECT_EQ(line.port, c.port);
        EXPECT_EQ(wiretap::hexText(line.bytes), c.hex);
    }
}

// A message shorter than nine bytes is padded with zeros on the trace line:
// the zeros are no bytes of the wire. A longer one is cut, and said to be.
TEST(WiretapTrace, NineBytesOfEachTransmission) {
    const std::vector<Message> probel =
        decodeLines("PROBEL", {}, {"<VX>-[Port 1 - 0] Tx ff 01 00 00 7f 00 00 00 00"});
    ASSERT_EQ(probel.size(), 1u);
    EXPECT_EQ(summary(probel[0]), "poll dest 1 checksum ok");
    EXPECT_EQ(wiretap::hexText(probel[0].bytes), "ff 01 00 00 7f");
    EXPECT_EQ(probel[0].port, 1);

    // A poll of the slot's first destination is a single zero byte.
    EXPECT_EQ(summaries(decodeLines("SIMPLE", {}, {"[Port 1 - 0] Tx 00 00 00 00 00 00 00 00 00"})),
              std::vector<std::string>{"poll dest 1"});
    EXPECT_EQ(summaries(decodeLines("NETWORK", {}, {"[Port 1 - 0] Tx c0 00 00 00 00 00 00 00 00"})),
              std::vector<std::string>{"query level 0"});
    // Two messages in one transmission.
    EXPECT_EQ(summaries(decodeLines("LEITCH", {}, {"[Port 1 - 0] Tx 40 20 3f 0d 54 20 46 0d 00"})),
              (std::vector<std::string>{"poll prefix", "poll prefix"}));

    const std::vector<Message> cut =
        decodeLines("TVHRCP", {}, {"[Port 1 - 0] Tx 2e 53 41 31 30 30 2c 31 32"});
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(summary(cut[0]),
              "route level A dest 100 source 12 (cut: the trace shows a transmission's first "
              "nine bytes)");
}

// A route is dumped in full before its transmission line: the dump's bytes
// stand for the line's nine.
TEST(WiretapTrace, DumpedMessageIsReadWhole) {
    const std::string rule = "<VX>-" + std::string(58, '-');
    const std::vector<Message> messages =
        decodeLines("BTSESSWITCH", {},
                    {rule, "<VX>-Bytes 00-0A : 02 07 42 FF FF 00 04 00 01 B4 ", rule,
                     "<VX>-[Port 1 - 0] Tx 02 07 42 ff ff 00 04 00 01",
                     "<VX>-[Port 1 - 0] Tx 02 03 3f 07 47 70 00 00 00"});
    EXPECT_EQ(summaries(messages), (std::vector<std::string>{"route dest 2 source 5 checksum ok",
                                                             "connect request checksum ok"}));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(wiretap::hexText(messages[0].bytes), "02 07 42 ff ff 00 04 00 01 b4");
}

// Received bytes logged one a line make one frame; the frame's own Rx line,
// which repeats its first six bytes, is not read again.
TEST(WiretapTrace, ReceivedBytesAreJoined) {
    std::vector<std::string> lines = {"<VX>-[Port 2 - 0] Tx 02 05 31 01 01 62 03 63 00"};
    const char* bytes[] = {"02", "06", "31", "01", "01", "72", "05", "03", "4d"};
    for (int i = 0; i < 9; ++i) {
        lines.push_back("<VX>-(" + std::to_string(i) + ") - " + bytes[i] + " '.'");
        if (i > 0) lines.push_back("<VX>->>> " + std::to_string(i) + " 8");
    }
    lines.push_back("<VX>-CheckSum is 4d, 77");
    lines.push_back("<VX>-[Port 2] Rx 02 06 31 01 01 72");
    const std::vector<Message> messages = decodeLines("SONY", {}, lines);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(summary(messages[1]), "tally dest 3 source 5 address 1 checksum ok");
    EXPECT_EQ(messages[1].direction, wiretap::Direction::kFromRouter);
    EXPECT_EQ(messages[1].port, 2);
}

// Each port slot is read on its own; --port keeps one.
TEST(WiretapTrace, PortsApart) {
    const std::vector<std::string> lines = {
        "<VX>-[Port 1 - 0] Tx 2e 53 41 33 2c",  // a slot's message cut short
        "<VX>-[Port 2 - 1] Tx 2e 49 41 35 2c 2d 0d 00 00",
        "<VX>-[Port 1 - 0] Tx 2e 49 41 34 2c 2d 0d 00 00",
    };
    const std::vector<Message> all = decodeLines("TVHRCP", {}, lines);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(summary(all[0]), "route level A dest 3 (incomplete; malformed)");
    EXPECT_EQ(all[1].port, 2);
    EXPECT_EQ(summary(all[2]), "poll level A dest 4");
    const std::vector<Message> second = decodeLines("TVHRCP", {}, lines, 2);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(summary(second[0]), "poll level A dest 5");
}

// Plain hex gathers a message over lines; one the input ends inside of is
// shown as incomplete.
TEST(WiretapTrace, TruncatedInput) {
    EXPECT_EQ(summaries(decodeLines("SONY", {}, {"< 02 06 31 01", "< 01 72 05"})),
              std::vector<std::string>{"tally address 1 (incomplete)"});
}

TEST(WiretapTrace, JsonObject) {
    const std::vector<Message> messages = decodeLines(
        "PROBEL", {}, {"2026-12-13 17:00:01.250 <VX>-[Port 1 - 0] Tx ff 02 00 02 0b 70"});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(wiretap::jsonLine(messages[0]),
              R"({"time":"2026-12-13 17:00:01.250","port":1,"direction":"to router",)"
              R"("protocol":"PROBEL","kind":"route","dest":3,"source":12,"checksum":"bad",)"
              R"("checksum_expected":"71","bytes":"ff 02 00 02 0b 70"})");
}

// A level letter that is no character is shown escaped, in a line and in
// JSON alike.
TEST(WiretapTrace, OddCharactersAreEscaped) {
    const std::vector<Message> messages = decodeLines("VISTEK", {}, {"< 2e 41 ff 35 2c 31 32 0d"});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(summary(messages[0]),
              "tally level \\xff dest 5 source 12 (not the video level: the driver ignores it)");
    EXPECT_NE(wiretap::jsonLine(messages[0]).find(R"("level":"\\xff")"), std::string::npos);
}

// Random bytes and lines, cut anywhere, in every protocol: every message
// is shown with its bytes, nothing stalls and nothing crashes.
TEST(WiretapTrace, GarbageInEveryProtocol) {
    std::mt19937 rng(7);
    for (const wiretap::ProtocolInfo& info : wiretap::protocols()) {
        SCOPED_TRACE(std::string(info.word));
        std::vector<std::string> lines;
        std::size_t bytesIn = 0;
        for (int i = 0; i < 200; ++i) {
            std::string hex = i % 2 ? ">" : "<";
            const int count = static_cast<int>(rng() % 12) + 1;
            for (int b = 0; b < count; ++b)
                hex += " " + wiretap::hexText({static_cast<uint8_t>(rng())});
            lines.push_back(hex);
            lines.push_back(std::string(rng() % 40, static_cast<char>(rng())));
        }
        for (const std::string& line : lines) bytesIn += wiretap::readTraceLine(line).bytes.size();
        std::size_t bytesOut = 0;
        for (const Message& m : decodeLines(std::string(info.word), {}, lines)) {
            EXPECT_FALSE(m.bytes.empty());
            EXPECT_FALSE(m.kind.empty());
            bytesOut += m.bytes.size();
        }
        // Only lone line feeds after a line's end go unshown.
        EXPECT_LE(bytesOut, bytesIn);
        if (info.word != "LEITCH") {
            EXPECT_EQ(bytesOut, bytesIn);
        }
    }
}

}  // namespace
}  // namespace wiretap_test
