// The PROBEL router over its real pty: 0xFF-framed binary messages with a
// 7-bit checksum, numbers as offsets on the wire.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/routersim_harness.h"

namespace routersim_test::probel_test {
namespace {

// No --seed is passed here. Each number goes through to_string: probelArgs(16, 16, 17) gives
// {"--protocol", "probel", "--dests", "16", "--sources", "16", "--min-dest", "17"}.
std::vector<std::string> probelArgs(int dests, int sources, int minDest) {
    return {"--protocol", "probel",
            "--dests",    std::to_string(dests),
            "--sources",  std::to_string(sources),
            "--min-dest", std::to_string(minDest)};
}

// One connect-then-interrogate row; every byte field holds a whole frame, checksum included,
// exactly as it goes on the wire.
struct RouteCase {
    const char* name;
    // Passed to probelArgs to size the table and to place its first destination.
    int dests, sources, minDest;
    Bytes connect;    // the driver's connect message
    Bytes connected;  // the router's answer
    // The whole event line expected after the connect, matched exactly.
    std::string event;
    // Sent after the connect; `tally` is its answer, read by exact length.
    Bytes interrogate;
    Bytes tally;
    // `dumpDest` is the argument to dump and `dumpLine` the one line expected, so the table check
    // does not depend on the wire encoding.
    std::string dumpDest;
    std::string dumpLine;
};

// Prints a failing row by its name.
void PrintTo(const RouteCase& param, std::ostream* out) {
    *out << param.name;
}

class ProbelRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(ProbelRoute, ConnectChangesTableAnswersAndInterrogateShowsIt) {
    const RouteCase& c = GetParam();
    SimProcess sim(probelArgs(c.dests, c.sources, c.minDest));
    DriverEnd driver(sim.ptyPath());

    driver.send(c.connect);
    // Comparing through hexOf makes a mismatch print as readable hex instead of as a vector of
    // numbers.
    EXPECT_EQ(hexOf(driver.read(c.connected.size())), hexOf(c.connected));
    // The event is read after the answer; stdout and the pty are separate channels, so this order
    // only decides which wait comes first.
    EXPECT_EQ(sim.nextLine(), c.event);

    driver.send(c.interrogate);
    EXPECT_EQ(hexOf(driver.read(c.tally.size())), hexOf(c.tally));
    // The interrogate's POLL event is never read with nextLine; dump's waitFor discards it while
    // looking for DUMP lines.
    EXPECT_EQ(sim.dump(c.dumpDest), std::vector<std::string>{c.dumpLine});
}

// Every row uses MinDest 1 except SecondSlot, and each row runs on a fresh process.
INSTANTIATE_TEST_SUITE_P(Cases, ProbelRoute,
                         ::testing::Values(
                             // Source 1 to destination 1 on a slot with MinDest 1.
                             RouteCase{"FirstCrosspoint",
                                       16,
                                       16,
                                       1,
                                       {0xFF, 0x02, 0x00, 0x00, 0x00, 0x7E},
                                       {0xFF, 0x04, 0x00, 0x00, 0x00, 0x7C},
                                       "ROUTE 1 1",
                                       {0xFF, 0x01, 0x00, 0x00, 0x7F},
                                       {0xFF, 0x03, 0x00, 0x00, 0x00, 0x7D},
                                       "1",
                                       "DUMP 1 1"},
                             // Source 200 to destination 130: both numbers need the multiplier.
                             RouteCase{"MultiplierBits",
                                       256,
                                       256,
                                       1,
                                       {0xFF, 0x02, 0x11, 0x01, 0x47, 0x25},
                                       {0xFF, 0x04, 0x11, 0x01, 0x47, 0x23},
                                       "ROUTE 130 200",
                                       {0xFF, 0x01, 0x10, 0x01, 0x6E},
                                       {0xFF, 0x03, 0x11, 0x01, 0x47, 0x24},
                                       "130",
                                       "DUMP 130 200"},
                             // A slot with MinDest 17: wire offset 0 is destination 17.
                             RouteCase{"SecondSlot",
                                       16,
                                       16,
                                       17,
                                       {0xFF, 0x02, 0x00, 0x00, 0x04, 0x7A},
                                       {0xFF, 0x04, 0x00, 0x00, 0x04, 0x78},
                                       "ROUTE 17 5",
                                       {0xFF, 0x01, 0x00, 0x00, 0x7F},
                                       {0xFF, 0x03, 0x00, 0x00, 0x04, 0x79},
                                       "17",
                                       "DUMP 17 5"},
                             // The last crosspoint of a full 1024 x 1024 router.
                             RouteCase{"LargestRouter",
                                       1024,
                                       1024,
                                       1,
                                       {0xFF, 0x02, 0x77, 0x7F, 0x7F, 0x09},
                                       {0xFF, 0x04, 0x77, 0x7F, 0x7F, 0x07},
                                       "ROUTE 1024 1024",
                                       {0xFF, 0x01, 0x70, 0x7F, 0x10},
                                       {0xFF, 0x03, 0x77, 0x7F, 0x7F, 0x08},
                                       "1024",
                                       "DUMP 1024 1024"}),
                         CaseName());

// `minDest` changes only the expected event; the sent and answered bytes are the same for every
// row.
struct PollCase {
    const char* name;
    int minDest;
    std::string event;
};

void PrintTo(const PollCase& param, std::ostream* out) {
    *out << param.name;
}

class ProbelInitialPoll : public ::testing::TestWithParam<PollCase> {};

// Tally of offset 0, source 1, is FF 03 00 00 00 7D whatever the slot's MinDest.
TEST_P(ProbelInitialPoll, InterrogateOfUntouchedTable) {
    // A 16 x 16 table that nothing has changed since start.
    SimProcess sim(probelArgs(16, 16, GetParam().minDest));
    DriverEnd driver(sim.ptyPath());
    driver.send(Bytes{0xFF, 0x01, 0x00, 0x00, 0x7F});
    EXPECT_EQ(hexOf(driver.read(6)), hexOf({0xFF, 0x03, 0x00, 0x00, 0x00, 0x7D}));
    // The event gives the destination as numbered on the router, so it follows minDest: POLL 1 for
    // MinDest 1 and POLL 17 for MinDest 17.
    EXPECT_EQ(sim.nextLine(), GetParam().event);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbelInitialPoll,
                         ::testing::Values(PollCase{"MinDest1", 1, "POLL 1"},
                                           PollCase{"MinDest17", 17, "POLL 17"}),
                         CaseName());

// A message the router must reject. Some rows give the whole event line, with the frame in the
// same two-digit hex form hexOf produces.
struct BadCase {
    const char* name;
    Bytes bytes;
    std::string event;  // the start of the event line
};

void PrintTo(const BadCase& param, std::ostream* out) {
    *out << param.name;
}

class ProbelBadMessage : public ::testing::TestWithParam<BadCase> {};

// A message the router cannot take gets no answer and changes nothing: the
// next good interrogate is answered first, with the untouched state.
TEST_P(ProbelBadMessage, IsRejectedWithoutAnswer) {
    const BadCase& c = GetParam();
    SimProcess sim(probelArgs(16, 16, 1));
    DriverEnd driver(sim.ptyPath());
    // The good interrogate is written straight after the bad bytes, before any event is read; for
    // CutShort its bytes directly follow the four-byte frame, and the incomplete-message event and
    // the tally are still expected.
    driver.send(c.bytes);
    driver.send(Bytes{0xFF, 0x01, 0x00, 0x00, 0x7F});
    // The first event must be the rejection and the next must be POLL 1, so the bad bytes yield
    // exactly one line.
    const std::string event = sim.nextLine();
    EXPECT_EQ(event.substr(0, c.event.size()), c.event) << event;
    // Six bytes that must be the tally for offset 0, so the bad message sent nothing ahead of it.
    EXPECT_EQ(hexOf(driver.read(6)), hexOf({0xFF, 0x03, 0x00, 0x00, 0x00, 0x7D}));
    EXPECT_EQ(sim.nextLine(), "POLL 1");
    // Destination 1 still holds source 1, so a rejected connect changed nothing in the table.
    EXPECT_EQ(sim.dump("1"), std::vector<std::string>{"DUMP 1 1"});
}

// Every row runs on a fresh 16 x 16 table with MinDest 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbelBadMessage,
    ::testing::Values(
        BadCase{"ConnectChecksumOffByOne",
                {0xFF, 0x02, 0x00, 0x00, 0x04, 0x7B},
                "BAD bad checksum: FF 02 00 00 04 7B"},
        BadCase{"ChecksumWithBit7", {0xFF, 0x02, 0x00, 0x00, 0x04, 0xFA}, "BAD bad checksum"},
        BadCase{"InterrogateChecksum", {0xFF, 0x01, 0x00, 0x00, 0x7E}, "BAD bad checksum"},
        BadCase{
            "DataByteAbove7F", {0xFF, 0x02, 0x00, 0x00, 0x84, 0x7A}, "BAD data byte above 0x7F"},
        BadCase{"TallyFromDriverSide", {0xFF, 0x03, 0x00, 0x00, 0x00, 0x7D}, "BAD unknown command"},
        BadCase{"UnknownCommand", {0xFF, 0x7E}, "BAD unknown command"},
        BadCase{"CutShort", {0xFF, 0x02, 0x00, 0x00}, "BAD incomplete message: FF 02 00 00"},
        BadCase{"DestBeyondTable",
                {0xFF, 0x02, 0x00, 0x10, 0x04, 0x6A},
                "BAD destination out of range"},
        BadCase{
            "SourceBeyondTable", {0xFF, 0x02, 0x00, 0x00, 0x10, 0x6E}, "BAD source out of range"}),
    CaseName());

// Bytes before the first start byte are line noise and dropped.
TEST(Probel, BytesBeforeStartByteAreIgnored) {
    SimProcess sim(probelArgs(16, 16, 1));
    DriverEnd driver(sim.ptyPath());
    // The four leading bytes include values used elsewhere as command and checksum bytes, yet none
    // is 0xFF, so all are dropped and only the six bytes from 0xFF on form a message.
    driver.send(Bytes{0x00, 0x02, 0x7E, 0x13, 0xFF, 0x02, 0x00, 0x01, 0x02, 0x7B});
    // Exactly one six-byte answer is expected, so the noise produced no answer of its own.
    EXPECT_EQ(hexOf(driver.read(6)), hexOf({0xFF, 0x04, 0x00, 0x01, 0x02, 0x79}));
    EXPECT_EQ(sim.nextLine(), "ROUTE 2 3");
}

// A route made on another panel goes out as a connected message at once.
TEST(Probel, SetFromControlIsReportedAsConnected) {
    SimProcess sim(probelArgs(256, 256, 1));
    DriverEnd driver(sim.ptyPath());
    // The SET event comes first; then a connected message arrives with no driver message sent. Its
    // bytes equal the MultiplierBits connected answer for the same route, so an unasked report and
    // a reply take one form.
    sim.command("set 130 200");
    EXPECT_EQ(sim.nextLine(), "SET 130 200");
    EXPECT_EQ(hexOf(driver.read(6)), hexOf({0xFF, 0x04, 0x11, 0x01, 0x47, 0x23}));
    // The same interrogate as the MultiplierBits row gets the same tally, so a route set from the
    // control line reaches the table just as one made on the wire does.
    driver.send(Bytes{0xFF, 0x01, 0x10, 0x01, 0x6E});
    EXPECT_EQ(hexOf(driver.read(6)), hexOf({0xFF, 0x03, 0x11, 0x01, 0x47, 0x24}));
}

}  // namespace
}  // namespace routersim_test::probel_test
