// The driver against the router simulator on a pseudo-terminal: routes and
// polls of every wire protocol, the router's own changes, a restart on the
// profile the first start wrote, a frame cut short, index mapping, silent
// and missing ports, and a line full of noise.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/e2e/driver_rig.h"

namespace e2e {
namespace {

struct ProtocolCase {
    const char* name;
    const char* profileWord;
    const char* simulatorName;
    // The slot serves 1..dests (ADRIENNE: its one output); the device and
    // the router have as many.
    int dests = 16;
    // The driver polls; otherwise the router pushes every change by itself.
    bool polled = true;
    int simSources = 16;  // of the router
    const char* levels = "1";

    // The destinations a round trip routes and sets, within the served range.
    int routeDest() const { return std::min(3, dests); }
    int setDest() const { return std::min(5, dests); }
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
    // Polls at most every 10 s and takes its first full set then; changes
    // are pushed by the router.
    {"Network", "NETWORK", "network", 16, false},
    {"Adrienne", "ADRIENNE", "adrienne", 1},
    {"BtsEsSwitch", "BTSESSWITCH", "btsesswitch", 16, false},
    {"Cox", "COX", "cox"},
    {"Simple", "SIMPLE", "simple"},
    {"Sony", "SONY", "sony"},
    {"BtsAscii", "BTSASCII", "btsascii"},
    {"Ntpeq", "NTPEQ", "ntpeq"},
    {"Leitch", "LEITCH", "leitch"},
    {"Pesa", "PESA", "pesa"},
    {"Vistek", "VISTEK", "vistek"},
    // One digit on the wire: ten destinations, routes from ten sources.
    {"SimosRouter", "SIMOSRTR", "simosrtr", 10, true, 12},
    {"SimosGpi", "SIMOSGPI", "simosgpi", 9, true, 2},
    // The driver's default levels, VAB.
    {"Quartz", "QUARTZ", "quartz", 16, true, 16, "3"},
};

// The case of kProtocols with this name.
const ProtocolCase& protocolNamed(std::string_view name) {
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
};

// --- Routes, polls and the router's own changes, per protocol ---

class ProtocolRoundTrip : public RouterRig, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(ProtocolRoundTrip, RoutesPollsAndRouterChanges) {
    const ProtocolCase& c = GetParam();
    const int routed = c.source(7), set = c.source(9);
    startAll(c);
    // The poll cycle walks the whole range (or the router tells all once it
    // is initialised); each answer becomes a revertive.
    if (c.polled) {
        EXPECT_TRUE(router_->waitForLine(routerEvent("POLL", c.dests)));
    }
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(c.dests, 2)));

    nexus_->writeLine("RC 5 " + std::to_string(routed) + " " + std::to_string(c.routeDest()) +
                      " ',---' 1");
    EXPECT_TRUE(router_->waitForLine(routerEvent("ROUTE", c.routeDest(), routed)));
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(c.routeDest(), routed)));

    router_->writeLine("set " + std::to_string(c.setDest()) + " " + std::to_string(set));
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(c.setDest(), set)));

    std::map<int, int> expected;
    for (int dest = 1; dest <= c.dests; ++dest) expected[dest] = 2;
    expected[c.routeDest()] = routed;
    expected[c.setDest()] = set;
    EXPECT_EQ(polledTallies(c.dests), expected);
    stopDriver();
}

INSTANTIATE_TEST_SUITE_P(Protocols, ProtocolRoundTrip, ::testing::ValuesIn(kProtocols),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// --- Restarts and cut frames ---

// The profile as the driver left it.
std::string profileText(const Installation& install) {
    const auto bytes = readBytes(install.configDir() + "/dev_005.ini");
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A first start runs LEITCH on level 1 but writes LeitchLevel 0 back to the
// profile; a second start on that profile runs on level 0 and must work too.
TEST_F(RouterRig, LeitchWorksAgainWhenStartedOnTheProfileItWrote) {
    const ProtocolCase& c = protocolNamed("Leitch");
    startAll(c);
    std::map<int, int> expected = talliesOf(2, {});
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        if (run == 2) {
            stopDriver();
            EXPECT_NE(profileText(install_).find("LeitchLevel=0"), std::string::npos);
            router_->skipSeenLines();
            nexus_->skipSeenLines();
            startRegisteredDriver();
        }
        ASSERT_TRUE(router_->waitForLine(routerEvent("POLL", c.dests)));
        const int routed = 6 + run, set = 9 + run;
        nexus_->writeLine("RC 5 " + std::to_string(routed) + " 3 ',---' 1");
        EXPECT_TRUE(router_->waitForLine(routerEvent("ROUTE", 3, routed)));
        EXPECT_TRUE(nexus_->waitForLine(revertiveOf(3, routed)));
        router_->writeLine("set 5 " + std::to_string(set));
        EXPECT_TRUE(nexus_->waitForLine(revertiveOf(5, set)));
        expected[3] = routed;
        expected[5] = set;
        EXPECT_EQ(polledTallies(), expected);
    }
    EXPECT_TRUE(router_->outputMatching(startsWith("BAD ")).empty());
    stopDriver();
}

// The router cuts a tally frame short and pushes the next change right
// after it: the driver rejects the glued bytes but still takes the change,
// wherever the cut fell.
TEST_F(RouterRig, BtsEsSwitchTakesTheChangePushedAfterACutFrame) {
    const ProtocolCase& c = protocolNamed("BtsEsSwitch");
    startAll(c);
    ASSERT_TRUE(nexus_->waitForLine(revertiveOf(c.dests, 2)));
    std::map<int, int> expected = talliesOf(2, {});
    const int cuts[] = {1, 7, 9, 13};
    for (int i = 0; i < 4; ++i) {
        const int dest = 3 + i, source = 5 + i;
        SCOPED_TRACE("cut after " + std::to_string(cuts[i]) + " bytes");
        router_->writeLine("cut 12 " + std::to_string(cuts[i]) + "\nset " + std::to_string(dest) +
                           " " + std::to_string(source));
        ASSERT_TRUE(router_->waitForLine(startsWith("SET ")));
        EXPECT_TRUE(nexus_->waitForLine(revertiveOf(dest, source)));
        expected[dest] = source;
    }
    EXPECT_EQ(polledTallies(), expected);
    stopDriver();
}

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
    startAll(protocolNamed("Probel"), {{"IndexMapping", "1"}});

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
    ProtocolCase protocol;
    int goRxOnly;
    std::vector<std::string> states;  // the STATE lines, in order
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
    ::testing::Values(SilenceCase{"AnySlotGoesRxOnly",
                                  protocolNamed("Tvhrcp"),
                                  0,
                                  {"STATE device=5 mode=5", "STATE device=5 mode=1",
                                   "STATE device=5 mode=2"}},
                      SilenceCase{"NeverRxOnly", protocolNamed("Tvhrcp"), -1, kFailAndRestore}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// Per protocol: a silent router fails its slot, and answers again restore it.
// Routes go out meanwhile, so that a router that is never polled is missed too.
class ProtocolSilence : public RouterRig, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(ProtocolSilence, FailsTheSlotAndRecovers) {
    const ProtocolCase& c = GetParam();
    startAll(c, {{"CommErrorLimit", "3"}});
    ASSERT_TRUE(nexus_->waitForLine(revertiveOf(c.dests, 2)));
    const std::string route = "RC 5 4 " + std::to_string(c.routeDest()) + " ',---' 1";

    router_->writeLine("silent on");
    ASSERT_TRUE(router_->waitForLine(startsWith("SILENT on")));
    // Routes are taken once the first poll pass has enabled commands.
    bool failed = false;
    for (int i = 0; i < 20 && !failed; ++i) {
        nexus_->writeLine(route);
        failed = nexus_->waitForLine(stateReport(5), std::chrono::milliseconds(500)).has_value();
    }
    EXPECT_TRUE(failed);

    router_->writeLine("silent off");
    ASSERT_TRUE(router_->waitForLine(startsWith("SILENT off")));
    nexus_->writeLine(route);
    EXPECT_TRUE(nexus_->waitForLine(stateReport(2)));
    stopDriver();
}

INSTANTIATE_TEST_SUITE_P(Protocols, ProtocolSilence, ::testing::ValuesIn(kProtocols),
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

    nexus_->writeLine("RC 5 " + std::to_string(routed) + " " + std::to_string(p.routeDest()) +
                      " ',---' 1");
    EXPECT_TRUE(router_->waitForLine(routerEvent("ROUTE", p.routeDest(), routed)));
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(p.routeDest(), routed)));
    router_->writeLine("set " + std::to_string(p.setDest()) + " " + std::to_string(set));
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(p.setDest(), set)));
    // A whole poll cycle after the noise: any tally it spoiled is read again.
    if (p.polled) {
        EXPECT_TRUE(router_->waitForLine(routerEvent("POLL", 1)));
        EXPECT_TRUE(router_->waitForLine(routerEvent("POLL", p.dests)));
    }

    std::map<int, int> expected;
    for (int dest = 1; dest <= p.dests; ++dest) expected[dest] = 2;
    expected[p.routeDest()] = routed;
    expected[p.setDest()] = set;
    EXPECT_EQ(polledTallies(p.dests), expected);
    stopDriver();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NoisyRouter,
    ::testing::Values(
        NoiseCase{"TvhrcpBytes", protocolNamed("Tvhrcp"), "noise 500", "NOISE 500 bytes"},
        NoiseCase{"TvhrcpFrames", protocolNamed("Tvhrcp"), "noise 50 frames", "NOISE 50 frames"},
        NoiseCase{"ProbelBytes", protocolNamed("Probel"), "noise 500", "NOISE 500 bytes"},
        NoiseCase{"ProbelFrames", protocolNamed("Probel"), "noise 50 frames", "NOISE 50 frames"},
        // Random bytes form valid tallies that only the next query (10 s on)
        // would mend: malformed frames only.
        NoiseCase{"NetworkFrames", protocolNamed("Network"), "noise 50 frames", "NOISE 50 frames"},
        NoiseCase{"AdrienneBytes", protocolNamed("Adrienne"), "noise 500", "NOISE 500 bytes"},
        NoiseCase{"AdrienneFrames", protocolNamed("Adrienne"), "noise 50 frames",
                  "NOISE 50 frames"},
        // Random bytes may open a frame that the next pushed one runs into;
        // the driver must find that one all the same.
        NoiseCase{"BtsEsSwitchBytes", protocolNamed("BtsEsSwitch"), "noise 500", "NOISE 500 bytes"},
        NoiseCase{"BtsEsSwitchFrames", protocolNamed("BtsEsSwitch"), "noise 50 frames",
                  "NOISE 50 frames"},
        NoiseCase{"CoxBytes", protocolNamed("Cox"), "noise 500", "NOISE 500 bytes"},
        NoiseCase{"CoxFrames", protocolNamed("Cox"), "noise 50 frames", "NOISE 50 frames"},
        NoiseCase{"SimpleBytes", protocolNamed("Simple"), "noise 500", "NOISE 500 bytes"},
        NoiseCase{"SimpleFrames", protocolNamed("Simple"), "noise 50 frames", "NOISE 50 frames"},
        NoiseCase{"SonyBytes", protocolNamed("Sony"), "noise 500", "NOISE 500 bytes"},
        NoiseCase{"SonyFrames", protocolNamed("Sony"), "noise 50 frames", "NOISE 50 frames"},
        NoiseCase{"BtsAsciiBytes", protocolNamed("BtsAscii"), "noise 500", "NOISE 500 bytes"},
        NoiseCase{"BtsAsciiFrames", protocolNamed("BtsAscii"), "noise 50 frames",
                  "NOISE 50 frames"},
        NoiseCase{"NtpeqBytes", protocolNamed("Ntpeq"), "noise 500", "NOISE 500 bytes"},
        NoiseCase{"NtpeqFrames", protocolNamed("Ntpeq"), "noise 50 frames", "NOISE 50 frames"},
        NoiseCase{"LeitchBytes", protocolNamed("Leitch"), "noise 500", "NOISE 500 bytes"},
        NoiseCase{"LeitchFrames", protocolNamed("Leitch"), "noise 50 frames", "NOISE 50 frames"},
        NoiseCase{"PesaBytes", protocolNamed("Pesa"), "noise 500", "NOISE 500 bytes"},
        NoiseCase{"PesaFrames", protocolNamed("Pesa"), "noise 50 frames", "NOISE 50 frames"},
        NoiseCase{"VistekBytes", protocolNamed("Vistek"), "noise 500", "NOISE 500 bytes"},
        NoiseCase{"VistekFrames", protocolNamed("Vistek"), "noise 50 frames", "NOISE 50 frames"},
        NoiseCase{"SimosRouterBytes", protocolNamed("SimosRouter"), "noise 500", "NOISE 500 bytes"},
        NoiseCase{"SimosRouterFrames", protocolNamed("SimosRouter"), "noise 50 frames",
                  "NOISE 50 frames"},
        NoiseCase{"SimosGpiBytes", protocolNamed("SimosGpi"), "noise 500", "NOISE 500 bytes"},
        NoiseCase{"SimosGpiFrames", protocolNamed("SimosGpi"), "noise 50 frames",
                  "NOISE 50 frames"},
        NoiseCase{"QuartzBytes", protocolNamed("Quartz"), "noise 500", "NOISE 500 bytes"},
        NoiseCase{"QuartzFrames", protocolNamed("Quartz"), "noise 50 frames", "NOISE 50 frames"}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
}  // namespace e2e
