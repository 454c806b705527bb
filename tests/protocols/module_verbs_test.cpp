// Modules on their own, over a fake context: what each tells the framework
// of a slot (heard, answered, a bad frame, a refused command) and of its
// tallies, with no driver and no port framework behind it.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/protocols/fake_context.h"

namespace kora::test::module_verbs_test {
namespace {

struct ModuleTest : ::testing::Test {
    FakeContext ctx{300, 40};

    std::unique_ptr<ProtocolModule> on(uint8_t protocol) {
        ctx.useSlot(1, protocol, 1, 16);
        return builtinModule(protocol);
    }
    bool used(const std::string& verb) const {
        return std::find(ctx.verbs.begin(), ctx.verbs.end(), verb) != ctx.verbs.end();
    }
};

// The router answers a SIMPLE poll with the source, or with "no source":
// the latter keeps the line alive but is not an answer.
struct SimpleAnswerCase {
    const char* name;
    uint8_t answer;
    int32_t stored;
    bool answered, refused;
};

class SimpleAnswerTest : public ModuleTest,
                         public ::testing::WithParamInterface<SimpleAnswerCase> {};

TEST_P(SimpleAnswerTest, TellsTheSlotsStateAndStoresTheTallyAtOnce) {
    const SimpleAnswerCase& c = GetParam();
    auto module = on(kSimple);
    EXPECT_TRUE(module->poll(ctx, 3).wentOut());
    EXPECT_EQ(ctx.written[1], (std::vector<Bytes>{{0x02}}));
    ctx.feed(*module, 1, {c.answer});
    EXPECT_TRUE(used("heard 1"));
    EXPECT_EQ(used("answered 1"), c.answered);
    EXPECT_EQ(used("refused 1"), c.refused);
    ASSERT_EQ(ctx.stored.size(), 1u);
    EXPECT_EQ(ctx.stored[0].dest, 3);
    EXPECT_EQ(ctx.stored[0].source, c.stored);
    EXPECT_FALSE(ctx.stored[0].rule.delayed);
    EXPECT_FALSE(module->lineBusy(1));
}

INSTANTIATE_TEST_SUITE_P(Answers, SimpleAnswerTest,
                         ::testing::Values(SimpleAnswerCase{"Source", 0x04, 5, true, false},
                                           SimpleAnswerCase{"NoSource", 0xFF, -1, false, true}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// The BTSESSWITCH router says nothing of a route that changes nothing: the
// module has the held tally reported again and tells the external driver.
TEST_F(ModuleTest, BtsReportsAnUnchangedRouteItself) {
    auto module = on(kBtsEsSwitch);
    ctx.state.tally[4] = 7;
    module->route(ctx, 7, 4);
    const std::vector<std::string> reports = {"report unchanged 4", "tell external 4=7"};
    EXPECT_TRUE(std::search(ctx.verbs.begin(), ctx.verbs.end(), reports.begin(), reports.end()) !=
                ctx.verbs.end());
    ctx.verbs.clear();
    module->route(ctx, 8, 4);  // a change: the router's tally frame tells it
    EXPECT_FALSE(used("report unchanged 4"));
    EXPECT_TRUE(ctx.stored.empty());
}

// VISTEK: a router message that wants an acknowledgement gets one; a
// message of no known type is a bad frame. Either answers the transmissions.
const Bytes kAcknowledge{'.', 'A', '\r'};

struct VistekMessageCase {
    const char* text;
    std::vector<Bytes> written;
    bool bad;
};

class VistekMessageTest : public ModuleTest,
                          public ::testing::WithParamInterface<VistekMessageCase> {};

TEST_P(VistekMessageTest, IsAcknowledgedOrCounted) {
    const VistekMessageCase& c = GetParam();
    auto module = on(kVistek);
    ctx.feedText(*module, 1, c.text);
    EXPECT_EQ(ctx.written[1], c.written);
    EXPECT_EQ(used("bad frame 1"), c.bad);
    EXPECT_TRUE(used("heard 1"));
    EXPECT_TRUE(used("answered 1"));
    EXPECT_TRUE(ctx.stored.empty());
}

INSTANTIATE_TEST_SUITE_P(Messages, VistekMessageTest,
                         ::testing::Values(VistekMessageCase{".E\r", {kAcknowledge}, false},
                                           VistekMessageCase{".P\r", {kAcknowledge}, false},
                                           VistekMessageCase{".Q\r", {}, true}));

// Each slot gathers its own frame: bytes of one slot never complete another's.
TEST_F(ModuleTest, SlotsGatherTheirFramesApart) {
    auto module = on(kVistek);
    ctx.useSlot(2, kVistek, 17, 32);
    ctx.feedText(*module, 1, ".AV5,");
    ctx.feedText(*module, 2, ".AV20,3\r");
    ctx.feedText(*module, 1, "12\r");
    EXPECT_EQ(ctx.state.tally[5], 12);
    EXPECT_EQ(ctx.state.tally[20], 3);
}

}  // namespace
}  // namespace kora::test::module_verbs_test
