// kora-wiretap's reading of each protocol: per protocol a table of the
// worked examples of its wire format (bytes one way or the other) and the
// line each decodes to. Every byte of the input is in some message.
#include <gtest/gtest.h>

#include "tests/tools/wiretap_support.h"

namespace wiretap_test {
namespace {

// One worked example: the lines may go both ways, and expected lists the summaries of all
// resulting messages in order, whichever way each one went.
struct Case {
    std::vector<std::string> lines;  // "> ..." to the router, "< ..." from it
    std::vector<std::string> expected;
};

// The bytes of the lines that went one way, as hex text.
std::string inputHex(const std::vector<std::string>& lines, char marker) {
    // substr(2) drops the marker and the space after it; lines are joined with one space, the same
    // separator messagesHex uses.
    std::string hex;
    for (const std::string& line : lines) {
        if (line[0] == marker) hex += (hex.empty() ? "" : " ") + line.substr(2);
    }
    return hex;
}

// Joins the bytes of each message going the given way. Equal to inputHex only when the messages
// cover every input byte once, in order, with no gaps, so junk and cut frames must come out as
// messages of their own.
std::string messagesHex(const std::vector<Message>& messages, wiretap::Direction direction) {
    std::string hex;
    for (const Message& m : messages) {
        if (m.direction == direction) hex += (hex.empty() ? "" : " ") + wiretap::hexText(m.bytes);
    }
    return hex;
}

// For each case: the summaries must match, every message must carry the canonical protocol word,
// and both directions must be fully covered by messages.
void checkTable(const std::string& word, const wiretap::Settings& settings,
                const std::vector<Case>& table) {
    for (const Case& c : table) {
        // Labels a failure with the protocol and the case's first line.
        SCOPED_TRACE(word + ": " + c.lines.front());
        const std::vector<Message> messages = decodeLines(word, settings, c.lines);
        EXPECT_EQ(summaries(messages), c.expected);
        // The word passed here is the canonical spelling, the one findProtocol gives back.
        for (const Message& m : messages) EXPECT_EQ(m.protocol, word);
        EXPECT_EQ(messagesHex(messages, wiretap::Direction::kToRouter), inputHex(c.lines, '>'));
        EXPECT_EQ(messagesHex(messages, wiretap::Direction::kFromRouter), inputHex(c.lines, '<'));
    }
}

// Settings with only the first destination changed; everything else keeps its default.
wiretap::Settings minDest(int first) {
    wiretap::Settings settings;
    settings.minDest = first;
    return settings;
}

// A level beyond the configured two is still decoded but flagged. A tally for dest 99 is accepted
// as is, and junk before the '.' becomes its own "not a frame" message. A frame split over two
// lines is joined into one message.
TEST(WiretapProtocols, Tvhrcp) {
    wiretap::Settings twoLevels;
    twoLevels.levels = 2;
    checkTable("TVHRCP", twoLevels,
               {
                   {{toRouter(".SA3,12\r.SB3,12\r")},
                    {"route level A dest 3 source 12", "route level B dest 3 source 12"}},
                   {{toRouter(".IA3,-\r")}, {"poll level A dest 3"}},
                   {{toRouter(".SC3,12\r")},
                    {"route level C dest 3 source 12 (level beyond TVHRCP_Levels)"}},
                   {{fromRouter(".AA3,12\r")}, {"tally level A dest 3 source 12"}},
                   {{fromRouter(".UB7,1\r")}, {"update level B dest 7 source 1"}},
                   {{fromRouter(".AA3,12 B3,12\r")},
                    {"tally [level A dest 3 source 12, level B dest 3 source 12]"}},
                   {{fromRouter(".AA3,12B3,12\r")},
                    {"tally level A dest 3 source 12 (entry 2 follows without a separator: the "
                     "driver skips it)"}},
                   {{fromRouter(".AA99,1\r")}, {"tally level A dest 99 source 1"}},
                   {{fromRouter("xx.A\r")}, {"not a frame", "tally (malformed entry 1)"}},
                   {{fromRouter(".AA3,"), fromRouter("12\r")}, {"tally level A dest 3 source 12"}},
               });
}

// A bad checksum is reported together with the value it should have. A frame cut short by the next
// ff becomes its own incomplete message, so its bytes still count toward coverage.
TEST(WiretapProtocols, Probel) {
    checkTable(
        "PROBEL", {},
        {
            {{toRouterHex("ff 02 00 00 00 7e")}, {"route dest 1 source 1 checksum ok"}},
            {{toRouterHex("ff 01 00 00 7f")}, {"poll dest 1 checksum ok"}},
            {{toRouterHex("ff 02 11 01 47 25")}, {"route dest 130 source 200 checksum ok"}},
            {{fromRouterHex("ff 03 00 00 00 7d")}, {"tally dest 1 source 1 checksum ok"}},
            {{fromRouterHex("ff 03 11 01 47 24")}, {"tally dest 130 source 200 checksum ok"}},
            {{fromRouterHex("ff 04 00 02 0b 6f")}, {"connected dest 3 source 12 checksum ok"}},
            {{fromRouterHex("ff 03 00 00 00 7c")},
             {"tally dest 1 source 1 checksum BAD (should be 7d)"}},
            {{fromRouterHex("12 ff 03 00 ff 03 00 00 00 7d")},
             {"not a frame", "tally (incomplete)", "tally dest 1 source 1 checksum ok"}},
            {{fromRouterHex("ff 7e 01 ff 03 00 00 00 7d")},
             {"unknown", "tally dest 1 source 1 checksum ok"}},
        });
    // The same tally that reads as dest 1 by default reads as dest 17 with MinDest 17.
    checkTable("PROBEL", minDest(17),
               {{{fromRouterHex("ff 03 00 00 00 7d")}, {"tally dest 17 source 1 checksum ok"}}});
}

// A poll for address 0 is decoded but flagged, since the settings ask for address 7.
TEST(WiretapProtocols, Adrienne) {
    wiretap::Settings address7;
    address7.address = 7;
    checkTable(
        "ADRIENNE", address7,
        {
            {{toRouterHex("02 30 37 32 32")}, {"route address 7 dest 1 source 3"}},
            {{toRouterHex("02 30 37 05")}, {"poll address 7"}},
            {{toRouterHex("02 30 30 05")}, {"poll address 0 (not the profile's AdrienneAddress)"}},
            {{fromRouterHex("32 00 31")}, {"tally dest 1 source 3"}},
            {{fromRouterHex("41 41 41 41 32 00 31")}, {"not a frame", "tally dest 1 source 3"}},
        });
}

// A space in place of a digit is still read as a number, while a tally without its source is
// reported as malformed but keeps its dest.
TEST(WiretapProtocols, BtsAscii) {
    checkTable("BTSASCII", {},
               {
                   {{toRouter("ZS002015\r")}, {"route dest 3 source 16"}},
                   {{toRouter("ZW999\rZR000\r")}, {"poll prefix", "poll dest 1"}},
                   {{fromRouter("ZR002015\r")}, {"tally dest 3 source 16"}},
                   {{fromRouter("ZR002 15\r")}, {"tally dest 3 source 16"}},
                   {{fromRouter("ZY\r")}, {"acknowledge"}},
                   {{fromRouter("ZR0x2015\r")}, {"tally (malformed)"}},
                   {{fromRouter("ZR002\r")}, {"tally dest 3 (malformed)"}},
               });
    // Wire 000 is dest 41 with MinDest 41, and source 000 is source 1.
    checkTable("BTSASCII", minDest(41), {{{fromRouter("ZR000000\r")}, {"tally dest 41 source 1"}}});
}

// The two bytes 05 33 become two messages: a refusal, then a leftover that is not a frame.
TEST(WiretapProtocols, BtsEsSwitch) {
    checkTable(
        "BTSESSWITCH", {},
        {
            {{toRouterHex("02 0c 60 41 ff 60 42 ff 60 44 ff ff 22 47 a8")},
             {"initialise checksum ok"}},
            {{toRouterHex("02 03 3f 07 47 70")}, {"connect request checksum ok"}},
            {{toRouterHex("02 07 42 ff ff 00 04 00 01 b4")}, {"route dest 2 source 5 checksum ok"}},
            {{toRouterHex("04")}, {"acknowledge"}},
            {{fromRouterHex("02 04 00 00 47 00 b5")}, {"tally checksum ok"}},
            {{fromRouterHex("02 0b 00 00 47 00 00 00 02 00 01 00 04 a7")},
             {"tally dest 3 source 5 checksum ok"}},
            {{fromRouterHex("02 0b 00 00 47 00 00 00 02 00 01 00 04 a6")},
             {"tally dest 3 source 5 checksum BAD (should be a7)"}},
            {{fromRouterHex("02 03 40 00 00 bd")},
             {"start-up checksum ok (the router restarted: the driver initialises it again)"}},
            {{fromRouterHex("05 33")}, {"refusal", "not a frame"}},
        });
}

// The first two bytes of the last case are cut off by a new frame and form an incomplete message
// of their own.
TEST(WiretapProtocols, Network) {
    wiretap::Settings level2;
    level2.networkLevel = 2;
    checkTable("NETWORK", level2,
               {
                   {{toRouterHex("a2 02 04")}, {"route router video level 2 dest 3 source 5"}},
                   {{toRouterHex("c2 00")}, {"query level 2"}},
                   {{fromRouterHex("a2 02 04")}, {"tally router video level 2 dest 3 source 5"}},
                   {{fromRouterHex("05 a2 02 04")},
                    {"not a frame", "tally router video level 2 dest 3 source 5"}},
                   {{fromRouterHex("a2 02 a2 02 04")},
                    {"tally router video level 2 (incomplete)",
                     "tally router video level 2 dest 3 source 5"}},
               });
    // A second table with audio on level 3: a video frame on that level is decoded but flagged as
    // not matching the settings.
    wiretap::Settings audio3;
    audio3.networkAudio = true;
    audio3.networkLevel = 3;
    checkTable("NETWORK", audio3,
               {
                   {{fromRouterHex("93 01 02")}, {"tally router audio level 3 dest 2 source 3"}},
                   {{fromRouterHex("a3 01 02")},
                    {"tally router video level 3 dest 2 source 3 (not the profile's router type "
                     "and level)"}},
               });
}

// Each group holds five dests at positions G to K: group 1 K is dest 5, group 2 G is dest 6, and a
// poll of group 2 covers dests 6-10.
TEST(WiretapProtocols, Ntpeq) {
    checkTable("NTPEQ", {},
               {
                   {{toRouter(".ZI2,7\r")}, {"route group 2 position I dest 8 source 7"}},
                   {{toRouter(".ZK1,4\r.ZG2,4\r")},
                    {"route group 1 position K dest 5 source 4",
                     "route group 2 position G dest 6 source 4"}},
                   {{toRouter(".ZM2,-\r")}, {"poll group 2 dests 6-10"}},
                   {{fromRouter(".qI2,7\r")}, {"tally group 2 position I dest 8 source 7"}},
                   {{fromRouter(".qM2,1,2,3,4,5,0\r")},
                    {"tally group 2 [dest 6 source 1, dest 7 source 2, dest 8 source 3, dest 9 "
                     "source 4, dest 10 source 5]"}},
                   {{fromRouter(".qL2,7\r")}, {"unknown"}},
               });
    // With MinDest 11 the tally .qG1 and the route .ZG3 both land on dest 11, so a tally's group
    // counts from MinDest while a route's group does not.
    checkTable("NTPEQ", minDest(11),
               {
                   {{fromRouter(".qG1,3\r")}, {"tally group 1 position G dest 11 source 3"}},
                   {{toRouter(".ZG3,3\r")}, {"route group 3 position G dest 11 source 3"}},
               });
}

// The worked examples show dest and source as zero-based hex: "2" is dest 3, "F" is source 16,
// "1FF" is dest 256. An X source reads as none, and a newline inside a tally is skipped.
TEST(WiretapProtocols, Leitch) {
    checkTable("LEITCH", {},
               {
                   {{toRouter("@ X:1/2,F\r")}, {"route level 1 dest 3 source 16"}},
                   {{toRouter("@ ?\rT F\r@ X?12\r")},
                    {"poll prefix", "poll prefix", "poll level 1 dest 3"}},
                   {{fromRouter("S:12,F\r\n")}, {"tally level 1 dest 3 source 16"}},
                   {{fromRouter("S:1FF,X\r")}, {"tally level 1 dest 256 source none"}},
                   {{fromRouter("S:11FF,X\r")}, {"tally level 1 dest 512 source none"}},
                   {{fromRouter("S:22,F\r")},
                    {"tally level 2 dest 3 source 16 (not the profile's LeitchLevel: the driver "
                     "ignores it)"}},
                   {{fromRouter("S:1\n2,3\r")}, {"tally level 1 dest 3 source 4"}},
                   {{fromRouter("OK\r")}, {"other line"}},
               });
    // Wire 0 is dest 17 and source 1 with MinDest 17.
    checkTable("LEITCH", minDest(17),
               {
                   {{toRouter("@ X:1/0,0\r")}, {"route level 1 dest 17 source 1"}},
                   {{fromRouter("S:10,0\r")}, {"tally level 1 dest 17 source 1"}},
               });
    // Level 10 is written as the single character A, both in routes and in polls.
    wiretap::Settings level10;
    level10.leitchLevel = 10;
    checkTable("LEITCH", level10,
               {
                   {{toRouter("@ X:A/0,0\r")}, {"route level 10 dest 1 source 1"}},
                   {{toRouter("@ X?A2\r")}, {"poll level 10 dest 3"}},
               });
}

// A bad checksum names both the expected value and the characters that should carry it. A route
// line arriving from the router is still decoded as a route.
TEST(WiretapProtocols, Pesa) {
    checkTable("PESA", {},
               {
                   {{toRouter("H0010026;\r\nY001>:\r\n")},
                    {"route dest 1 source 2 checksum ok", "poll dest 1 checksum ok"}},
                   {{toRouter("H0010027;\r\n")},
                    {"route dest 1 source 2 checksum BAD (should be 6b) (the checksum characters "
                     "should be 6;)"}},
                   {{fromRouter("00101005\n")}, {"tally dest 1 source 5"}},
                   {{fromRouter("00101005\r\n")}, {"tally dest 1 source 5"}},
                   {{fromRouter("H0010026;\n")}, {"route dest 1 source 2 checksum ok"}},
               });
    // With MinDest 51, wire dest 010 is 010 + 51 - 1 = 60; the source 012 stays 12.
    checkTable("PESA", minDest(51),
               {
                   {{toRouter("H0100126<\r\n")}, {"route dest 60 source 12 checksum ok"}},
                   {{fromRouter("01001012\n")}, {"tally dest 60 source 12"}},
               });
}

// A route is followed by a one-byte acknowledge or refusal, a poll by a two-byte tally with a
// checksum.
TEST(WiretapProtocols, Cox) {
    checkTable(
        "COX", {},
        {
            {{toRouterHex("01 04 00 fb"), fromRouterHex("04")},
             {"route dest 1 source 5 checksum ok", "acknowledge"}},
            {{toRouterHex("01 04 00 fb"), fromRouterHex("15")},
             {"route dest 1 source 5 checksum ok", "refusal"}},
            {{toRouterHex("02 00 fe"), fromRouterHex("04 fc")},
             {"poll dest 1 checksum ok", "tally dest 1 source 5 checksum ok"}},
            {{toRouterHex("02 00 fe"), fromRouterHex("04 fb")},
             {"poll dest 1 checksum ok", "tally dest 1 source 5 checksum BAD (should be fc)"}},
            {{toRouterHex("02 00 fd")}, {"poll dest 1 checksum BAD (should be fe)"}},
        });
}

// A route also counts as a poll of its dest, as the router answers it. A tally on its own, with no
// poll before it, shows only its source.
TEST(WiretapProtocols, Simple) {
    checkTable(
        "SIMPLE", {},
        {
            {{toRouterHex("82 04 02"), fromRouterHex("04")},
             {"route dest 3 source 5", "poll dest 3", "tally dest 3 source 5"}},
            {{toRouterHex("02"), fromRouterHex("ff")}, {"poll dest 3", "tally dest 3 source none"}},
            {{toRouterHex("80 ff")}, {"route dest 1 source none"}},
            {{fromRouterHex("07")}, {"tally source 8"}},
        });
    // The same bytes as the simulator's high-source test give dest 144 with MinDest 17.
    checkTable("SIMPLE", minDest(17),
               {{{toRouterHex("ff fe 7f")}, {"route dest 144 source 255", "poll dest 144"}}});
}

TEST(WiretapProtocols, Vistek) {
    checkTable(
        "VISTEK", {},
        {
            {{toRouter(".SZ5,12\r")}, {"route dest 5 source 12"}},
            {{toRouter(".IZ5,-\r")}, {"poll dest 5"}},
            {{fromRouter(".AV5,12\r")}, {"tally level V dest 5 source 12"}},
            {{fromRouter(".SV5,12\r")}, {"tally level V dest 5 source 12"}},
            {{fromRouter(".AA5,12\r")},
             {"tally level A dest 5 source 12 (not the video level: the driver ignores it)"}},
            {{fromRouter(".E\r"), toRouter(".A\r")},
             {"request (the driver answers .A)", "acknowledge"}},
            {{fromRouter(".Q\r")}, {"unknown"}},
            {{fromRouter("xx.AV5,12\r")}, {"not a frame", "tally level V dest 5 source 12"}},
        });
}

// With the default MinDest, R21 is dest 2 source 3; only three-character lines are read.
TEST(WiretapProtocols, SimosRouter) {
    checkTable(
        "SIMOSRTR", {},
        {
            {{toRouter("R21\r")}, {"route dest 2 source 3"}},
            {{toRouter("I1\r")}, {"poll dest 2"}},
            {{toRouter("R100\r")}, {"route dest 1 source 11"}},
            {{fromRouter("R21\r")}, {"tally dest 2 source 3"}},
            {{fromRouter("I12\r")}, {"tally dest 2 source 3"}},
            {{fromRouter("RA1\r")}, {"tally dest 2 source 11"}},
            {{fromRouter("XYZ\r")}, {"unknown (the driver counts a comm event)"}},
            {{fromRouter("R2\r")}, {"other line (not three characters: the driver drops it)"}},
        });
    // Commands and answers both count from the slot's MinDest.
    checkTable("SIMOSRTR", minDest(5),
               {
                   {{toRouter("R29\r")}, {"route dest 14 source 3"}},
                   {{fromRouter("R29\r")}, {"tally dest 14 source 3"}},
               });
}

// The last digit is the state: 1 is on and 0 is off, and the 7 in I37 also reads as off.
TEST(WiretapProtocols, SimosGpi) {
    checkTable("SIMOSGPI", {},
               {
                   {{toRouter("S31\r")}, {"route dest 3 source 1 state on"}},
                   {{toRouter("S30\r")}, {"route dest 3 source 2 state off"}},
                   {{toRouter("I10\r")}, {"poll dest 10"}},
                   {{fromRouter("I31\r")}, {"tally dest 3 source 1 state on"}},
                   {{fromRouter("S30\r")}, {"tally dest 3 source 2 state off"}},
                   {{fromRouter("I37\r")}, {"tally dest 3 source 2 state off"}},
                   {{fromRouter("XYZ\r")}, {"unknown (the driver counts a comm event)"}},
               });
}

// Only a tally for the first level is read by the driver; with more than one level in a tally, no
// numbers are read.
TEST(WiretapProtocols, Quartz) {
    checkTable("QUARTZ", {},
               {
                   {{toRouter(".SVAB5,12\r")}, {"route levels VAB dest 5 source 12"}},
                   {{toRouter(".IV5\r")}, {"poll levels V dest 5"}},
                   {{fromRouter(".AV005,0012\r")}, {"tally levels V dest 5 source 12"}},
                   {{fromRouter(".UVAB005,0012\r")}, {"update levels VAB dest 5 source 12"}},
                   {{fromRouter(".AA005,0012\r")},
                    {"tally levels A dest 5 source 12 (not the first level of QuartzLevels: the "
                     "driver ignores it)"}},
                   {{fromRouter(".UVA005,0012\r")}, {"update levels VA dest 5 source 12"}},
                   {{fromRouter(".AVA005,0012\r")},
                    {"tally levels VA dest 5 source 12 (more than one level: the driver reads no "
                     "numbers)"}},
               });
    // Dest 1 becomes 101 with MinDest 101.
    checkTable("QUARTZ", minDest(101),
               {{{toRouter(".SVAB1,1\r")}, {"route levels VAB dest 101 source 1"}}});
}

// Two frames sent in one line become two messages. A poll to address 2 is decoded but flagged
// against the settings.
TEST(WiretapProtocols, Sony) {
    checkTable(
        "SONY", {},
        {
            {{toRouterHex("02 06 31 01 01 22 05 03 9d 02 05 31 01 01 62 03 63")},
             {"route dest 3 source 5 address 1 checksum ok", "poll dest 3 address 1 checksum ok"}},
            {{fromRouterHex("02 06 31 01 01 72 05 03 4d")},
             {"tally dest 3 source 5 address 1 checksum ok"}},
            {{fromRouterHex("02 06 31 01 01 72 05 03 4c")},
             {"tally dest 3 source 5 address 1 checksum BAD (should be 4d)"}},
            {{toRouterHex("02 05 31 02 01 62 03 62")},
             {"poll dest 3 address 2 checksum ok (not the profile's SonyAddress)"}},
        });
    // The tally that reads as dest 3 reads as dest 35 with MinDest 33, matching the simulator's
    // test of the same shift.
    checkTable("SONY", minDest(33),
               {{{fromRouterHex("02 06 31 01 01 72 05 03 4d")},
                 {"tally dest 35 source 5 address 1 checksum ok"}}});
}

// Each profile word, and NTP for TVHRCP, whatever its case.
TEST(WiretapProtocols, EveryWordIsKnown) {
    // Sixteen protocols, yet seventeen words are listed: "ntp" is a second name for TVHRCP, and
    // the mixed spellings check that lookup ignores case.
    EXPECT_EQ(wiretap::protocols().size(), 16u);
    for (const char* word :
         {"TVHRCP", "ntp", "probel", "Simple", "COX", "VISTEK", "NTPEQ", "SIMOSRTR", "SIMOSGPI",
          "BTSASCII", "QUARTZ", "BTSESSWITCH", "NETWORK", "LEITCH", "ADRIENNE", "PESA", "sony"}) {
        EXPECT_NE(wiretap::findProtocol(word), nullptr) << word;
    }
    // The alias resolves to the canonical word.
    EXPECT_EQ(wiretap::findProtocol("NTP")->word, "TVHRCP");
    // An unknown word gives a null result.
    EXPECT_EQ(wiretap::findProtocol("SMPTE"), nullptr);
}

}  // namespace
}  // namespace wiretap_test
