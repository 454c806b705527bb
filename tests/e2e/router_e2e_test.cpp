// The driver against the router simulator on a pseudo-terminal: routes and
// polls of both wire protocols, the router's own changes, index mapping,
// silent and missing ports, and a line full of noise.
#include <signal.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string_view>

#include "tests/e2e/driver_rig.h"

namespace e2e {
namespace {

// The simulator's "ROUTE d s" / "POLL d" line, with or without a level letter.
LineMatch routerEvent(const std::string& kind, int dest, int source = 0) {
    std::string text = kind + " " + std::to_string(dest);
    if (source > 0) text += " " + std::to_string(source);
    return [text](const std::string& line) {
        return line == text || (line.size() == text.size() + 2 && line.rfind(text + " ", 0) == 0);
    };
}

std::string partnerTally(int dest, int source) {
    return "MSG 2742 w=5 l=" + std::to_string(source << 16 | dest);
}

struct ProtocolCase {
    const char* name;
    const char* profileWord;
    const char* simulatorName;
    int dests = 16;       // of the device, the slot and the router
    int simSources = 16;  // of the router
    const char* levels = "1";

    // A source the router carries: `wanted`, or 1 where it has fewer (a GPI
    // bank's on, its routes starting from off).
    int source(int wanted) const { return wanted <= simSources ? wanted : 1; }
};

// Names the case in test listings.
std::ostream& operator<<(std::ostream& out, const ProtocolCase& c) {
    return out << c.name;
}

const ProtocolCase kProtocols[] = {
    {"Tvhrcp", "TVHRCP", "tvhrcp"},
    {"Probel", "PROBEL", "probel"},
    {"Vistek", "VISTEK", "vistek"},
    // One digit on the wire: ten destinations, routes from ten sources.
    {"SimosRouter", "SIMOSRTR", "simosrtr", 10, 12},
    {"SimosGpi", "SIMOSGPI", "simosgpi", 9, 2},
    // The driver's default levels, VAB.
    {"Quartz", "QUARTZ", "quartz", 16, 16, "3"},
};

// The case of kProtocols with this name.
const ProtocolCase& protocolCase(std::string_view name) {
    for (const ProtocolCase& c : kProtocols)
        if (name == c.name) return c;
    throw std::invalid_argument(std::string(name));
}

class RouterRig : public DriverRig {
  protected:
    using DriverRig::DriverRig;

    // Router, stand-in and driver for a 16 x 16 device on COM 1.
    void startAll(const ProtocolCase& protocol, const ProfileSection& extraVxr = {},
                  const std::vector<PortSlot>& extraSlots = {}) {
        std::vector<PortSlot> slots{{1, protocol.profileWord, 1, protocol.dests}};
        slots.insert(slots.end(), extraSlots.begin(), extraSlots.end());
        install_.writeProfile(kDevice, routerProfile(slots, extraVxr, 16, protocol.dests));
        // A fixed seed makes the simulator's noise the same on every run.
        startRouter(
            protocol.simulatorName,
            {"--initial-source", "2", "--seed", "1", "--dests", std::to_string(protocol.dests),
             "--sources", std::to_string(protocol.simSources), "--levels", protocol.levels});
        startNexus();
        startRegisteredDriver();
    }

    // The tallies the driver reports for 1..dests when asked with RP.
    std::map<int, int> polledTallies(int dests = 16) {
        nexus_->skipSeenLines();
        nexus_->writeLine("RP 5 1 " + std::to_string(dests) + " 9");
        std::map<int, int> tallies;
        for (int dest = 1; dest <= dests; ++dest) {
            auto line = nexus_->waitForLine(startsWith("REVERTIVE 2187 flags=0x0009 RR 005 "));
            if (!line) break;
            int device = 0, d = 0, s = 0;
            if (std::sscanf(line->c_str() + line->find("RR "), "RR %d %d %d", &device, &d, &s) == 3)
                tallies[d] = s;
        }
        return tallies;
    }
};

// --- Routes, polls and the router's own changes, per protocol ---

class ProtocolRoundTrip : public RouterRig, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(ProtocolRoundTrip, RoutesPollsAndRouterChanges) {
    const ProtocolCase& p = GetParam();
    const int routed = p.source(7), set = p.source(9);
    startAll(p);
    // The poll cycle walks the whole range; each answer becomes a revertive.
    EXPECT_TRUE(router_->waitForLine(routerEvent("POLL", p.dests)));
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(p.dests, 2)));

    nexus_->writeLine("RC 5 " + std::to_string(routed) + " 3 ',---' 1");
    EXPECT_TRUE(router_->waitForLine(routerEvent("ROUTE", 3, routed)));
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(3, routed)));

    router_->writeLine("set 5 " + std::to_string(set));
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(5, set)));

    std::map<int, int> expected;
    for (int dest = 1; dest <= p.dests; ++dest) expected[dest] = 2;
    expected[3] = routed;
    expected[5] = set;
    EXPECT_EQ(polledTallies(p.dests), expected);
    stopDriver();
}

INSTANTIATE_TEST_SUITE_P(Protocols, ProtocolRoundTrip, ::testing::ValuesIn(kProtocols),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// --- Index mapping (PROBEL) ---

// The mapping files are read below KC_ROOT/KC_SYSTEM, so this rig sets both.
class IndexMappingRig : public RouterRig {
  protected:
    IndexMappingRig() : RouterRig("sys") {}
};

// Control-system source s is real source 17 - s; control-system destination
// d is real destination d + 1 (16 is real 1).
int realSource(int s) {
    return 17 - s;
}
int realDest(int d) {
    return d % 16 + 1;
}

std::vector<std::string> mappingLines(int (*real)(int)) {
    std::vector<std::string> lines{"[IndexMapping]", "<kora>=<real>"};
    for (int n = 1; n <= 16; ++n) {
        char line[32];
        std::snprintf(line, sizeof line, "%04d=%04d", n, real(n));
        lines.push_back(line);
    }
    return lines;
}

TEST_F(IndexMappingRig, ProbelNumbersAreTranslatedBothWays) {
    install_.writeConfigFile("dev_005.sourcemapping", mappingLines(realSource));
    install_.writeConfigFile("dev_005.destmapping", mappingLines(realDest));
    startAll(kProtocols[1], {{"IndexMapping", "1"}});

    // Polls of 1..16 ask for real 2..16 and 1; real source 2 is 15.
    EXPECT_TRUE(router_->waitForLine(routerEvent("POLL", realDest(1))));
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(1, 15)));
    EXPECT_TRUE(router_->waitForLine(routerEvent("POLL", realDest(16))));
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(16, 15)));

    nexus_->writeLine("RC 5 2 3 ',---' 1");
    EXPECT_TRUE(router_->waitForLine(routerEvent("ROUTE", realDest(3), realSource(2))));
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(3, 2)));
    EXPECT_TRUE(driver_->waitForErrorLine([](const std::string& l) {
        return l ==
               "Request to route 2 to 3 changed by device 5 IndexMapping to route real 15 to 4";
    }));

    router_->writeLine("set 10 5");  // real: control-system destination 9, source 12
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(9, 12)));

    std::map<int, int> expected;
    for (int dest = 1; dest <= 16; ++dest) expected[dest] = 15;
    expected[3] = 2;
    expected[9] = 12;
    EXPECT_EQ(polledTallies(), expected);
    stopDriver();
}

// --- Comm failure and recovery ---

struct SilenceCase {
    const char* name;
    int goRxOnly;
    std::vector<std::string> states;  // the STATE lines, in order
    ProtocolCase protocol = kProtocols[0];
};

// Names the case in test listings.
std::ostream& operator<<(std::ostream& out, const SilenceCase& c) {
    return out << c.name;
}

const std::vector<std::string> kFailAndRestore{"STATE device=5 mode=5", "STATE device=5 mode=2"};

class SilentRouter : public RouterRig, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilentRouter, FailsAfterTheLimitAndRecovers) {
    const SilenceCase& c = GetParam();
    startAll(c.protocol,
             {{"CommErrorLimit", "3"}, {"GoRxOnlyOnComFail", std::to_string(c.goRxOnly)}});
    ASSERT_TRUE(nexus_->waitForLine(revertiveOf(4, 2)));

    router_->writeLine("silent on");
    ASSERT_TRUE(router_->waitForLine(startsWith("SILENT on")));
    ASSERT_TRUE(nexus_->waitForLine(stateReport(5)));
    router_->writeLine("silent off");
    ASSERT_TRUE(nexus_->waitForLine(stateReport(2)));

    EXPECT_EQ(nexus_->outputMatching(startsWith("STATE ")), c.states);
    // Reporting to NEXUS again.
    const int source = c.protocol.source(6);
    nexus_->writeLine("RC 5 " + std::to_string(source) + " 8 ',---' 1");
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(8, source)));
    stopDriver();
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SilentRouter,
    ::testing::Values(
        SilenceCase{"AnySlotGoesRxOnly",
                    0,
                    {"STATE device=5 mode=5", "STATE device=5 mode=1", "STATE device=5 mode=2"}},
        SilenceCase{"NeverRxOnly", -1, {"STATE device=5 mode=5", "STATE device=5 mode=2"}},
        // Every protocol fails its slot and recovers.
        SilenceCase{"Probel", -1, kFailAndRestore, kProtocols[1]},
        SilenceCase{"Vistek", -1, kFailAndRestore, protocolCase("Vistek")},
        SilenceCase{"SimosRouter", -1, kFailAndRestore, protocolCase("SimosRouter")},
        SilenceCase{"SimosGpi", -1, kFailAndRestore, protocolCase("SimosGpi")},
        SilenceCase{"Quartz", -1, kFailAndRestore, protocolCase("Quartz")}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// A slot whose port does not exist keeps being polled and fails; with
// GoRxOnlyOnComFail naming it the driver goes RxOnly, while slot 1 works on.
TEST_F(RouterRig, MissingPortFailsItsSlotOnly) {
    install_.writeProfile(kDevice,
                          routerProfile({{1, "TVHRCP", 1, 8}, {2, "TVHRCP", 9, 16}},
                                        {{"CommErrorLimit", "3"}, {"GoRxOnlyOnComFail", "2"}}));
    startRouter("tvhrcp", {"--initial-source", "2"});
    startNexus();
    startRegisteredDriver();

    EXPECT_TRUE(nexus_->waitForLine(stateReport(5)));
    EXPECT_TRUE(nexus_->waitForLine(stateReport(1)));
    Process& client = startPartner("client");

    // Slot 1 keeps polling and routing; the tally reaches the client only.
    router_->skipSeenLines();
    EXPECT_TRUE(router_->waitForLine(routerEvent("POLL", 8)));
    EXPECT_TRUE(router_->waitForLine(routerEvent("POLL", 1)));
    nexus_->skipSeenLines();
    client.writeLine("text 2777 RC 5 4 3 ',---' 1");
    EXPECT_TRUE(router_->waitForLine(routerEvent("ROUTE", 3, 4)));
    EXPECT_TRUE(client.waitForLine(startsWith(partnerTally(3, 4))));
    // Nothing for slot 2's destinations ever went to the router.
    for (int dest = 9; dest <= 16; ++dest)
        EXPECT_TRUE(router_->outputMatching(routerEvent("POLL", dest)).empty()) << dest;

    EXPECT_EQ(nexus_->outputMatching(startsWith("STATE ")),
              (std::vector<std::string>{"STATE device=5 mode=5", "STATE device=5 mode=1"}));
    stopDriver();
}

// --- Noise on the line ---

struct NoiseCase {
    const char* name;
    ProtocolCase protocol;
    const char* noise;
    const char* echo;
};

// Names the case in test listings.
std::ostream& operator<<(std::ostream& out, const NoiseCase& c) {
    return out << c.name;
}

class NoisyRouter : public RouterRig, public ::testing::WithParamInterface<NoiseCase> {};

TEST_P(NoisyRouter, DriverKeepsWorking) {
    const NoiseCase& c = GetParam();
    const ProtocolCase& p = c.protocol;
    const int routed = p.source(6), set = p.source(11);
    startAll(p);
    ASSERT_TRUE(nexus_->waitForLine(revertiveOf(p.dests, 2)));

    router_->writeLine(c.noise);
    ASSERT_TRUE(router_->waitForLine(startsWith(c.echo)));

    nexus_->writeLine("RC 5 " + std::to_string(routed) + " 2 ',---' 1");
    EXPECT_TRUE(router_->waitForLine(routerEvent("ROUTE", 2, routed)));
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(2, routed)));
    router_->writeLine("set 7 " + std::to_string(set));
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(7, set)));

    std::map<int, int> expected;
    for (int dest = 1; dest <= p.dests; ++dest) expected[dest] = 2;
    expected[2] = routed;
    expected[7] = set;
    EXPECT_EQ(polledTallies(p.dests), expected);
    stopDriver();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NoisyRouter,
    ::testing::Values(
        NoiseCase{"TvhrcpBytes", kProtocols[0], "noise 500", "NOISE 500 bytes"},
        NoiseCase{"TvhrcpFrames", kProtocols[0], "noise 50 frames", "NOISE 50 frames"},
        NoiseCase{"ProbelBytes", kProtocols[1], "noise 500", "NOISE 500 bytes"},
        NoiseCase{"ProbelFrames", kProtocols[1], "noise 50 frames", "NOISE 50 frames"},
        NoiseCase{"VistekBytes", protocolCase("Vistek"), "noise 500", "NOISE 500 bytes"},
        NoiseCase{"VistekFrames", protocolCase("Vistek"), "noise 50 frames", "NOISE 50 frames"},
        NoiseCase{"SimosRouterBytes", protocolCase("SimosRouter"), "noise 500", "NOISE 500 bytes"},
        NoiseCase{"SimosRouterFrames", protocolCase("SimosRouter"), "noise 50 frames",
                  "NOISE 50 frames"},
        NoiseCase{"SimosGpiBytes", protocolCase("SimosGpi"), "noise 500", "NOISE 500 bytes"},
        NoiseCase{"SimosGpiFrames", protocolCase("SimosGpi"), "noise 50 frames", "NOISE 50 frames"},
        NoiseCase{"QuartzBytes", protocolCase("Quartz"), "noise 500", "NOISE 500 bytes"},
        NoiseCase{"QuartzFrames", protocolCase("Quartz"), "noise 50 frames", "NOISE 50 frames"}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
}  // namespace e2e
