// Window messages as a confused or hostile peer might send them: every message
// number the driver knows and some it does not, with device numbers right and
// wrong, extreme parameters and payloads of any size, WM_COPYDATA with any
// cbData. Each payload lives in a block of exactly its size, so the sanitizers
// see any access past it; the driver must keep its state within its ranges.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/revertives.h"
#include "tests/core/link_fixture.h"

using namespace kora;
using namespace kora::test;

namespace {

// The driver's known message numbers, plus bare numbers and 0, which are sent as they stand.
const uint32_t kMessages[] = {kMsgCommNotify,
                              kMsgCopyData,
                              kMsgNexusHere,
                              kMsgInterfaceCall,
                              kMsgWorkstation,
                              kMsgNetworkStatus,
                              kMsgDriverText,
                              kMsgNexusText,
                              kMsgSourceFilter,
                              kMsgRevertivesBySource,
                              kMsgClientCommand,
                              kMsgQueuedText,
                              kMsgDriverRegister,
                              kMsgDriverDeregister,
                              kMsgDriverTally,
                              kMsgTallyQuery,
                              kMsgDriverTallyQuiet,
                              kMsgClientRegister,
                              kMsgClientDeregister,
                              kMsgCommandText,
                              kMsgTallyText,
                              kMsgDriverRegisterAlt,
                              kMsgClientRegisterWm,
                              kMsgClientDeregisterAlt,
                              kMsgNexusPassThrough,
                              kMsgClientRegisterDll,
                              2179,
                              2180,
                              2181,
                              2190,
                              2732,
                              2733,
                              12345,
                              0};

// Each draw takes one of four kinds with equal odds: the device number, so that handlers comparing
// a parameter with it go on; a small value in -10..200; a full 64-bit draw; or an edge value from
// the table.
int64_t randomValue(std::mt19937_64& rng, int32_t device) {
    static const int64_t edges[] = {0,
                                    1,
                                    -1,
                                    2,
                                    3,
                                    4096,
                                    4097,
                                    65535,
                                    0x4000,
                                    0x7fffffff,
                                    -0x80000000LL,
                                    0x100000000LL,
                                    INT64_MIN,
                                    INT64_MAX};
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
        case 0:
            return device;
        case 1:
            return std::uniform_int_distribution<int64_t>(-10, 200)(rng);
        case 2:
            // The unsigned 64-bit draw is cast to signed, so about half of these values are
            // negative.
            return static_cast<int64_t>(rng());
        default:
            return edges[std::uniform_int_distribution<size_t>(0, std::size(edges) - 1)(rng)];
    }
}

// Half of the payloads are well-formed command texts with their terminator. The other half are 1
// to 700 random bytes, which may contain zeros anywhere.
std::vector<char> randomPayload(std::mt19937_64& rng) {
    static const char* const texts[] = {"RC 5 1 2 ',---' 0",      "RP 5 1 120 0",
                                        "NS 5 12 'TXRX=1' a b c", "NS 5 12 'txrx=3' x y z",
                                        "RL 5 1 3 1 0",           "XQ 5 1 5 7"};
    std::vector<char> bytes;
    if (std::uniform_int_distribution<int>(0, 1)(rng)) {
        const char* t = texts[std::uniform_int_distribution<size_t>(0, std::size(texts) - 1)(rng)];
        // strlen + 1 copies the terminating zero as part of the payload.
        bytes.assign(t, t + std::strlen(t) + 1);
    } else {
        // The size is at least 1, so bytes.back() below always exists.
        bytes.resize(std::uniform_int_distribution<size_t>(1, 700)(rng));
        for (char& c : bytes) c = static_cast<char>(rng());
    }
    // Sometimes without a terminator: a peer may send any bytes.
    if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) bytes.back() = 'x';
    return bytes;
}

// Commands from NEXUS whose outcome is known whatever the messages before them
// did: back to TxRx, every destination unlocked, one route, one poll. True
// when the poll reported the route.
bool routeAndPollProbe(LinkBench& bench, std::mt19937_64& rng) {
    // source is dest % 8 + 1, which stays in 1..8 and always differs from dest. For example, dest
    // 8 gives source 1.
    const int32_t dest = std::uniform_int_distribution<int32_t>(1, 8)(rng);
    const int32_t source = dest % 8 + 1;
    // Random messages may have left the driver in RxOnly, where polls do not reach NEXUS.
    bench.send(kMsgSetState, 2);
    bench.sendText(kMsgCommandText, "RL 5 1 8 0 0");
    bench.sendText(kMsgCommandText, format("RC 5 %d %d ',---' 0", source, dest));
    // Command texts are posted and run only when the host runs its posted work, so every step is
    // drained before the results are read.
    bench.fx.host.runPosted();
    bench.fx.link.sent.clear();
    bench.sendText(kMsgCommandText, format("RP 5 %d %d 0", dest, dest));
    bench.fx.host.runPosted();
    const std::vector<std::string> expected = {format("RR 005 %03d %03d", dest, source)};
    EXPECT_EQ(bench.fx.link.texts(kMsgPollReply), expected);
    // The poll reply alone could come from elsewhere, so the tally is checked as well.
    EXPECT_EQ(bench.st.tally[dest], source);
    return bench.fx.link.texts(kMsgPollReply) == expected;
}

TEST(RandomMessages, LeaveTheDriverSound) {
    // Each pass gets a fresh bench and its own seed: simulation first, then live routing.
    for (int simulation : {1, 0}) {
        LinkBench bench;
        bench.st.settings.simulation = simulation;
        bench.st.settings.revertiveMode = kDriverMode;
        // Gives replies and state reports a NEXUS window to go to.
        bench.st.nexus = kNexusWindow;
        bench.st.redundancy = kTxRx;
        std::mt19937_64 rng(99 + static_cast<unsigned>(simulation));
        size_t revertivesSent = 0;
        int probesPassed = 0;
        constexpr int kMessagesSent = 20000, kProbeEvery = 2000;
        for (int i = 0; i < kMessagesSent; ++i) {
            // The probe runs before the message of iterations 1999, 3999 and so on. Posted work is
            // drained first, so replies still queued are counted.
            if (i % kProbeEvery == kProbeEvery - 1) {
                bench.fx.host.runPosted();
                revertivesSent += bench.fx.link.texts(kMsgPollReply).size() +
                                  bench.fx.link.texts(kMsgBatchReply).size();
                probesPassed += routeAndPollProbe(bench, rng);
                bench.fx.link.sent.clear();
            }
            const uint32_t msg =
                kMessages[std::uniform_int_distribution<size_t>(0, std::size(kMessages) - 1)(rng)];
            // The same random value, taken as unsigned, since wParam is unsigned.
            const uint64_t wParam = static_cast<uint64_t>(randomValue(rng, bench.st.deviceNumber));
            const int64_t lParam = randomValue(rng, bench.st.deviceNumber);
            // Shape 0 sends no payload. Shape 1 attaches the bytes as raw data. Shape 2 wraps them
            // in a CopyData for kMsgCopyData and otherwise acts like shape 1.
            const int shape = std::uniform_int_distribution<int>(0, 2)(rng);
            if (shape == 0) {
                windowProc(bench.d, msg, wParam, lParam);
            } else {
                std::vector<char> bytes = randomPayload(rng);
                auto block = LinkBench::exactBlock(bytes.data(), bytes.size());
                MessageData data;
                CopyData cd;
                if (shape == 1 || msg != kMsgCopyData) {
                    data.payload = block.get();
                    data.size = static_cast<uint32_t>(bytes.size());
                } else {
                    // A random first field, the true byte count and the block.
                    cd = CopyData{static_cast<uint64_t>(rng()), static_cast<uint32_t>(bytes.size()),
                                  block.get()};
                    data.copyData = &cd;
                }
                windowProc(bench.d, msg, wParam, lParam, data);
            }
            // Draining posted work every 16 messages runs it between later messages rather than
            // all at the end.
            if (i % 16 == 0) bench.fx.host.runPosted();
        }
        // Runs whatever is still posted before the final checks.
        bench.fx.host.runPosted();
        EXPECT_EQ(probesPassed, kMessagesSent / kProbeEvery) << simulation;
        // Polls, queries and routes among the texts make the driver report
        // often; a driver that did nothing would pass the range checks below.
        EXPECT_GT(revertivesSent, 100u) << simulation;
        const DeviceState& st = bench.st;
        // Whatever values the state-setting messages carried, the state must be one of the two
        // redundancy states.
        EXPECT_TRUE(st.redundancy == kRxOnly || st.redundancy == kTxRx) << st.redundancy;
        for (int n = 1; n <= kMaxDest; ++n)
            EXPECT_TRUE(st.tally[n] >= -1 && st.tally[n] <= st.sourceCount) << n;
        for (const auto& m : bench.fx.link.sent) {
            // Messages 2187 and 2188 must start with device 005, whatever device numbers the
            // random messages carried.
            if (m.msg == 2187 || m.msg == 2188) {
                EXPECT_EQ(m.text.rfind("RR 005 ", 0), 0u) << m.text;
            }
        }
    }
}

}  // namespace
