/*
 * Tests the driver's virtual-route table through dispatched RC commands and through
 * resolveVirtual, followVirtuals and revertiveReport called directly. Each test checks the
 * virtualRoute entries, the route calls seen by the fake ports, the tallies, and the poll-reply RR
 * messages on the fake link. In these tests each RouteCall triple reads as slot 1's protocol 2,
 * then the source, then the destination. The fixture puts the first virtual at 100 and the park
 * source at 9, and starts every virtual on source 9.
 */
#include <gtest/gtest.h>

#include "core/commands.h"
#include "core/revertives.h"
#include "core/virtual_routes.h"
#include "tests/support/fakes.h"

using namespace kora;
using namespace kora::test;

namespace {

// FV 100 with 120 sources and destinations, all real destinations on one
// slot, the driver keeping its own tallies so that routes show up at once.
struct Virtuals : ::testing::Test {
    // Device 5 is why every command is "RC 5 ..." and every expected revertive begins "RR 005".
    DriverFixture fx{5, 120, 120};
    Driver& d = fx.driver;
    DeviceState& st = fx.state();

    void SetUp() override {
        st.settings.firstVirtual = 100;
        st.settings.parkSource = 9;
        st.settings.revertiveMode = kDriverMode;
        st.slots[1].protocolId = 2;
        st.slots[1].minDest = 1;
        st.slots[1].maxDest = 99;
        // Because of this, a virtual that is never routed, such as locked 110, still holds 9. Real
        // destinations start at 0.
        for (int v = 100; v <= 120; ++v) st.virtualRoute[v] = 9;
    }
    // Only poll-reply texts are kept, so other traffic on the fake link does not disturb the
    // expected lists.
    std::vector<std::string> revertives() const { return fx.link.texts(kMsgPollReply); }
};

// Destination 4 reaches 110 through 111, so setting 110 to source 5 routes 5 to both 3 and 4. Each
// follower's revertive names its own direct virtual (110 or 111), not the end of the chain.
TEST_F(Virtuals, RealSourceToVirtualDestinationFollowsChains) {
    st.virtualRoute[3] = 110;  // follows 110 directly
    st.virtualRoute[4] = 111;  // follows 111, which follows 110
    st.virtualRoute[111] = 110;
    dispatchCommand(d, "RC 5 5 110 ',---' 0");
    EXPECT_EQ(st.virtualRoute[110], 5);
    EXPECT_EQ(fx.ports.routes, (std::vector<RouteCall>{{2, 5, 3}, {2, 5, 4}}));
    EXPECT_EQ(st.tally[3], 5);
    // Real destinations that follow a virtual source report the virtual number.
    EXPECT_EQ(revertives(),
              (std::vector<std::string>{"RR 005 110 005", "RR 005 003 110", "RR 005 004 111"}));
}

// The first command puts 110 on source 5. Clearing the recorded routes and messages leaves only
// the second command's effects. Destination 7 stores 110 but is routed source 5.
TEST_F(Virtuals, VirtualSourceToRealDestinationRoutesTheResolvedSource) {
    dispatchCommand(d, "RC 5 5 110 ',---' 0");
    fx.ports.routes.clear();
    fx.link.sent.clear();
    dispatchCommand(d, "RC 5 110 7 ',---' 0");
    EXPECT_EQ(st.virtualRoute[7], 110);
    EXPECT_EQ(fx.ports.routes, (std::vector<RouteCall>{{2, 5, 7}}));
    EXPECT_EQ(revertives(), std::vector<std::string>{"RR 005 007 110"});
}

// A real destination put on a virtual source whose route the router did not
// take follows nothing: it shows what the router holds.
TEST_F(Virtuals, ARefusedRouteToAVirtualSourceShowsWhatTheRouterHolds) {
    // The fake ports refuse the route, so tally 7 stays at 3. The entry for 7 then takes the tally
    // (3) instead of 110, and that is what is reported.
    st.virtualRoute[110] = 5;
    st.tally[7] = 3;
    fx.ports.outcome = EncodeOutcome::refused("source 5 is outside 6..9 on the wire");
    dispatchCommand(d, "RC 5 110 7 ',---' 0");
    EXPECT_EQ(fx.ports.routes, (std::vector<RouteCall>{{2, 5, 7}}));
    EXPECT_EQ(st.tally[7], 3);
    EXPECT_EQ(st.virtualRoute[7], 3);
    EXPECT_EQ(revertives(), std::vector<std::string>{"RR 005 007 003"});
}

// A write failure on the follower leaves 110 on source 5 but drops destination 3 back to its tally
// 9.
TEST_F(Virtuals, AFollowerWhoseRouteIsRefusedStopsFollowing) {
    st.virtualRoute[3] = 110;
    st.tally[3] = 9;
    fx.ports.outcome = EncodeOutcome::writeFailed("port 1 is not open");
    dispatchCommand(d, "RC 5 5 110 ',---' 0");
    EXPECT_EQ(fx.ports.routes, (std::vector<RouteCall>{{2, 5, 3}}));
    EXPECT_EQ(st.tally[3], 9);
    EXPECT_EQ(st.virtualRoute[3], 9);
    EXPECT_EQ(revertives(), (std::vector<std::string>{"RR 005 110 005", "RR 005 003 009"}));
}

// In router mode with reAssert 0, a tally already equal to the resolved source (5) needs no route
// call. The revertive goes out at once.
TEST_F(Virtuals, VirtualSourceAlreadyOnTheRouterIsReportedAtOnce) {
    st.settings.revertiveMode = kRouterMode;
    st.settings.reAssert = 0;
    st.virtualRoute[110] = 5;
    st.tally[7] = 5;
    dispatchCommand(d, "RC 5 110 7 ',---' 0");
    EXPECT_TRUE(fx.ports.routes.empty());
    EXPECT_EQ(revertives(), std::vector<std::string>{"RR 005 007 110"});
}

// A virtual routed to itself keeps its entry (5) and is still reported. Its follower 8 is still
// routed source 5.
TEST_F(Virtuals, VirtualOnItselfIsNotSetButStillReportedAndFollowed) {
    st.virtualRoute[110] = 5;
    st.virtualRoute[8] = 110;
    dispatchCommand(d, "RC 5 110 110 ',---' 0");
    EXPECT_EQ(st.virtualRoute[110], 5);
    ASSERT_FALSE(revertives().empty());
    EXPECT_EQ(revertives().front(), "RR 005 110 005");
    EXPECT_EQ(fx.ports.routes, (std::vector<RouteCall>{{2, 5, 8}}));
}

// With 101 and 102 following each other, resolving either one gives 0. Tally 6 holds 3, not the
// park source, so following makes a route of 9 to 6.
TEST_F(Virtuals, CycleResolvesToParkSource) {
    st.virtualRoute[101] = 102;
    st.virtualRoute[102] = 101;
    st.virtualRoute[6] = 101;
    EXPECT_EQ(resolveVirtual(st, 6), 0);
    EXPECT_EQ(resolveVirtual(st, 101), 0);
    st.tally[6] = 3;
    followVirtuals(d, 0);
    // Resolve gives 0, which the route request turns into the park source.
    EXPECT_EQ(fx.ports.routes, (std::vector<RouteCall>{{2, 9, 6}}));
}

// Worked chains: 2 goes through 105 and 106 to 7. A link to 5000 (out of range), a self-link on
// 107, and destinations 0 or 5000 all give 0.
TEST_F(Virtuals, ResolveTable) {
    st.virtualRoute[1] = 4;
    st.virtualRoute[2] = 105;
    st.virtualRoute[105] = 106;
    st.virtualRoute[106] = 7;
    st.virtualRoute[3] = 5000;  // beyond the tables: broken chain
    st.virtualRoute[107] = 107;
    struct Case {
        int dest, expected;
    };
    for (Case c : {Case{1, 4}, Case{2, 7}, Case{105, 7}, Case{3, 0}, Case{107, 0}, Case{0, 0},
                   Case{5000, 0}})
        EXPECT_EQ(resolveVirtual(st, c.dest), c.expected) << c.dest;
}

// followVirtuals resets a self-referencing virtual to 0 and logs it when debugMode is on.
TEST_F(Virtuals, FollowClearsVirtualOnItself) {
    st.settings.debugMode = 1;
    st.virtualRoute[115] = 115;
    followVirtuals(d, 0);
    EXPECT_EQ(st.virtualRoute[115], 0);
    EXPECT_TRUE(fx.debug.contains("<VX>-Deleting virtual source to same dest"));
}

// A locked destination keeps its entry and only reports it: 110 keeps 9, and 7 keeps its initial
// 0, reported as 000.
TEST_F(Virtuals, LockedDestinationsOnlyReport) {
    st.lock[110] = 1;
    st.lock[7] = 1;
    dispatchCommand(d, "RC 5 5 110 ',---' 0");
    dispatchCommand(d, "RC 5 110 7 ',---' 0");
    EXPECT_EQ(st.virtualRoute[110], 9);
    EXPECT_EQ(st.virtualRoute[7], 0);
    EXPECT_TRUE(fx.ports.routes.empty());
    EXPECT_EQ(revertives(), (std::vector<std::string>{"RR 005 110 009", "RR 005 007 000"}));
}

TEST_F(Virtuals, RealToRealSetsEntryAndRoutes) {
    dispatchCommand(d, "RC 5 4 2 ',---' 0");
    EXPECT_EQ(st.virtualRoute[2], 4);
    EXPECT_EQ(fx.ports.routes, (std::vector<RouteCall>{{2, 4, 2}}));
}

// An empty real entry (dest 1) is filled from its tally 3. An entry naming a virtual (dest 2 on
// 104) is kept and reported instead of the tally 4.
TEST_F(Virtuals, ReportMirrorsRealTalliesButKeepsVirtualSources) {
    st.tally[1] = 3;
    st.virtualRoute[1] = 0;
    st.tally[2] = 4;
    st.virtualRoute[2] = 104;
    revertiveReport(d, 1, 2, kPollReply, 0);
    EXPECT_EQ(st.virtualRoute[1], 3);
    EXPECT_EQ(st.virtualRoute[2], 104);
    EXPECT_EQ(revertives(), (std::vector<std::string>{"RR 005 001 003", "RR 005 002 104"}));
}

}  // namespace
