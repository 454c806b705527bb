/*
 * Tests the way of a route command from text to router and back. dispatchCommand checks device,
 * source, destination and workstation, and the destination's port slot picks the protocol for the
 * fake ports, or the external driver gets a message instead. Pass direction, driver and revertive
 * mode, simulation, ReAssert and delays decide whether the tally changes at once and whether an
 * "RR" revertive goes to NEXUS. Further tests cover revertive text, repair of bad tallies, partner
 * messages in RxOnly, the revertive counter, source filters, trace lines, tallyText and the fault
 * lines of refused or unsent routes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/commands.h"
#include "core/revertives.h"
#include "tests/support/fakes.h"

using namespace kora;
using namespace kora::test;

namespace {

// Uses the default fixture, which accepts device 5, sources up to 8 and destinations 1 to 8, as
// RangeChecks shows.
struct Routing : ::testing::Test {
    DriverFixture fx;
    Driver& d = fx.driver;
    DeviceState& st = fx.state();

    // A RouteCall's first field is the protocol of the slot that holds the destination. Route 3 to
    // 2 gives {1, 3, 2}, and route 4 to 6 gives {2, 4, 6}.
    void SetUp() override {
        // One TVHRCP slot serving 1..4, one PROBEL slot serving 5..8.
        st.slots[1].protocolId = 1;
        st.slots[1].minDest = 1;
        st.slots[1].maxDest = 4;
        st.slots[2].protocolId = 2;
        st.slots[2].minDest = 5;
        st.slots[2].maxDest = 8;
    }
    // Only poll replies count as revertives here. State reports and partner messages are left out.
    std::vector<std::string> revertives() const { return fx.link.texts(kMsgPollReply); }
    // dispatchCommand runs the command at once, so its effects can be read right after this call.
    void route(const char* text) { dispatchCommand(d, text); }
};

// Source 0 routes the park source instead: 7 to destination 6, on protocol 2 because 6 is in slot
// 2's range.
TEST_F(Routing, SourceZeroRoutesTheParkSource) {
    st.settings.parkSource = 7;
    route("RC 5 0 6 ',---' 0");
    EXPECT_EQ(fx.ports.routes, (std::vector<RouteCall>{{2, 7, 6}}));
}

// Source 8 and workstation 1000 still pass, as shown in the next test. Source -1, destination 0,
// device 6 and workstation 1001 stop the route before any slot is reached.
TEST_F(Routing, RangeChecks) {
    struct Case {
        const char* command;
        bool routed;
    };
    const Case cases[] = {
        {"RC 5 8 1 ',---' 0", true},      // source count passes
        {"RC 5 9 1 ',---' 0", false},     // source count + 1 fails
        {"RC 5 1 0 ',---' 0", false},     // destination 0
        {"RC 5 1 9 ',---' 0", false},     // destination count + 1
        {"RC 6 1 1 ',---' 0", false},     // another device
        {"RC 5 1 1 ',---' 1001", false},  // workstation beyond the table
        {"RC 5 -1 1 ',---' 0", false},
    };
    for (const Case& c : cases) {
        fx.ports.routes.clear();
        route(c.command);
        EXPECT_EQ(!fx.ports.routes.empty(), c.routed) << c.command;
    }
}

// 12 sources, 6 destinations: each pass checks its source against the source
// count and its destination against the destination count.
TEST_F(Routing, RangeChecksOfBothPassesWithUnequalCounts) {
    struct Case {
        int sourceToDest, destToSource;
        const char* command;
        std::vector<RouteCall> routes;
    };
    const Case cases[] = {
        {1, 0, "RC 5 12 6 ',---' 0", {{2, 12, 6}}},  // last source, last destination
        {1, 0, "RC 5 13 6 ',---' 0", {}},
        {1, 0, "RC 5 12 7 ',---' 0", {}},
        {1, 0, "RC 5 1 1 ',---' 0", {{1, 1, 1}}},  // first of both
        {1, 0, "RC 5 6 12 ',---' 0", {}},          // 12 is no destination
        {1, 0, "RC 5 1 1 ',---' 1000", {{1, 1, 1}}},
        {1, 0, "RC 5 1 1 ',---' 1001", {}},
        {0, 1, "RC 5 6 12 ',---' 0", {{2, 12, 6}}},  // destination 6, source 12
        {0, 1, "RC 5 6 13 ',---' 0", {}},
        {0, 1, "RC 5 7 12 ',---' 0", {}},
        {0, 1, "RC 5 1 0 ',---' 0", {{1, 0, 1}}},  // source 0 is a source
        {0, 1, "RC 5 12 6 ',---' 0", {}},          // 12 is no destination
        {1, 1, "RC 5 6 12 ',---' 0", {{2, 12, 6}}},
        {1, 1, "RC 5 3 4 ',---' 0", {{1, 3, 4}, {1, 4, 3}}},
    };
    for (const Case& c : cases) {
        DriverFixture unequal(5, 12, 6);
        DeviceState& u = unequal.state();
        // Copies the fixture's slots, so destinations map to the same protocols.
        u.slots = st.slots;
        // No tally matches the command's source, so no case counts as the source already there.
        u.tally.fill(-1);
        u.settings.sourceToDest = c.sourceToDest;
        u.settings.destToSource = c.destToSource;
        dispatchCommand(unequal.driver, c.command);
        EXPECT_EQ(unequal.ports.routes, c.routes) << c.command << " " << c.sourceToDest;
    }
}

// What one route does in every mode: driver mode x revertive mode x
// simulation x ReAssert, for a new source and for the source already on the
// destination, in each pass.
TEST_F(Routing, ModeCombinations) {
    enum Pass { kS2D, kD2S };
    struct Case {
        Pass pass;
        int32_t driverMode, revertiveMode, simulation, reAssert;
        bool same;        // source 3 already on destination 2
        size_t routes;    // to the router (INTERNAL) or the external driver (EXTERNAL)
        size_t reported;  // revertives "RR 005 002 003"
        int32_t tally;    // of destination 2 afterwards
    };
    constexpr int32_t I = kInternal, E = kExternal, R = kRouterMode, D = kDriverMode;
    const Case cases[] = {
        {kS2D, I, R, 0, 0, false, 1, 0, 1}, {kS2D, I, R, 0, 0, true, 0, 0, 3},
        {kS2D, I, R, 0, 1, false, 1, 0, 1}, {kS2D, I, R, 0, 1, true, 1, 1, 3},
        {kS2D, I, D, 0, 0, false, 1, 1, 3}, {kS2D, I, D, 0, 0, true, 0, 1, 3},
        {kS2D, I, D, 0, 1, false, 1, 1, 3}, {kS2D, I, D, 0, 1, true, 1, 2, 3},
        {kS2D, E, R, 0, 0, false, 1, 0, 1}, {kS2D, E, R, 0, 0, true, 0, 0, 3},
        {kS2D, E, R, 0, 1, false, 1, 0, 1}, {kS2D, E, R, 0, 1, true, 1, 0, 3},
        {kS2D, E, D, 0, 0, false, 1, 1, 3}, {kS2D, E, D, 0, 0, true, 0, 1, 3},
        {kS2D, E, D, 0, 1, false, 1, 1, 3}, {kS2D, E, D, 0, 1, true, 1, 1, 3},
        {kS2D, E, R, 1, 0, false, 0, 1, 3}, {kS2D, E, R, 1, 0, true, 0, 0, 3},
        {kS2D, E, R, 1, 1, false, 0, 1, 3}, {kS2D, E, R, 1, 1, true, 0, 1, 3},
        {kS2D, I, D, 1, 0, false, 0, 1, 3}, {kS2D, I, D, 1, 0, true, 0, 0, 3},
        {kS2D, I, D, 1, 1, false, 0, 1, 3}, {kS2D, I, D, 1, 1, true, 0, 1, 3},
        {kD2S, I, R, 0, 0, false, 1, 0, 1}, {kD2S, I, R, 0, 0, true, 0, 0, 3},
        {kD2S, I, R, 0, 1, false, 1, 0, 1}, {kD2S, I, R, 0, 1, true, 1, 1, 3},
        {kD2S, I, D, 0, 0, false, 1, 1, 3}, {kD2S, I, D, 0, 0, true, 0, 1, 3},
        {kD2S, I, D, 0, 1, false, 1, 1, 3}, {kD2S, I, D, 0, 1, true, 1, 2, 3},
        {kD2S, E, R, 0, 0, false, 1, 0, 1}, {kD2S, E, R, 0, 0, true, 0, 0, 3},
        {kD2S, E, R, 0, 1, false, 1, 0, 1}, {kD2S, E, R, 0, 1, true, 1, 1, 3},
        {kD2S, E, D, 0, 0, false, 1, 1, 3}, {kD2S, E, D, 0, 0, true, 0, 1, 3},
        {kD2S, E, D, 0, 1, false, 1, 1, 3}, {kD2S, E, D, 0, 1, true, 1, 2, 3},
        {kD2S, E, R, 1, 0, false, 0, 1, 3}, {kD2S, E, R, 1, 0, true, 0, 1, 3},
        {kD2S, E, R, 1, 1, false, 0, 1, 3}, {kD2S, E, R, 1, 1, true, 0, 2, 3},
        {kD2S, I, D, 1, 0, false, 0, 1, 3}, {kD2S, I, D, 1, 0, true, 0, 1, 3},
        {kD2S, I, D, 1, 1, false, 0, 1, 3}, {kD2S, I, D, 1, 1, true, 0, 2, 3},
    };
    for (const Case& c : cases) {
        DriverFixture one;
        DeviceState& u = one.state();
        u.slots = st.slots;
        u.settings.driverMode = c.driverMode;
        u.settings.revertiveMode = c.revertiveMode;
        u.settings.simulation = c.simulation;
        u.settings.reAssert = c.reAssert;
        u.settings.sourceToDest = c.pass == kS2D;
        u.settings.destToSource = c.pass == kD2S;
        // Gives EXTERNAL mode a window to send its route message to.
        if (c.driverMode == kExternal) u.externalDriver = 0x900;
        u.tally[2] = c.same ? 3 : 1;
        // Both commands ask for source 3 on destination 2. The destination-to-source pass reads "2
        // 3" as destination 2 and source 3.
        dispatchCommand(one.driver, c.pass == kS2D ? "RC 5 3 2 ',---' 0" : "RC 5 2 3 ',---' 0");
        const std::string name =
            format("pass %d mode %d/%d sim %d ReAssert %d same %d", c.pass, c.driverMode,
                   c.revertiveMode, c.simulation, c.reAssert, c.same);
        // EXTERNAL mode sends a message instead of calling the ports, so both kinds are counted
        // together.
        const size_t routes = one.ports.routes.size() + one.link.to(kMsgExternalRoute).size();
        EXPECT_EQ(routes, c.routes) << name;
        EXPECT_EQ(one.link.texts(kMsgPollReply),
                  std::vector<std::string>(c.reported, "RR 005 002 003"))
            << name;
        EXPECT_EQ(u.tally[2], c.tally) << name;
    }
}

// With these settings the tally of 2 never changes in any case. Only ReAssert of the same source
// reports at once.
TEST_F(Routing, ReAssertInRouterMode) {
    struct Case {
        int reAssert;
        int tallyBefore;
        size_t routesSent;
        std::vector<std::string> revertives;
    };
    const Case cases[] = {
        {1, 3, 1, {"RR 005 002 003"}},  // same source: routed again and reported at once
        {0, 3, 0, {}},                  // same source without ReAssert: nothing at all
        {0, 1, 1, {}},                  // new source: routed, the router reports later
        {1, 1, 1, {}},
    };
    for (const Case& c : cases) {
        fx.link.sent.clear();
        fx.ports.routes.clear();
        st.settings.reAssert = c.reAssert;
        st.tally[2] = c.tallyBefore;
        route("RC 5 3 2 ',---' 0");
        EXPECT_EQ(fx.ports.routes.size(), c.routesSent) << c.reAssert << "/" << c.tallyBefore;
        EXPECT_EQ(revertives(), c.revertives) << c.reAssert << "/" << c.tallyBefore;
        EXPECT_EQ(st.tally[2], c.tallyBefore);
    }
}

TEST_F(Routing, SimulationUpdatesTallyWithoutTouchingTheRouter) {
    st.settings.simulation = 1;
    route("RC 5 3 2 ',---' 0");
    EXPECT_EQ(st.tally[2], 3);
    EXPECT_EQ(revertives(), std::vector<std::string>{"RR 005 002 003"});
    route("RC 5 3 2 ',---' 0");  // same source again, ReAssert 0: nothing
    EXPECT_EQ(revertives().size(), 1u);
    st.settings.reAssert = 1;
    route("RC 5 3 2 ',---' 0");  // ReAssert 1: reported again
    EXPECT_EQ(revertives().size(), 2u);
    EXPECT_TRUE(fx.ports.routes.empty());
}

// A healthy slot in driver mode sets the tally and reports straight away. Once slot 2 has failed,
// the route is still sent, but destination 7 keeps its tally of 0 and no second revertive goes
// out.
TEST_F(Routing, DriverModeKeepsTallyUnlessSlotFailed) {
    st.settings.revertiveMode = kDriverMode;
    route("RC 5 4 6 ',---' 0");
    EXPECT_EQ(fx.ports.routes, (std::vector<RouteCall>{{2, 4, 6}}));
    EXPECT_EQ(st.tally[6], 4);
    EXPECT_EQ(revertives(), std::vector<std::string>{"RR 005 006 004"});

    // A failed slot behaves like ROUTER mode: the tally waits for the router.
    st.slots[2].commFailed = 1;
    route("RC 5 5 7 ',---' 0");
    ASSERT_FALSE(fx.ports.routes.empty());
    EXPECT_EQ(fx.ports.routes.back(), (RouteCall{2, 5, 7}));
    EXPECT_EQ(st.tally[7], 0);
    EXPECT_EQ(revertives().size(), 1u);
}

// RevertiveMode DRIVER keeps only a route that went out. One the encoder
// refused or could not write leaves the tally (and a pending delayed one) as
// it is; NEXUS is told what the router holds, and the operator why, once.
TEST_F(Routing, DriverModeKeepsOnlyRoutesThatWentOut) {
    const EncodeOutcome refused = EncodeOutcome::refused("source 4 is outside 5..9 on the wire");
    const EncodeOutcome unsent = EncodeOutcome::writeFailed("write failed on port 2");
    const char* refusedLine =
        "Route 4 to 6 on device 5 refused by PROBEL: source 4 is outside 5..9 on the wire";
    struct Case {
        const char* name;
        EncodeOutcome outcome;
        int32_t revertiveMode, revertiveDelay, reAssert, destToSource;
        const char* command;
        int32_t source;       // the command's source; destination 6 holds 3 before
        size_t revertives;    // "RR 005 006 003" per command
        std::string warning;  // the one fault line
    };
    constexpr int32_t D = kDriverMode, R = kRouterMode;
    const Case cases[] = {
        {"Refused", refused, D, 0, 0, 0, "RC 5 4 6 ',---' 0", 4, 1, refusedLine},
        {"WriteFailed", unsent, D, 0, 0, 0, "RC 5 4 6 ',---' 0", 4, 1,
         "Route 4 to 6 on device 5 not sent by PROBEL: write failed on port 2"},
        {"RefusedWithRevertiveDelay", refused, D, 250, 0, 0, "RC 5 4 6 ',---' 0", 4, 1,
         refusedLine},
        // ReAssert of the source already there: reported once, not twice.
        {"RefusedReAssert", EncodeOutcome::refused("no"), D, 0, 1, 0, "RC 5 3 6 ',---' 0", 3, 1,
         "Route 3 to 6 on device 5 refused by PROBEL: no"},
        {"RefusedDestToSource", refused, D, 0, 0, 1, "RC 5 6 4 ',---' 0", 4, 1, refusedLine},
        // ROUTER mode waits for the router, as for any route; the warning still goes out.
        {"RefusedInRouterMode", refused, R, 0, 0, 0, "RC 5 4 6 ',---' 0", 4, 0, refusedLine},
    };
    for (const Case& c : cases) {
        DriverFixture one;
        DeviceState& u = one.state();
        u.slots = st.slots;
        u.settings.revertiveMode = c.revertiveMode;
        u.settings.revertiveDelay = c.revertiveDelay;
        u.settings.reAssert = c.reAssert;
        u.settings.sourceToDest = !c.destToSource;
        u.settings.destToSource = c.destToSource;
        u.tally[6] = 3;
        u.delayedTally[6] = 3;
        one.ports.outcome = c.outcome;
        // The protocol name is set on the outcome and appears in the fault line.
        one.ports.outcome.protocol = "PROBEL";
        dispatchCommand(one.driver, c.command);
        dispatchCommand(one.driver, c.command);
        EXPECT_EQ(one.ports.routes, (std::vector<RouteCall>(2, {2, c.source, 6}))) << c.name;
        EXPECT_EQ(u.tally[6], 3) << c.name;
        EXPECT_EQ(u.delayedTally[6], 3) << c.name;
        // Each command reports the held source 3 c.revertives times, so there are two texts in
        // all. Router mode reports none.
        EXPECT_EQ(one.link.texts(kMsgPollReply),
                  std::vector<std::string>(2 * c.revertives, "RR 005 006 003"))
            << c.name;
        ASSERT_EQ(one.debug.faults.size(), 1u) << c.name;
        EXPECT_EQ(one.debug.faults[0].level, LogLevel::kWarning) << c.name;
        EXPECT_EQ(one.debug.faults[0].line, c.warning) << c.name;
    }
}

// A salvo that the router's line cannot take is refused route by route, for
// one cause: the operator reads one line, and the count of the others once
// the minute is over. Writes that fail are one line per port.
TEST_F(Routing, RefusalsOfOneCauseAreOneWarningWhateverTheirNumbers) {
    auto refusal = [](int waiting) {
        return EncodeOutcome::refused(
            format("%d commands already wait for the router's answers", waiting));
    };
    struct Step {
        EncodeOutcome outcome;
        const char* command;
    };
    const Step steps[] = {
        {refusal(4096), "RC 5 1 5 ',---' 0"},
        {refusal(4097), "RC 5 2 6 ',---' 0"},
        {refusal(4098), "RC 5 3 7 ',---' 0"},
        {EncodeOutcome::writeFailed("write failed on port 2"), "RC 5 4 8 ',---' 0"},
        {EncodeOutcome::writeFailed("write failed on port 3"), "RC 5 5 8 ',---' 0"},
        {EncodeOutcome::writeFailed("write failed on port 3"), "RC 5 6 8 ',---' 0"},
    };
    for (const Step& step : steps) {
        fx.ports.outcome = step.outcome;
        fx.ports.outcome.protocol = "COX";
        route(step.command);
    }
    // Letting the limiter's window pass makes the next refusal log a line that carries the
    // held-back count.
    fx.host.advance(FaultLimiter::kDefaultWindowMs);
    fx.ports.outcome = refusal(4099);
    fx.ports.outcome.protocol = "COX";
    route("RC 5 7 5 ',---' 0");

    std::vector<std::string> lines;
    for (const auto& f : fx.debug.faults) lines.push_back(f.line);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Route 1 to 5 on device 5 refused by COX: 4096 commands already wait "
                         "for the router's answers",
                         "Route 4 to 8 on device 5 not sent by COX: write failed on port 2",
                         "Route 5 to 8 on device 5 not sent by COX: write failed on port 3",
                         "Route 7 to 5 on device 5 refused by COX: 4099 commands already wait "
                         "for the router's answers (2 more like it held back)",
                     }));
}

// With a revertive delay, the new source waits in delayedTally. The tally stays 0 and nothing is
// reported yet.
TEST_F(Routing, RevertiveDelayParksTheTally) {
    st.settings.revertiveMode = kDriverMode;
    st.settings.revertiveDelay = 250;
    route("RC 5 4 6 ',---' 0");
    EXPECT_EQ(st.tally[6], 0);
    EXPECT_EQ(st.delayedTally[6], 4);
    EXPECT_TRUE(revertives().empty());
}

// A locked destination keeps its source, even in simulation. No route is sent, and the poll-style
// reply shows the held source 2.
TEST_F(Routing, LockedDestinationOnlyReportsItsState) {
    st.lock[3] = 1;
    st.tally[3] = 2;
    st.settings.simulation = 1;
    route("RC 5 5 3 ',---' 0");
    EXPECT_EQ(st.tally[3], 2);
    EXPECT_TRUE(fx.ports.routes.empty());
    EXPECT_EQ(revertives(), std::vector<std::string>{"RR 005 003 002"});
}

// Protocol 17 is marked unspoken by the fake ports, so no route call is made. In driver mode the
// tally of 1 still becomes 2.
TEST_F(Routing, UnknownProtocolSendsNothingButDriverTallyStillRuns) {
    st.slots[1].protocolId = 17;
    fx.ports.unspoken.insert(17);
    st.settings.revertiveMode = kDriverMode;
    route("RC 5 2 1 ',---' 0");
    EXPECT_TRUE(fx.ports.routes.empty());
    EXPECT_EQ(st.tally[1], 2);
}

// Emptying slot 2 leaves destination 6 without a slot, so nothing is encoded.
TEST_F(Routing, DestinationWithoutSlotIsNotEncoded) {
    st.slots[2] = PortSlot{};
    route("RC 5 2 6 ',---' 0");
    EXPECT_TRUE(fx.ports.routes.empty());
}

// "RC 5 6 3" is destination 6 and source 3, which gives {2, 3, 6}. In simulation "RC 5 2 4" writes
// source 4 to destination 2.
TEST_F(Routing, DestToSourcePass) {
    st.settings.sourceToDest = 0;
    st.settings.destToSource = 1;
    route("RC 5 6 3 ',---' 0");  // destination 6, source 3
    EXPECT_EQ(fx.ports.routes, (std::vector<RouteCall>{{2, 3, 6}}));

    st.settings.simulation = 1;
    route("RC 5 2 4 ',---' 0");
    EXPECT_EQ(st.tally[2], 4);
    EXPECT_EQ(revertives(), std::vector<std::string>{"RR 005 002 004"});
}

// One command gives two routes, in pass order. Both destinations, 3 and 2, are in slot 1.
TEST_F(Routing, BothPassesRunForOneCommand) {
    st.settings.destToSource = 1;
    route("RC 5 2 3 ',---' 0");
    EXPECT_EQ(fx.ports.routes, (std::vector<RouteCall>{{1, 2, 3}, {1, 3, 2}}));
}

TEST_F(Routing, RoutingDebugLineOnlyOnSourceToDestPass) {
    st.settings.debugMode = 1;
    st.settings.destToSource = 1;
    route("RC 5 2 3 ',---' 0");
    int routingLines = 0;
    // Counts every debug line that mentions ROUTING. The destination-to-source pass must add none.
    for (auto& l : fx.debug.lines) routingLines += l.find("ROUTING") != std::string::npos;
    EXPECT_EQ(routingLines, 1);
    EXPECT_TRUE(fx.debug.contains("<VX>-ROUTING 2 to 3"));
}

// The external driver gets the destination in wParam and the source in lParam, and the ports are
// never called.
TEST_F(Routing, ExternalModeSends2738) {
    st.settings.driverMode = kExternal;
    st.externalDriver = 0x900;
    route("RC 5 4 2 ',---' 0");
    auto sent = fx.link.to(kMsgExternalRoute);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, 0x900u);
    EXPECT_EQ(sent[0].wParam, 2u);
    EXPECT_EQ(sent[0].lParam, 4);
    EXPECT_TRUE(fx.ports.routes.empty());
}

// Tallies 4097 and -2 are printed as -01 and stored back as -1. Both -1 and 4096 are printed as
// they stand.
TEST_F(Routing, OutOfRangeTalliesAreRepairedWhenReported) {
    st.tally[1] = 4097;
    st.tally[2] = -2;
    st.tally[3] = -1;
    st.tally[4] = 4096;
    revertiveReport(d, 1, 4, kPollReply, 0);
    EXPECT_EQ(revertives(), (std::vector<std::string>{"RR 005 001 -01", "RR 005 002 -01",
                                                      "RR 005 003 -01", "RR 005 004 4096"}));
    EXPECT_EQ(st.tally[1], -1);
    EXPECT_EQ(st.tally[2], -1);
}

// In RxOnly no revertive reaches NEXUS, but partner tally messages still go out, four for two
// destinations. lParam holds the tally in the high 16 bits and the destination in the low ones:
// destination 2 with tally 3 gives (3 << 16) | 2 = 196610. The unset destination 3 gives 3. The
// counter stays at 7 and the panel is still refreshed.
TEST_F(Routing, RxOnlySuppressesNexusButNotPartners) {
    fx.panel.setText(kCtlRevertiveCount, "00000000");  // a panel shows the counter
    st.redundancy = kRxOnly;
    st.externalClient = 0x500;
    st.externalDriver = 0x600;
    st.tally[2] = 3;
    st.revertiveCounter = 7;
    dispatchCommand(d, "RP 5 2 3 0");
    EXPECT_TRUE(revertives().empty());
    auto partner = fx.link.to(kMsgPartnerTally);
    ASSERT_EQ(partner.size(), 4u);
    // The external driver first, then the client, each destination in order.
    EXPECT_EQ(partner[0].to, 0x600u);
    EXPECT_EQ(partner[0].wParam, 5u);
    EXPECT_EQ(partner[0].lParam, (3 << 16) | 2);
    EXPECT_EQ(partner[1].lParam, 3);
    EXPECT_EQ(partner[2].to, 0x500u);
    EXPECT_EQ(fx.panel.text(kCtlRevertiveCount), "00000007");
}

// Polling 1..3 adds three to the counter. The field shows it in eight digits, and a count wider
// than that, such as 4294967295, shows in full. The range 5..4 is empty, so it adds nothing.
TEST_F(Routing, RevertiveCounterAndPanelField) {
    fx.panel.setText(kCtlRevertiveCount, "00000000");  // a panel shows the counter
    dispatchCommand(d, "RP 5 1 3 0");
    EXPECT_EQ(st.revertiveCounter, 3u);
    EXPECT_EQ(fx.panel.text(kCtlRevertiveCount), "00000003");
    st.revertiveCounter = 4294967295u;        // wider than the field
    revertiveReport(d, 5, 4, kPollReply, 0);  // empty range still shows the count
    EXPECT_EQ(st.revertiveCounter, 4294967295u);
    EXPECT_EQ(fx.panel.text(kCtlRevertiveCount), "4294967295");
}

// Without a counter field set on the panel, counting goes on but no field is created.
TEST_F(Routing, WithoutAPanelTheCounterHasNoField) {
    dispatchCommand(d, "RP 5 1 3 0");
    EXPECT_EQ(st.revertiveCounter, 3u);
    EXPECT_FALSE(fx.panel.has(kCtlRevertiveCount));
}

// The revertive text is "RR %03d %03d %03d" as printf writes it, for every
// value an int can hold: a minus sign counts within the width.
TEST(RevertiveText, MatchesPrintfAtTheEdges) {
    struct Case {
        int32_t device, dest, value;
        const char* text;
    };
    const Case cases[] = {
        {5, 1, 3, "RR 005 001 003"},
        {5, 4, -1, "RR 005 004 -01"},  // unknown
        {5, 4, 0, "RR 005 004 000"},
        {999, 4096, 4096, "RR 999 4096 4096"},
        {7, 12, -12, "RR 007 012 -12"},
        {7, 123, -123, "RR 007 123 -123"},
        {1000, 99, 10, "RR 1000 099 010"},
        {0, 0, 0, "RR 000 000 000"},
        {INT32_MIN, INT32_MIN, INT32_MIN, "RR -2147483648 -2147483648 -2147483648"},
        {INT32_MAX, INT32_MAX, INT32_MAX, "RR 2147483647 2147483647 2147483647"},
    };
    for (const Case& c : cases) {
        char text[kRevertiveTextSize];
        std::memset(text, 'x', sizeof text);
        const size_t length = writeRevertiveText(text, c.device, c.dest, c.value);
        char expected[64];
        std::snprintf(expected, sizeof expected, "RR %03d %03d %03d", c.device, c.dest, c.value);
        EXPECT_STREQ(text, c.text) << c.text;
        EXPECT_STREQ(text, expected) << c.text;
        EXPECT_EQ(length, std::strlen(c.text)) << c.text;
    }
}

// Virtual routing leaves the table entries as they are: whatever they hold
// reaches NEXUS as printf wrote it.
TEST_F(Routing, VirtualEntriesOfAnyValueReachNexusUnchanged) {
    st.settings.firstVirtual = 7;
    st.virtualRoute[8] = -40;
    st.virtualRoute[3] = 123456;
    revertiveReport(d, 8, 8, kPollReply, 0);
    revertiveReport(d, 3, 3, kPollReply, 0);
    EXPECT_EQ(revertives(), (std::vector<std::string>{"RR 005 008 -40", "RR 005 003 123456"}));
}

// A call naming device 6 sends nothing. With 0 as its last argument, all 8 destinations are
// reported. With 2, the filter set by setSourceFilter applies: its high 16 bits hold the type and
// its low 16 bits the source. Type 2 and source 4 give (2 << 16) | 4 = 131076 and select
// destinations 1, 6 and 8.
TEST_F(Routing, RevertivesBySource) {
    st.tally[1] = 4;
    st.tally[6] = 4;
    st.tally[7] = 1;
    st.tally[8] = 4;              // the last destination
    revertivesBySource(d, 6, 0);  // another device
    EXPECT_TRUE(revertives().empty());
    revertivesBySource(d, 5, 0);
    EXPECT_EQ(revertives().size(), 8u);

    struct Case {
        uint16_t type;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> onFour = {"RR 005 001 004", "RR 005 006 004", "RR 005 008 004"};
    // Only filter types 0 and 2 select by source.
    const Case cases[] = {{0, onFour}, {1, {}}, {2, onFour}, {3, {}}, {0xFFFF, {}}};
    for (const Case& c : cases) {
        fx.link.sent.clear();
        setSourceFilter(d, (static_cast<int64_t>(c.type) << 16) | 4);
        revertivesBySource(d, 5, 2);
        EXPECT_EQ(revertives(), c.expected) << "filter type " << c.type;
    }
}

// readCommandFields stores the requested 3 to 4. The mapped pair 3, 4 gives only the request line,
// and 10, 20 gives the changed line. With 0 and -1, both "Cannot route" lines come before the
// changed line.
TEST_F(Routing, MappedRouteTraceLines) {
    readCommandFields(d, "RC 5 3 4 ',---' 0", 5);
    mappedRouteTrace(d, 3, 4);
    mappedRouteTrace(d, 10, 20);
    mappedRouteTrace(d, 0, -1);
    EXPECT_EQ(fx.debug.lines,
              (std::vector<std::string>{
                  "Request to route 3 to 4 on device 5",
                  "Request to route 3 to 4 changed by device 5 IndexMapping to route real 10 to 20",
                  "Cannot route because source 3 is NOT mapped in device 5 sourceMapping ini file",
                  "Cannot route because dest 4 is NOT mapped in device 5 destMapping ini file",
                  "Request to route 3 to 4 changed by device 5 IndexMapping to route real 0 to -1",
              }));
}

// The tally is written as plain decimal. Destinations outside the fixture's 1..8, such as 4096 and
// 0, leave the buffer as it was.
TEST_F(Routing, TallyTextRange) {
    st.tally[3] = 12;
    char buf[16] = "untouched";
    tallyText(d, 3, buf, sizeof buf);
    EXPECT_STREQ(buf, "12");
    std::strcpy(buf, "untouched");
    tallyText(d, 4096, buf, sizeof buf);
    EXPECT_STREQ(buf, "untouched");
    tallyText(d, 0, buf, sizeof buf);
    EXPECT_STREQ(buf, "untouched");
}

}  // namespace

namespace {

// In the destination-to-source pass with simulation, the tally is written at once even though a
// revertive delay is set, and delayedTally holds the same source.
TEST_F(Routing, DestToSourceTallySurvivesTheDelayedTallyTable) {
    st.settings.sourceToDest = 0;
    st.settings.destToSource = 1;
    st.settings.simulation = 1;
    st.settings.revertiveDelay = 250;
    route("RC 5 2 4 ',---' 0");  // destination 2, source 4: written at once in this pass
    EXPECT_EQ(st.tally[2], 4);
    EXPECT_EQ(st.delayedTally[2], 4);
}

}  // namespace
