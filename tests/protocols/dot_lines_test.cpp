// The protocols whose messages run from '.' to CR (VISTEK, QUARTZ): a reply
// split across reads, stray bytes before it, an over-long line, noise and a
// silent router, each checked once per protocol.
#include <gtest/gtest.h>

#include "tests/protocols/protocol_fixture.h"

namespace kora::test::dot_lines_test {
namespace {

struct DotLineCase {
    const char* name;
    uint8_t protocol;
    // The router's reply putting source s on destination d.
    std::string (*reply)(int32_t d, int32_t s);
};

std::string vistekReply(int32_t d, int32_t s) {
    return format(".AV%d,%d\r", d, s);
}
std::string quartzReply(int32_t d, int32_t s) {
    return format(".AV%03d,%04d\r", d, s);
}

const DotLineCase kCases[] = {{"Vistek", 5, vistekReply}, {"Quartz", 10, quartzReply}};

// 20 sources, 40 destinations; slot 1 serves 1..40 on COM 2 (port index 1).
class DotLinesTest : public ProtocolFixture, public ::testing::TestWithParam<DotLineCase> {
  public:
    DotLinesTest() : ProtocolFixture(builtinProtocols(), 20, 40) {
        useSlot(1, GetParam().protocol, 2, 1, 40);
        ports.openAllPorts();
        state().tally.fill(0);
    }
    void reply(const std::string& text) { receiveText(1, text); }
    std::string good(int32_t d, int32_t s) const { return GetParam().reply(d, s); }
};

TEST_P(DotLinesTest, AReplySplitAcrossReadsIsAssembled) {
    const std::string text = good(3, 12);
    serial.readLimit = 1;
    reply(text.substr(0, 4));
    reply(text.substr(4, text.size() - 5));
    EXPECT_EQ(state().tally[3], 0);
    reply("\r");
    EXPECT_EQ(state().tally[3], 12);
}

// A '.' always starts a new message: a stray byte, a line without a '.' or a
// cut-off message before a good reply never costs that reply.
TEST_P(DotLinesTest, AGoodReplyAfterStrayBytesIsParsed) {
    const std::string cutOff = good(7, 6).substr(0, 6);
    for (const std::string& stray :
         {std::string("."), std::string("x.y"), cutOff, std::string("noise\r"), std::string(".."),
          std::string("\r.A")}) {
        state().tally[7] = 0;
        link.sent.clear();
        reply(stray);
        reply(good(7, 9));
        EXPECT_EQ(state().tally[7], 9) << stray;
        EXPECT_EQ(revertives(), (std::vector<std::string>{"RR 005 007 009"})) << stray;
    }
}

TEST_P(DotLinesTest, ALineLongerThan254BytesIsDroppedAndTheNextOneParsed) {
    const std::string text = good(3, 12);
    const std::string head = text.substr(0, text.size() - 1);
    reply(head + std::string(255 - text.size(), ' ') + "\r");  // 255 bytes
    EXPECT_EQ(state().tally[3], 0);
    reply(head + std::string(254 - text.size(), ' ') + "\r");  // 254 bytes
    EXPECT_EQ(state().tally[3], 12);
}

TEST_P(DotLinesTest, RandomBytesWithoutADotNeverChangeATallyNorStallTheReceiver) {
    const DestTable before = state().tally;
    feedNoise(1, 4321, 300, '.');
    EXPECT_EQ(state().tally, before);
    EXPECT_TRUE(revertives().empty());
    reply(good(3, 12));
    EXPECT_EQ(state().tally[3], 12);
}

TEST_P(DotLinesTest, ASilentRouterFailsTheSlotAndAReplyRestoresIt) {
    state().settings.commErrorLimit = 3;
    state().settings.goRxOnlyOnComFail = -1;
    for (int i = 0; i < 3; ++i) ports.pollTick();
    EXPECT_EQ(slot(1).commFailed, 1);
    EXPECT_EQ(stateReports(), std::vector<uint64_t>{5});
    reply(good(1, 4));
    EXPECT_EQ(slot(1).commFailed, 0);
    EXPECT_EQ(state().tally[1], 4);
    EXPECT_EQ(stateReports(), (std::vector<uint64_t>{5, 2}));
}

INSTANTIATE_TEST_SUITE_P(Protocols, DotLinesTest, ::testing::ValuesIn(kCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
}  // namespace kora::test::dot_lines_test
