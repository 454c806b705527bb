// Commands as a careless or hostile client might send them: random mixes of
// letters, numbers at and beyond every limit, quotes and blanks. The driver
// must stay within its tables (the sanitizers watch) and keep its invariants.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "core/commands.h"
#include "core/revertives.h"
#include "tests/support/fakes.h"

using namespace kora;
using namespace kora::test;

namespace {

// One call in four gives a plain number from -5 to 130, which falls on both sides of 120, the
// source and destination count this test's fixture is built with. The other three calls pick from
// the edge table. Besides large values, that table holds an empty field, a number with trailing
// letters and a number with a plus sign, so every command parser meets each of them.
std::string randomNumber(std::mt19937& rng) {
    static const char* const edges[] = {
        "0",           "1",          "-1", "4096",  "4097", "65535", "-2",  "2147483647",
        "-2147483648", "9999999999", "",   "12abc", "+7",   "120",   "100", "99"};
    std::uniform_int_distribution<int> pick(0, 3);
    if (pick(rng) == 0) return std::to_string(std::uniform_int_distribution<int>(-5, 130)(rng));
    return edges[std::uniform_int_distribution<size_t>(0, std::size(edges) - 1)(rng)];
}

// Repeated letters weight the draw. R is half of the heads and C is four of the ten kinds, so
// about one command in five begins "RC" (1/2 × 4/10). Each distribution's upper bound is one less
// than the letter count, so the terminating zero of either array is never picked.
std::string randomCommand(std::mt19937& rng) {
    static const char heads[] = "RXRXRZ";
    static const char kinds[] = "CFLMPQCCCZ";
    std::string text;
    text += heads[std::uniform_int_distribution<size_t>(0, 5)(rng)];
    text += kinds[std::uniform_int_distribution<size_t>(0, 9)(rng)];
    // Nine commands in ten put a blank after the head. The tenth glues its first field to the
    // head.
    text += std::uniform_int_distribution<int>(0, 9)(rng) ? " " : "";
    // Up to eight fields go into one command. That is more than the routing commands in these
    // tests carry, so surplus fields are exercised too.
    const int fields = std::uniform_int_distribution<int>(0, 8)(rng);
    for (int k = 0; k < fields; ++k) {
        switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
            case 0:
                // A quote followed by up to 300 n's and no closing quote: an unclosed quoted field
                // of any length up to 300.
                text += "'" + std::string(std::uniform_int_distribution<size_t>(0, 300)(rng), 'n');
                break;
            case 1:
                // The quoted field that the well-formed commands in these tests carry.
                text += "',---'";
                break;
            default:
                // The first field is "5", the fixture's device number, three times in four. Most
                // commands therefore pass the device check and reach the deeper checks. Later
                // fields, and the rest of the first ones, come from randomNumber.
                text += k == 0 && std::uniform_int_distribution<int>(0, 3)(rng) ? "5"
                                                                                : randomNumber(rng);
        }
        // Zero to two blanks follow each field. Zero joins it to the next field, which makes one
        // longer token.
        text += std::string(std::uniform_int_distribution<size_t>(0, 2)(rng), ' ');
    }
    return text;
}

// One set of driver settings for each instantiation. Before any command runs, each int field is
// copied into the setting of the same name.
struct RandomCase {
    const char* name;
    int firstVirtual;
    int fwdBuffDelay;
    int simulation;
    int destToSource;
};

class RandomCommands : public ::testing::TestWithParam<RandomCase> {};

// A route whose outcome is known whatever came before it: every destination is
// unlocked first, the source differs from the tally, and the queue is run dry.
// Then a poll of the destination must report the new source. True when it did.
bool routeAndPollProbe(DriverFixture& fx, std::mt19937& rng, bool simulation) {
    Driver& d = fx.driver;
    const int32_t dest = std::uniform_int_distribution<int32_t>(1, 99)(rng);
    int32_t source = std::uniform_int_distribution<int32_t>(1, 99)(rng);
    // The source is nudged up by one, wrapping 98 to 1 and 99 to 2, whenever it equals the tally
    // or the destination. A single nudge can land on the other forbidden value, so the check is
    // repeated. For example, source 40 with destination 40 and tally 41 becomes 41 and then 42.
    if (source == fx.state().tally[dest] || source == dest) source = source % 98 + 1;
    if (source == fx.state().tally[dest] || source == dest) source = source % 98 + 1;
    // The fake clock advances 500 ms for each forward-buffer entry still queued, which matches the
    // largest fwdBuffDelay among the cases. Entries the random commands left behind can then come
    // due before the probe's own commands are queued.
    fx.host.advance(500 * fx.state().forwardBuffer.pending.size());
    const size_t routesBefore = fx.ports.routes.size();
    // Unlocks destinations 1 to 120, so a lock set by a random RL cannot stop this route.
    commandEntry(d, "RL 5 1 120 0 0");
    commandEntry(d, format("RC 5 %d %d ',---' 0", source, dest).c_str());
    // Gives the route time to leave the forward buffer before the poll is made.
    fx.host.advance(500);
    // Clears the sent log so that only the poll's reply is compared below.
    fx.link.sent.clear();
    // Polls the range dest..dest, so exactly one reply is expected.
    commandEntry(d, format("RP 5 %d %d 0", dest, dest).c_str());
    const std::vector<std::string> expected = {format("RR 005 %03d %03d", dest, source)};
    EXPECT_EQ(fx.link.texts(kMsgPollReply), expected);
    // In simulation nothing reaches the ports, so only the reply is checked. Otherwise the first
    // route after routesBefore must be this one, with protocol 2 from slot 1, which serves every
    // destination here.
    if (!simulation) {
        const RouteCall sent{2, source, dest};
        EXPECT_GT(fx.ports.routes.size(), routesBefore) << "route " << source << " to " << dest;
        // The guard keeps a missing route from being indexed past the end of the vector. The
        // EXPECT_GT above already records that failure.
        if (fx.ports.routes.size() > routesBefore) {
            EXPECT_EQ(fx.ports.routes[routesBefore], sent);
        }
    }
    return fx.link.texts(kMsgPollReply) == expected;
}

TEST_P(RandomCommands, KeepTheTablesSound) {
    const RandomCase& c = GetParam();
    DriverFixture fx(5, 120, 120);
    Driver& d = fx.driver;
    DeviceState& st = fx.state();
    st.settings.firstVirtual = c.firstVirtual;
    st.settings.fwdBuffDelay = c.fwdBuffDelay;
    st.settings.simulation = c.simulation;
    st.settings.destToSource = c.destToSource;
    // In driver revertive mode a sent route updates the tally at once, and the probe's poll
    // depends on that.
    st.settings.revertiveMode = kDriverMode;
    // A random command with source 0 routes source 3.
    st.settings.parkSource = 3;
    // Slot 1 with protocol 2 serves destinations 1 to 120, so every destination in range has a
    // slot and routes can reach the ports.
    st.slots[1].protocolId = 2;
    st.slots[1].minDest = 1;
    st.slots[1].maxDest = 120;
    // Both lists are filled before the run, and the checks at the end require their line counts to
    // be unchanged.
    fx.panel.listsCreated = true;
    fx.panel.setLines(kCtlSourceList, std::vector<std::string>(121, "line"));
    fx.panel.setLines(kCtlDestList, std::vector<std::string>(120, "line"));
    // Only the forward-buffer timer is wired. Each time the fake host fires that timer,
    // forwardBufferTick runs.
    fx.host.setHandlers(nullptr, [&](int id) {
        if (id == kTimerForwardBuffer) forwardBufferTick(d);
    });
    startForwardBuffer(d);

    // A fixed seed makes every run send the same commands, so any failure repeats.
    std::mt19937 rng(12345);
    size_t revertivesSent = 0, routesSent = 0;
    int probesPassed = 0;
    constexpr int kCommands = 20000, kProbeEvery = 2000;
    for (int i = 0; i < kCommands; ++i) {
        commandEntry(d, randomCommand(rng).c_str());
        // The clock advances 1000 ms every 50 commands, so queued routes and timers run in the
        // middle of the stream and not only at the end.
        if (i % 50 == 0) fx.host.advance(1000);
        // Every 2000th command closes a block. The block's revertives and routes are added to the
        // totals, the ports are cleared and a probe runs.
        if ((i + 1) % kProbeEvery != 0) continue;
        revertivesSent +=
            fx.link.texts(kMsgPollReply).size() + fx.link.texts(kMsgBatchReply).size();
        routesSent += fx.ports.routes.size();
        fx.ports.routes.clear();
        probesPassed += routeAndPollProbe(fx, rng, c.simulation != 0);
        fx.link.sent.clear();
    }
    // Each of the ten probes must pass.
    EXPECT_EQ(probesPassed, kCommands / kProbeEvery);
    // A mix this large makes the driver report and route a great deal; a
    // driver that did nothing would pass every check of ranges below.
    EXPECT_GT(revertivesSent, 1000u);
    // In simulation no route ever reaches the router.
    if (c.simulation == 0) {
        EXPECT_GT(routesSent, 100u);
    } else {
        EXPECT_EQ(routesSent, 0u);
    }

    for (const auto& m : fx.link.sent) {
        if (m.msg != kMsgPollReply && m.msg != kMsgBatchReply) continue;
        int device = 0, dest = 0, value = 0;
        // ASSERT stops this test at the first text that does not hold three numbers, so the checks
        // that follow never read fields that were not filled in.
        ASSERT_EQ(std::sscanf(m.text.c_str(), "RR %d %d %d", &device, &dest, &value), 3) << m.text;
        // Printing the parsed numbers again with %03d must give back the same text, so padding and
        // sign are checked as well as the values.
        EXPECT_EQ(m.text, format("RR %03d %03d %03d", 5, dest, value));
        EXPECT_EQ(device, 5);
        EXPECT_TRUE(st.destValid(dest)) << m.text;
        // -1 is the value for an unknown source.
        EXPECT_TRUE(value >= -1 && value <= 120) << m.text;
    }
    for (const auto& r : fx.ports.routes) {
        EXPECT_TRUE(st.destValid(r.dest)) << r.dest;
        EXPECT_TRUE(r.source >= 0 && r.source <= 120) << r.source;
    }
    // Every destination up to kMaxDest must hold a tally in -1..120. Any destination above the 120
    // configured must have no lock set.
    for (int n = 1; n <= kMaxDest; ++n) {
        EXPECT_TRUE(st.tally[n] >= -1 && st.tally[n] <= 120) << n;
        if (n > 120) {
            EXPECT_EQ(st.lock[n], 0) << n;
        }
    }
    EXPECT_EQ(fx.panel.control(kCtlSourceList).lines.size(), 121u);
    EXPECT_EQ(fx.panel.control(kCtlDestList).lines.size(), 120u);
}

// Each case's name becomes the test name's suffix.
INSTANTIATE_TEST_SUITE_P(Settings, RandomCommands,
                         ::testing::Values(RandomCase{"plain", 0, 0, 0, 0},
                                           RandomCase{"simulation", 0, 0, 1, 1},
                                           RandomCase{"virtual", 100, 0, 1, 0},
                                           RandomCase{"virtualQueued", 100, 500, 0, 1}),
                         [](const ::testing::TestParamInfo<RandomCase>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
