// BTSASCII: fixed-width 0-based fields on the wire, the poll prefix, tally
// replies and acknowledgements, framing across reads, noise.
#include <gtest/gtest.h>

#include "tests/protocols/protocol_fixture.h"

namespace kora::test::btsascii_test {
namespace {

// 1200 sources, 1100 destinations; slot 1 serves 1..40 on COM 2 (port index
// 1), slot 2 serves 41..1100 on COM 3 (port index 2).
struct BtsAsciiTest : ::testing::Test, ProtocolFixture {
    // Builds 1200 sources and 1100 destinations: slot 1 serves 1..40 on port index 1 and slot 2
    // serves 41..1100 on port index 2. Every tally starts at 0, so a test can spot any destination
    // a reply touches.
    BtsAsciiTest() : ProtocolFixture(builtinProtocols(), 1200, 1100) {
        useSlot(1, kBtsAscii, 2, 1, 40);
        useSlot(2, kBtsAscii, 3, 41, 1100);
        ports.openAllPorts();
        state().tally.fill(0);
    }
    // Defaults to port index 1, the line of slot 1, where most of these tests send and receive.
    std::vector<Bytes> written(int32_t portIndex = 1) const { return serial.writtenOn(portIndex); }
    void reply(const std::string& text, int32_t portIndex = 1) { receiveText(portIndex, text); }
};

// --- Wire format ------------------------------------------------------------------

struct RouteCase {
    int32_t source, dest, portIndex;
    // An empty line marks a route the driver must refuse, so the port stays silent and the outcome
    // reports a refusal.
    std::string line;  // empty: refused, nothing sent
};

class BtsAsciiRouteTest : public BtsAsciiTest, public ::testing::WithParamInterface<RouteCase> {};

// Both fields are offsets from 1 or from the slot's MinDest. Source 16 to destination 3 gives
// offsets 015 and 002, so the line is "ZS002015".
TEST_P(BtsAsciiRouteTest, SendsOffsetsInThreeDigits) {
    const RouteCase& c = GetParam();
    const EncodeOutcome outcome = ports.encodeRoute(kBtsAscii, c.source, c.dest);
    EXPECT_EQ(written(c.portIndex), c.line.empty() ? textLines({}) : textLines({c.line}));
    EXPECT_EQ(outcome.wasRefused(), c.line.empty());
}

// Destination 41 is offset 000 on slot 2. Source 1000 to destination 1040 gives 999 and 999.
// Source 1001 or destination 1041 would need offset 1000, four digits, so they are refused.
INSTANTIATE_TEST_SUITE_P(Offsets, BtsAsciiRouteTest,
                         ::testing::Values(RouteCase{16, 3, 1, "ZS002015\r"},
                                           RouteCase{1, 1, 1, "ZS000000\r"},
                                           RouteCase{1, 41, 2, "ZS000000\r"},
                                           RouteCase{1000, 1040, 2, "ZS999999\r"},
                                           // Offsets of four digits would be read as others.
                                           RouteCase{1001, 42, 2, ""}, RouteCase{5, 1041, 2, ""}));

// Destination 3 already shows source 16, so the revertive is raised at once. The lambda returns
// the index of the first debug line holding the text, or the line count when none does, so a
// missing line fails the ordering check.
TEST_F(BtsAsciiTest, ARouteToTheShownSourceIsReportedBeforeItIsSent) {
    state().tally[3] = 16;
    ports.encodeRoute(kBtsAscii, 16, 3);
    EXPECT_EQ(revertives(), (std::vector<std::string>{"RR 005 003 016"}));
    EXPECT_EQ(written(), textLines({"ZS002015\r"}));
    auto at = [&](const std::string& needle) {
        for (size_t i = 0; i < debug.lines.size(); ++i)
            if (debug.lines[i].find(needle) != std::string::npos) return i;
        return debug.lines.size();
    };
    EXPECT_LT(at("RR 005 003 016"), at("Tx 5a 53 30 30 32"));
}

// The tally shows source 4, not 16, so nothing is reported until the router answers with a ZR
// reply.
TEST_F(BtsAsciiTest, ARouteToAnotherSourceIsNotReportedUntilTheRouterAnswers) {
    state().tally[3] = 4;
    ports.encodeRoute(kBtsAscii, 16, 3);
    EXPECT_TRUE(revertives().empty());
}

// With two destinations the ticks write ZW999 and ZR000, then ZR001, then ZW999 and ZR000 again.
// The prefix rides with the first poll of each pass.
TEST_F(BtsAsciiTest, EveryPassOverTheSlotBeginsWithThePrefix) {
    slot(1).maxDest = 2;
    slot(2).inUse = 0;
    for (int i = 0; i < 3; ++i) ports.pollTick();
    EXPECT_EQ(written(), textLines({"ZW999\r", "ZR000\r", "ZR001\r", "ZW999\r", "ZR000\r"}));
}

// A slot of one destination starts a new pass on every tick, so each poll gets its own prefix.
TEST_F(BtsAsciiTest, ASlotOfOneDestinationSendsThePrefixBeforeEveryPoll) {
    slot(1).maxDest = 1;
    slot(2).inUse = 0;
    ports.pollTick();
    ports.pollTick();
    EXPECT_EQ(written(), textLines({"ZW999\r", "ZR000\r", "ZW999\r", "ZR000\r"}));
}

// Slot 2 now reaches 1100, but destination 1041 would be offset 1000 and is refused with a reason.
// Destination 1040 is offset 999.
TEST_F(BtsAsciiTest, APollBeyondThreeDigitsIsRefused) {
    slot(2).maxDest = 1100;
    EXPECT_EQ(ports.module(kBtsAscii)->poll(ports, 1041).reason,
              "destination 1041 is outside 41..1040 on the wire");
    EXPECT_TRUE(ports.module(kBtsAscii)->poll(ports, 1040).wentOut());
    EXPECT_EQ(written(2), textLines({"ZR999\r"}));
}

// --- Replies ------------------------------------------------------------------------

struct ReplyCase {
    std::string text;
    int32_t portIndex;
    // Every destination not in the map must keep its tally.
    std::map<int32_t, int32_t> tallies;  // destinations that change, and to what
};

class BtsAsciiReplyTest : public BtsAsciiTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(BtsAsciiReplyTest, UpdatesTheTallyTable) {
    const ReplyCase& c = GetParam();
    // Every tally is set to 5 first, so a changed destination stands out from the rest.
    for (int32_t d = 1; d <= 1100; ++d) state().tally[d] = 5;
    reply(c.text, c.portIndex);
    expectChangedTallies(1100, 5, c.tallies);
}

// "ZR002015" on slot 1 gives destination 2+1 = 3 and source 15+1 = 16. "ZR002  7" gives source 8.
// "ZR002999" gives source 1000.
INSTANTIATE_TEST_SUITE_P(
    Replies, BtsAsciiReplyTest,
    ::testing::Values(
        ReplyCase{"ZR002015\r", 1, {{3, 16}}}, ReplyCase{"ZR000000\r", 2, {{41, 1}}},  // MinDest 41
        ReplyCase{"ZR002 15\r", 1, {{3, 16}}},  // a space-padded source
        ReplyCase{"ZR002  7\r", 1, {{3, 8}}},
        ReplyCase{"ZR00215\r", 1, {{3, 16}}},  // a shorter source field
        ReplyCase{"ZR002999\r", 1, {{3, 1000}}},
        ReplyCase{"ZR0021199\r", 1, {}},  // a source field of four
        ReplyCase{"ZR9990000\r", 2, {}},  // too
        ReplyCase{"ZR002\r", 1, {}},      // no source
        ReplyCase{"ZR002   \r", 1, {}},   // blanks only
        ReplyCase{"ZR0A2015\r", 1, {}},   // not a number
        ReplyCase{"ZR 02015\r", 1, {}},   // the destination is fixed-width
        ReplyCase{"ZR002-15\r", 1, {}}, ReplyCase{"ZS002015\r", 1, {}},  // another kind of message
        ReplyCase{"ZY\r", 1, {}}, ReplyCase{"Z\r", 1, {}},
        // A 'Z' always starts a new message: noise before it is dropped.
        ReplyCase{"xx\x01ZR002015\r", 1, {{3, 16}}}, ReplyCase{"ZZR002015\r", 1, {{3, 16}}},
        ReplyCase{"ZR007\rZR002015\r", 1, {{3, 16}}}));

// With only 20 sources, offset 020 means source 21, which the device lacks, so the tally is set to
// -1.
TEST_F(BtsAsciiTest, ASourceBeyondTheDeviceIsUnknown) {
    state().sourceCount = 20;
    reply("ZR002020\r");
    EXPECT_EQ(state().tally[3], -1);
}

// Offset 040 is destination 41, beyond a 40-destination device, so its tally stays 0 and no
// revertive is raised.
TEST_F(BtsAsciiTest, ADestinationBeyondTheDeviceIsIgnored) {
    state().destCount = 40;
    reply("ZR040001\r");
    EXPECT_EQ(state().tally[41], 0);
    EXPECT_TRUE(revertives().empty());
}

// readLimit 1 delivers one byte per read. The tally must not change until the CR completes the
// frame.
TEST_F(BtsAsciiTest, AFrameSplitAcrossReadsIsAssembled) {
    serial.readLimit = 1;
    reply("ZR0");
    reply("020");
    EXPECT_EQ(state().tally[3], 0);
    reply("15\r");
    EXPECT_EQ(state().tally[3], 16);
}

TEST_F(BtsAsciiTest, AFrameLongerThan255BytesIsDroppedAndTheNextOneParsed) {
    // 8 bytes of frame, 247 blanks and the CR make 256 bytes, one past the 255 the receiver
    // accepts.
    reply("ZR002015" + std::string(247, ' ') + "\r");  // 256 bytes
    EXPECT_EQ(state().tally[3], 0);
    reply("ZR002015\r");
    EXPECT_EQ(state().tally[3], 16);
}

// Any CR-terminated line restores the failed slot, lifts RxOnly back to TxRx and marks the port
// OK. The unanswered count clears only for a frame that begins with 'Z'.
TEST_F(BtsAsciiTest, AnyCrRestoresAFailedSlotAndAZFrameClearsTheUnansweredCount) {
    slot(1).commFailed = 1;
    slot(1).unanswered = 7;
    state().settings.goRxOnlyOnComFail = 0;
    state().redundancy = kRxOnly;
    reply("noise\r");
    EXPECT_EQ(slot(1).commFailed, 0);
    EXPECT_EQ(state().redundancy, kTxRx);
    EXPECT_EQ(panel.text(kCtlPortStatus + 1), "OK");
    slot(1).unanswered = 3;
    reply("noise\r");
    EXPECT_EQ(slot(1).unanswered, 3);
    reply("ZY anything\r");
    EXPECT_EQ(slot(1).unanswered, 0);
    slot(1).unanswered = 3;
    reply("ZQ\r");
    EXPECT_EQ(slot(1).unanswered, 0);
}

// With a limit of 3, the first tick's prefix and poll plus the second tick's poll go unanswered,
// which fails slot 1. "ZR001003" then restores it and sets destination 2 to source 4.
TEST_F(BtsAsciiTest, ASilentRouterFailsTheSlotAndAnAnswerRestoresIt) {
    state().settings.commErrorLimit = 3;
    slot(2).inUse = 0;
    for (int i = 0; i < 2; ++i) ports.pollTick();  // prefix + poll, then a poll
    EXPECT_EQ(slot(1).commFailed, 1);
    ASSERT_FALSE(stateReports().empty());
    EXPECT_EQ(stateReports().front(), 5u);
    EXPECT_EQ(panel.text(kCtlPortStatus + 1), "Fail");
    reply("ZR001003\r");
    EXPECT_EQ(slot(1).commFailed, 0);
    EXPECT_EQ(state().tally[2], 4);
    EXPECT_EQ(stateReports().back(), 2u);
}

TEST_F(BtsAsciiTest, RandomBytesNeverStallTheReceiver) {
    // After the noise no revertive may have appeared, and a clean frame must still be parsed,
    // because a 'Z' restarts the receiver.
    feedNoise(1, 5, 200, 'Z');
    EXPECT_TRUE(revertives().empty());
    reply("ZR002015\r");
    EXPECT_EQ(state().tally[3], 16);
}

}  // namespace
}  // namespace kora::test::btsascii_test
