// The destinations of a slot that its protocol's wire cannot poll, as the
// operator is told at start and by vxr --check. Each reach is held against
// the protocol itself: its real poll encoder refuses exactly those, or (for a
// poll that names no destination) no reply it can receive names them.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "tests/protocols/protocol_fixture.h"

namespace kora::test::wire_reach_test {
namespace {

struct ReachFixture : ProtocolFixture {
    ReachFixture() : ProtocolFixture(builtinProtocols(), 200, kMaxDest) {}

    BeyondWire beyond(int s) {
        const PortSlot& ps = slot(s);
        return destinationsBeyondWire(ps, protocolTraits(ps.protocolId).reach,
                                      state().settings.options);
    }
    // The destinations of slot 1 whose poll the encoder refuses for the wire.
    std::set<int32_t> refusedPolls() {
        const PortSlot& ps = slot(1);
        std::set<int32_t> refused;
        for (int32_t d = ps.minDest; d <= ps.maxDest; ++d) {
            const EncodeOutcome polled = ports.module(ps.protocolId)->poll(ports, d);
            if (polled.wasRefused() && (polled.reason.find("on the wire") != std::string::npos ||
                                        polled.reason.find("QuartzLevels") != std::string::npos))
                refused.insert(d);
        }
        return refused;
    }
};

std::set<int32_t> range(int32_t first, int32_t last) {
    std::set<int32_t> out;
    for (int32_t d = first; d <= last; ++d) out.insert(d);
    return out;
}

struct Reach {
    const char* name;
    uint8_t protocol;
    int32_t minDest, maxDest;
    int32_t first, last;  // beyond the wire; last < first: none
    std::function<void(ReachFixture&)> setup = {};
};

std::ostream& operator<<(std::ostream& out, const Reach& c) {
    return out << c.name;
}

struct PolledReach : ReachFixture, ::testing::TestWithParam<Reach> {};
struct WireReachTest : ReachFixture, ::testing::Test {};

TEST_P(PolledReach, IsWhatThePollEncoderRefuses) {
    const Reach& c = GetParam();
    useSlot(1, c.protocol, 1, c.minDest, c.maxDest);
    if (c.setup) c.setup(*this);
    ports.openAllPorts();

    const BeyondWire found = beyond(1);
    EXPECT_EQ(found.none() ? std::set<int32_t>{} : range(found.first, found.last),
              range(c.first, c.last));
    EXPECT_EQ(refusedPolls(), range(c.first, c.last));
    EXPECT_EQ(found.why.empty(), found.none()) << found.why;
}

void leitchLevel(ReachFixture& rig, int32_t level) {
    rig.state().settings.options.setNumber("LeitchLevel", level);
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, PolledReach,
    ::testing::Values(
        Reach{"Sony200", kSony, 1, 200, 128, 200}, Reach{"SonyFrom33", kSony, 33, 300, 160, 300},
        Reach{"SonyFits", kSony, 1, 127, 1, 0}, Reach{"Simple", kSimple, 1, 200, 129, 200},
        Reach{"Cox", kCox, 1, 300, 257, 300}, Reach{"Probel", kProbel, 1, 1100, 1025, 1100},
        Reach{"SimosRouter", kSimosRouter, 5, 20, 15, 20},
        Reach{"SimosGpi", kSimosGpi, 1, 20, 10, 20},
        Reach{"SimosGpiAboveNine", kSimosGpi, 12, 20, 12, 20},
        Reach{"BtsAscii", kBtsAscii, 1, 1200, 1001, 1200},
        Reach{"Pesa", kPesa, 1, 1200, 1000, 1200}, Reach{"Quartz", kQuartz, 1, 1200, 1000, 1200},
        Reach{"QuartzNoLevels", kQuartz, 1, 16, 1, 16,
              [](auto& rig) { rig.state().settings.options.setText("QuartzLevels", ""); }},
        Reach{"LeitchLevel15", kLeitch, 1, 16, 1, 0, [](auto& rig) { leitchLevel(rig, 15); }},
        Reach{"LeitchLevel16", kLeitch, 1, 16, 1, 16, [](auto& rig) { leitchLevel(rig, 16); }},
        Reach{"Tvhrcp", kTvhrcp, 1, kMaxDest, 1, 0}, Reach{"Vistek", kVistek, 1, kMaxDest, 1, 0}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// NETWORK asks for the whole level at once; a tally names its destination
// by a seven-bit offset. Every message the router can send reaches no
// destination beyond MinDest + 127.
TEST_F(WireReachTest, NetworkTalliesReachNoFurtherThanItsReach) {
    useSlot(1, kNetwork, 1, 10, 300);
    ports.openAllPorts();
    state().tally.fill(0);
    Bytes all;
    for (int offset = 0; offset <= 0xFF; ++offset)
        all.insert(all.end(), {0xA0, static_cast<uint8_t>(offset), 0x04});
    receive(0, all);
    std::set<int32_t> never;
    for (int32_t d = 10; d <= 300; ++d)
        if (state().tally[d] == 0) never.insert(d);
    const BeyondWire found = beyond(1);
    EXPECT_EQ(never, range(found.first, found.last));
    EXPECT_EQ(never, range(138, 300));
}

// ADRIENNE has one output: whatever its reply, destination 1 takes it.
TEST_F(WireReachTest, AdrienneRepliesReachDestinationOneOnly) {
    useSlot(1, kAdrienne, 1, 1, 4);
    ports.openAllPorts();
    state().tally.fill(0);
    receive(0, Bytes{0x35, 0x00, '1'});
    EXPECT_NE(state().tally[1], 0);
    const BeyondWire found = beyond(1);
    EXPECT_EQ(range(found.first, found.last), range(2, 4));
}

// The operator's line: once per slot at start, whatever DebugMode says, and
// none for a slot the wire covers.
TEST_F(WireReachTest, TheStartNamesTheRangeOnce) {
    state().settings.debugMode = 0;
    useSlot(1, kSony, 1, 1, 200);
    useSlot(2, kTvhrcp, 2, 201, 300);
    ports.openAllPorts();
    EXPECT_EQ(debug.faultCount(LogLevel::kWarning,
                               "Com_1 (SONY) cannot poll destinations 128 to 200: the wire counts "
                               "127 destinations from MinDest 1; their tallies stay unknown"),
              1);
    EXPECT_EQ(debug.faultCount(LogLevel::kWarning, "Com_2"), 0);
}

}  // namespace
}  // namespace kora::test::wire_reach_test
