// Numbers a protocol's wire cannot carry, routed by a control-system command
// in RevertiveMode DRIVER: nothing goes on the wire, the tally stays, NEXUS
// is told what the router holds, and the operator is told why, once.
#include <gtest/gtest.h>

#include <functional>

#include "core/commands.h"
#include "tests/protocols/protocol_fixture.h"

namespace kora::test::wire_limits_test {
namespace {

// Every destination's tally is filled with this source before each case, so a refused route is
// seen as the tally staying at 2 and the revertive reporting 2.
constexpr int32_t kHeld = 2;  // the source every destination has before

// Declared ahead because Unfit's setup takes a WireLimitsTest&, while the fixture itself is
// parameterised on Unfit.
struct WireLimitsTest;

// One route the wire cannot carry: the slot it goes to, the control-system command that asks for
// it, and the warning the refusal must log once.
struct Unfit {
    const char* name;
    uint8_t protocol;
    // The protocol as it is named in the warning, which reads "refused by " + word + ": " +
    // reason.
    const char* word;
    // The test passes these to useSlot(1, protocol, 1, minDest, maxDest).
    int32_t minDest, maxDest;  // of the one slot, on COM 1
    const char* command;
    // The third number of the command: "RC 5 4 1025 ..." routes source 4 to destination 1025, so
    // dest is 1025; the tally and revertive checks read this destination.
    int32_t dest;        // the command's destination
    const char* reason;  // what the warning says after the protocol word
    // Runs after useSlot and before openAllPorts, so options and mappings it sets are in place
    // when the ports open; an empty function is skipped.
    std::function<void(WireLimitsTest&)> setup = {};
};

// Names the case in test listings.
std::ostream& operator<<(std::ostream& out, const Unfit& c) {
    // Gives gtest a readable value to print for a failing case instead of the struct's raw bytes.
    return out << c.name;
}

// 70000 sources and 1200 destinations, so that every number the command
// checks passes and only the wire can refuse it. Routes go through the real
// encoders.
struct WireLimitsTest : ProtocolFixture, ::testing::TestWithParam<Unfit> {
    WireLimitsTest() : ProtocolFixture(builtinProtocols(), 70000, 1200) {
        // Hands this fixture's protocol ports to the dispatcher's side as its encoders, so a
        // dispatched RC reaches the real protocol encoders rather than a fake.
        DriverFixture::ports.encoders = &ports;
        // In DRIVER mode the route is reported back from what the driver holds, which is why a
        // refused route still yields a revertive, carrying the held source.
        state().settings.revertiveMode = kDriverMode;
        state().tally.fill(kHeld);
    }
    // The keys are the numbers the command uses and the values the real numbers sent on the wire;
    // a number absent from its map is refused as "not mapped".
    void useMapping(std::map<int32_t, int32_t> sources, std::map<int32_t, int32_t> dests) {
        mapping.sources = std::move(sources);
        mapping.dests = std::move(dests);
        state().settings.indexMapping = 1;
        ports.setIndexMap(&mapping);
    }
    // The ports keep a pointer to this map, so it must live as long as the fixture does.
    FakeIndexMap mapping;
};

TEST_P(WireLimitsTest, NothingGoesOutAndNexusSeesTheRealState) {
    const Unfit& c = GetParam();
    useSlot(1, c.protocol, 1, c.minDest, c.maxDest);
    if (c.setup) c.setup(*this);
    ports.openAllPorts();

    // The command is dispatched twice: two revertives are expected, one per command, but only one
    // warning.
    dispatchCommand(driver, c.command);
    dispatchCommand(driver, c.command);  // again: the warning is not repeated

    // No port was written at all, not merely COM 1.
    EXPECT_TRUE(serial.writes.empty());
    EXPECT_EQ(state().tally[c.dest], kHeld);
    // %03d pads only to three digits: dest 3 gives "RR 005 003 002", dest 1025 gives "RR 005 1025
    // 002".
    const std::string held = format("RR 005 %03d %03d", c.dest, kHeld);
    EXPECT_EQ(revertives(), (std::vector<std::string>{held, held}));
    const std::string why = std::string("refused by ") + c.word + ": " + c.reason;
    EXPECT_EQ(debug.faultCount(LogLevel::kWarning, why), 1) << why;
}

// Sets the TVHRCP_Levels option that the two TVHRCP cases put at 0 and 27, each side of 1..26.
void levels(WireLimitsTest& rig, int32_t n) {
    rig.state().settings.options.setNumber("TVHRCP_Levels", n);
}

// The last argument names each generated test after its case, for example
// Protocols/WireLimitsTest.ProbelPark/….
INSTANTIATE_TEST_SUITE_P(
    Protocols, WireLimitsTest,
    ::testing::Values(
        Unfit{"TvhrcpNoLevels", kTvhrcp, "TVHRCP", 1, 16, "RC 5 4 3 ',---' 1", 3,
              "TVHRCP_Levels 0 is outside 1..26", [](auto& rig) { levels(rig, 0); }},
        Unfit{"TvhrcpLevelBeyondZ", kTvhrcp, "TVHRCP", 1, 16, "RC 5 4 3 ',---' 1", 3,
              "TVHRCP_Levels 27 is outside 1..26", [](auto& rig) { levels(rig, 27); }},
        // ParkSource 0: offset -1 would connect source 1024.
        Unfit{"ProbelPark", kProbel, "PROBEL", 1, 16, "RC 5 0 1 ',---' 1", 1,
              "source 0 is outside 1..1024"},
        Unfit{"ProbelSource1025", kProbel, "PROBEL", 1, 16, "RC 5 1025 1 ',---' 1", 1,
              "source 1025 is outside 1..1024"},
        Unfit{"ProbelDestOffset1024", kProbel, "PROBEL", 1, 1200, "RC 5 4 1025 ',---' 1", 1025,
              "destination 1025 is outside 1..1024"},
        Unfit{"ProbelUnmappedSource", kProbel, "PROBEL", 1, 16, "RC 5 4 3 ',---' 1", 3,
              "source 4 is not mapped",
              [](auto& rig) {
                  // Destination 3 is mapped, but source 4 is not: only source 1 is.
                  rig.useMapping({{1, 1}}, {{3, 3}});
              }},
        Unfit{"ProbelUnmappedDest", kProbel, "PROBEL", 1, 16, "RC 5 4 3 ',---' 1", 3,
              "destination 3 is not mapped",
              [](auto& rig) {
                  // Source 4 is mapped, but destination 3 is not: only destination 1 is.
                  rig.useMapping({{4, 4}}, {{1, 1}});
              }},
        // Mapped below MinDest: the offset would wrap to the top of the range.
        Unfit{"ProbelMappedBelowMinDest", kProbel, "PROBEL", 17, 40, "RC 5 4 20 ',---' 1", 20,
              "real destination 5 is outside 17..1040",
              [](auto& rig) {
                  // Destination 20 maps to real destination 5, below MinDest 17; the accepted
                  // range 17..1040 is MinDest plus 1024 places.
                  rig.useMapping({{4, 4}}, {{20, 5}});
              }},
        Unfit{"ProbelMappedSourceBeyond", kProbel, "PROBEL", 1, 16, "RC 5 4 3 ',---' 1", 3,
              "real source 1025 is outside 1..1024",
              [](auto& rig) {
                  // Source 4 is mapped, but to real source 1025, one past Probel's 1..1024.
                  rig.useMapping({{4, 1025}}, {{3, 3}});
              }},
        Unfit{"SimpleSource256", kSimple, "SIMPLE", 1, 200, "RC 5 256 3 ',---' 1", 3,
              "source 256 is outside 0..255"},
        Unfit{"SimpleDestOffset128", kSimple, "SIMPLE", 1, 200, "RC 5 4 129 ',---' 1", 129,
              "destination 129 is outside 1..128"},
        Unfit{"CoxPark", kCox, "COX", 1, 300, "RC 5 0 3 ',---' 1", 3, "source 0 is outside 1..256"},
        Unfit{"CoxSource257", kCox, "COX", 1, 300, "RC 5 257 3 ',---' 1", 3,
              "source 257 is outside 1..256"},
        Unfit{"CoxDestOffset256", kCox, "COX", 1, 300, "RC 5 4 257 ',---' 1", 257,
              "destination 257 is outside 1..256"},
        Unfit{"SimosRouterPark", kSimosRouter, "SIMOSRTR", 1, 20, "RC 5 0 3 ',---' 1", 3,
              "source 0 is outside 1..10"},
        Unfit{"SimosRouterSource11", kSimosRouter, "SIMOSRTR", 1, 20, "RC 5 11 3 ',---' 1", 3,
              "source 11 is outside 1..10"},
        Unfit{"SimosRouterDestOffset10", kSimosRouter, "SIMOSRTR", 1, 20, "RC 5 4 11 ',---' 1", 11,
              "destination 11 is outside 1..10"},
        Unfit{"SimosGpiDest10", kSimosGpi, "SIMOSGPI", 1, 20, "RC 5 1 10 ',---' 1", 10,
              "destination 10 is outside 1..9"},
        Unfit{"BtsAsciiPark", kBtsAscii, "BTSASCII", 1, 1200, "RC 5 0 3 ',---' 1", 3,
              "source 0 is outside 1..1000"},
        Unfit{"BtsAsciiSource1001", kBtsAscii, "BTSASCII", 1, 1200, "RC 5 1001 3 ',---' 1", 3,
              "source 1001 is outside 1..1000"},
        Unfit{"BtsAsciiDestOffset1000", kBtsAscii, "BTSASCII", 1, 1200, "RC 5 4 1001 ',---' 1",
              1001, "destination 1001 is outside 1..1000"},
        Unfit{"QuartzNoLevels", kQuartz, "QUARTZ", 1, 16, "RC 5 4 3 ',---' 1", 3,
              "QuartzLevels names no level",
              [](auto& rig) { rig.state().settings.options.setText("QuartzLevels", ""); }},
        Unfit{"BtsEsSwitchPark", kBtsEsSwitch, "BTSESSWITCH", 1, 16, "RC 5 0 3 ',---' 1", 3,
              "source 0 is outside 1..65536"},
        Unfit{"BtsEsSwitchSource65537", kBtsEsSwitch, "BTSESSWITCH", 1, 16, "RC 5 65537 3 ',---' 1",
              3, "source 65537 is outside 1..65536"},
        Unfit{"NetworkPark", kNetwork, "NETWORK", 1, 200, "RC 5 0 3 ',---' 1", 3,
              "source 0 is outside 1..128"},
        Unfit{"NetworkSource129", kNetwork, "NETWORK", 1, 200, "RC 5 129 3 ',---' 1", 3,
              "source 129 is outside 1..128"},
        Unfit{"NetworkDestOffset128", kNetwork, "NETWORK", 1, 200, "RC 5 4 129 ',---' 1", 129,
              "destination 129 is outside 1..128"},
        Unfit{"LeitchPark", kLeitch, "LEITCH", 1, 16, "RC 5 0 3 ',---' 1", 3,
              "source 0 is outside 1.."},
        Unfit{"LeitchNegativeLevel", kLeitch, "LEITCH", 1, 16, "RC 5 4 3 ',---' 1", 3,
              "LeitchLevel -1 is outside 0..",
              [](auto& rig) { rig.state().settings.options.setNumber("LeitchLevel", -1); }},
        Unfit{"AdrienneSource209", kAdrienne, "ADRIENNE", 1, 1, "RC 5 209 1 ',---' 1", 1,
              "source 209 is outside 0..208"},
        Unfit{"PesaPark", kPesa, "PESA", 1, 1200, "RC 5 0 3 ',---' 1", 3,
              "source 0 is outside 1..999"},
        Unfit{"PesaSource1000", kPesa, "PESA", 1, 1200, "RC 5 1000 3 ',---' 1", 3,
              "source 1000 is outside 1..999"},
        Unfit{"PesaDestOffset999", kPesa, "PESA", 1, 1200, "RC 5 4 1000 ',---' 1", 1000,
              "destination 1000 is outside 1..999"},
        Unfit{"SonySource130", kSony, "SONY", 1, 200, "RC 5 130 3 ',---' 1", 3,
              "source 130 is outside 0..127"},
        Unfit{"SonyDestOffset127", kSony, "SONY", 1, 200, "RC 5 4 128 ',---' 1", 128,
              "destination 128 is outside 1..127"}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// The same route the wire can carry goes out and is kept as the tally, so
// the refusals above are the numbers' doing, not the setup's.
TEST_F(WireLimitsTest, ANumberThatFitsGoesOutAndIsKept) {
    // 1..127 is the widest destination range the SONY cases accept: destination 128 is refused.
    useSlot(1, kSony, 1, 1, 127);
    ports.openAllPorts();
    // Source 127 and destination 127 are each at the top of SONY's 0..127 and 1..127.
    dispatchCommand(driver, "RC 5 127 127 ',---' 1");
    // COM 1 is port index 0.
    EXPECT_EQ(serial.writtenOn(0).size(), 2u);  // connect and status request
    EXPECT_EQ(state().tally[127], 127);
    // This time the revertive carries the new source, 127, not kHeld.
    EXPECT_EQ(revertives(), (std::vector<std::string>{"RR 005 127 127"}));
    EXPECT_TRUE(debug.faults.empty());
}

// SIMPLE has a byte for source 0: the wire's "no source". The park source 0
// goes out as that.
TEST_F(WireLimitsTest, SimpleParksWithTheNoSourceByte) {
    // 1..128 is SIMPLE's whole destination range: destination 129 is refused above.
    useSlot(1, kSimple, 1, 1, 128);
    ports.openAllPorts();
    dispatchCommand(driver, "RC 5 0 3 ',---' 1");
    ASSERT_FALSE(serial.writes.empty());
    EXPECT_EQ(serial.writtenOn(0).front(), (Bytes{0x82, 0xFF}));
    EXPECT_TRUE(debug.faults.empty());
}

}  // namespace
}  // namespace kora::test::wire_limits_test
