// The bus between real sockets: each peer is a Bus of its own, run by its own
// thread, in a private desktop directory.
#include "platform/bus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/bus_test_support.h"

namespace kora::bus {
namespace {

using testing::fdReadable;
using testing::LogRecorder;
using testing::PeerThread;
using testing::runUntil;
using testing::TempDesktop;

// A thread-safe list of what the window procedures saw.
class Journal {
  public:
    // Appends under the mutex, because window procedures running on peer threads add entries while
    // the test thread reads them.
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    // Returns a copy taken under the lock, so the caller can compare it freely while peers may
    // still be adding.
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

  private:
    // Mutable so that the const readers entries() and size() can still lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Members are built in declaration order, so desktop and log exist before bus uses desktop.path()
// and log.sink(); reordering them would hand the bus an unbuilt directory or sink.
class BusTest : public ::testing::Test {
  protected:
    TempDesktop desktop;
    LogRecorder log;
    Bus bus{desktop.path(), log.sink()};
};

// True only when the path exists and is a socket; a missing file or a failing stat gives false,
// which is how the tests check that a window's file was removed.
bool isSocket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

TEST_F(BusTest, WindowIsASocketNamedByItsHandleAndGoesAwayWithIt) {
    ASSERT_TRUE(bus.ok());
    Hwnd first = bus.createWindow([](Message&) { return 0; });
    Hwnd second = bus.createWindow([](Message&) { return 0; });
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);
    // Each window's socket file sits at the path desktop.windowFile derives from its handle.
    EXPECT_TRUE(isSocket(desktop.windowFile(first)));
    EXPECT_TRUE(isSocket(desktop.windowFile(second)));
    // Destroying one window removes only its own file; the other stays a socket.
    bus.destroyWindow(first);
    EXPECT_FALSE(isSocket(desktop.windowFile(first)));
    EXPECT_TRUE(isSocket(desktop.windowFile(second)));
}

// The inner scope ends the Bus before the check, so the destructor has run by then.
TEST(BusSetup, DestructorRemovesTheSocketFiles) {
    TempDesktop desktop;
    std::string path;
    {
        Bus bus(desktop.path());
        path = desktop.windowFile(bus.createWindow([](Message&) { return 0; }));
        ASSERT_TRUE(isSocket(path));
    }
    EXPECT_FALSE(isSocket(path));
}

// The bus is pointed at a directory that does not exist yet inside a temporary parent.
TEST(BusSetup, MissingDesktopIsCreatedPrivate) {
    TempDesktop parent;
    std::string dir = parent.file("desk");
    {
        Bus bus(dir);
        ASSERT_TRUE(bus.ok());
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        // Only the permission bits are compared: the created directory must be owner-only, 0700.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    ::rmdir(dir.c_str());
}

TEST_F(BusTest, SendReturnsTheReceiversResultAndCarriesTheFields) {
    Journal seen;
    PeerThread peer(desktop.path(), [&](Bus&, Message& m) {
        seen.add(std::to_string(m.from) + " " + std::to_string(m.to) + " " + std::to_string(m.msg) +
                 " " + std::to_string(m.wParam) + " " + std::to_string(m.lParam) +
                 (m.sent ? " sent" : " posted"));
        // The result mixes both fields so each send's answer proves which values arrived.
        return static_cast<int64_t>(m.wParam) * 1000 + m.lParam;
    });
    Hwnd own = bus.createWindow([](Message&) { return 0; });
    // 7 * 1000 + (-3) = 6997.
    EXPECT_EQ(bus.send(own, peer.window(), 2119, 7, -3), 6997);
    // The all-ones wParam becomes -1 when cast to int64_t, so the result is -1 * 1000 + 5 = -995.
    EXPECT_EQ(bus.send(own, peer.window(), 2119, 0xffffffffffffffffULL, 5), -995);
    auto entries = seen.entries();
    ASSERT_EQ(entries.size(), 2u);
    // Only the first entry is checked as text; it shows the fields arrive unchanged and that the
    // message was marked as sent.
    EXPECT_EQ(entries[0],
              std::to_string(own) + " " + std::to_string(peer.window()) + " 2119 7 -3 sent");
}

TEST_F(BusTest, SendToOwnWindowRunsItsProcedureDirectly) {
    Hwnd own = bus.createWindow([](Message& m) { return m.lParam + 1; });
    // A sender of 0 is accepted; the procedure gets lParam 41 and returns 42.
    EXPECT_EQ(bus.send(0, own, 2119, 0, 41), 42);
}

TEST_F(BusTest, SendToMissingWindowReturnsZero) {
    // No socket file exists for this handle in the desktop, so there is no window to reach.
    EXPECT_EQ(bus.send(0, 0xf00abc01, 2119, 0, 0), 0);
}

TEST_F(BusTest, ReceiverWritesIntoTheSendersBuffer) {
    Journal seen;
    PeerThread peer(desktop.path(), [&](Bus&, Message& m) -> int64_t {
        if (!m.hasPayload()) return -1;
        // With a payload, lParam carries the address of the receiver's copy.
        auto* text = reinterpret_cast<char*>(m.lParam);
        seen.add(std::string(text) + "|" + std::to_string(m.payloadSize()));
        // Only the 256-byte buffer is rewritten; byte 4 holds 12, so the name becomes "Camera 12",
        // and snprintf stays within the 256 bytes.
        if (m.payloadSize() == 256) std::snprintf(text, 256, "Camera %d", text[4]);
        return 1;
    });
    // A short text: the receiver's copy ends in a NUL although none was sent.
    char shortText[3] = {'a', 'b', 'c'};
    // Three bytes with no NUL; the receiver still reads "abc" and a size of 3.
    EXPECT_EQ(bus.sendBuffer(0, peer.window(), 2121, 0, shortText, sizeof shortText), 1);
    // The name query's buffer: the receiver writes the name back into it.
    char buffer[256];
    std::memset(buffer, 'x', sizeof buffer);
    // Byte 4 carries the number the receiver writes back into the name.
    buffer[4] = 12;
    // The final NUL bounds the receiver's std::string to this buffer.
    buffer[255] = '\0';
    EXPECT_EQ(bus.sendBuffer(0, peer.window(), 2164, 0, buffer, sizeof buffer), 1);
    // The receiver's change came back into the caller's own buffer.
    EXPECT_STREQ(buffer, "Camera 12");
    auto entries = seen.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], "abc|3");
}

TEST_F(BusTest, PostsRunInArrivalOrderAfterTheCurrentHandler) {
    Journal seen;
    Hwnd own = bus.createWindow([&](Message& m) -> int64_t {
        std::string entry = std::to_string(m.wParam);
        if (m.hasPayload()) entry += ":" + std::string(reinterpret_cast<char*>(m.lParam));
        seen.add(entry + (m.sent ? "s" : "p"));
        return 0;
    });
    constexpr int kCount = 200;
    // While handling our send, the peer posts 200 messages; every third carries the text "t<i>"
    // with its NUL, hence length + 1.
    PeerThread peer(desktop.path(), [&](Bus& peerBus, Message& m) -> int64_t {
        for (int i = 0; i < kCount; ++i) {
            if (i % 3 == 0) {
                char text[16];
                int length = std::snprintf(text, sizeof text, "t%d", i);
                peerBus.postBuffer(m.to, own, 2777, static_cast<uint64_t>(i), text,
                                   static_cast<std::size_t>(length) + 1);
            } else {
                peerBus.post(m.to, own, 2736, static_cast<uint64_t>(i), 0);
            }
        }
        return 1;
    });
    // The peer posts while handling our send; none of them may run before the
    // send returns.
    ASSERT_EQ(bus.send(own, peer.window(), 1, 0, 0), 1);
    // Nothing has run yet: posts that arrive during a send are held until it returns.
    EXPECT_EQ(seen.size(), 0u);
    // runUntil drives our bus's loop until all 200 posts have reached the procedure.
    ASSERT_TRUE(runUntil(bus, [&] { return seen.size() >= kCount; }));
    auto entries = seen.entries();
    for (int i = 0; i < kCount; ++i) {
        std::string expected = std::to_string(i);
        if (i % 3 == 0) expected += ":t" + std::to_string(i);
        // Buffer posts and plain posts must come out interleaved exactly as they were posted, each
        // marked as posted.
        EXPECT_EQ(entries[static_cast<std::size_t>(i)], expected + "p");
    }
}

TEST_F(BusTest, WaitingSendAnswersSendsButHoldsPosts) {
    Journal seen;
    Hwnd own = bus.createWindow([&](Message& m) -> int64_t {
        seen.add(std::string(m.sent ? "send " : "post ") + std::to_string(m.msg));
        return 5;
    });
    PeerThread peer(desktop.path(), [&](Bus& peerBus, Message& m) -> int64_t {
        peerBus.post(m.to, own, 10, 0, 0);
        // Our procedure returns 5 for this nested send, so the peer returns 5 * 2 = 10.
        int64_t answer = peerBus.send(m.to, own, 11, 0, 0);  // answered inside our wait
        peerBus.post(m.to, own, 12, 0, 0);
        return answer * 2;
    });
    int64_t result = bus.send(own, peer.window(), 1, 0, 0);
    seen.add("returned " + std::to_string(result));
    ASSERT_TRUE(runUntil(bus, [&] { return seen.size() >= 4; }));
    // The send of 11 runs inside our waiting send, yet post 10, posted before it, runs only after
    // the send returned 10, followed by post 12.
    EXPECT_EQ(seen.entries(),
              (std::vector<std::string>{"send 11", "returned 10", "post 10", "post 12"}));
}

// The WM_COPYDATA exchange with a partner: the request goes out as WM_COPYDATA,
// the partner answers with its own WM_COPYDATA (reply marker 2984) sent back
// to us while our send still waits, then returns.
TEST_F(BusTest, CopyDataReplyArrivesWhileTheSendWaits) {
    // Fields captured by our procedure when the partner's answering WM_COPYDATA arrives.
    struct Reply {
        bool got = false;
        uint64_t dwData = 0;
        std::string text;
        Hwnd wParam = 0;
    } reply;
    Hwnd own = bus.createWindow([&](Message& m) -> int64_t {
        if (m.msg != kMsgCopyData) return 0;
        // For kMsgCopyData, lParam points at a CopyDataStruct describing the received bytes.
        auto* cds = reinterpret_cast<CopyDataStruct*>(m.lParam);
        reply.got = true;
        reply.dwData = cds->dwData;
        // strlen stops the text at its first NUL even though all 513 bytes arrived.
        reply.text.assign(static_cast<char*>(cds->lpData),
                          std::strlen(static_cast<char*>(cds->lpData)));
        // wParam carries the handle of the window that sent the copy data.
        reply.wParam = static_cast<Hwnd>(m.wParam);
        return 1;
    });
    Journal seen;
    PeerThread partner(desktop.path(), [&](Bus& peerBus, Message& m) -> int64_t {
        if (m.msg != kMsgCopyData) return 0;
        auto* cds = reinterpret_cast<CopyDataStruct*>(m.lParam);
        std::string text(static_cast<char*>(cds->lpData));
        // dwData is split into its upper part and its low 16 bits; 2776 << 16 | 3 gives "2776 3".
        seen.add(std::to_string(cds->dwData >> 16) + " " + std::to_string(cds->dwData & 0xffff) +
                 " " + std::to_string(cds->cbData) + " " + text);
        // Zero-filled, so the answer stays NUL-terminated after snprintf and all 513 bytes are
        // sent.
        char answer[513] = {};
        std::snprintf(answer, sizeof answer, "ok %s", text.c_str());
        Hwnd sender = static_cast<Hwnd>(m.wParam);
        // This send goes back to the window whose send is still waiting on the partner.
        peerBus.sendCopyData(m.to, sender, uint64_t{kMsgCopyDataReply} << 16 | 7, answer,
                             sizeof answer);
        return 1;
    });
    char request[513] = "RC 5 12 3 ',---' 7";
    EXPECT_EQ(
        bus.sendCopyData(own, partner.window(), uint64_t{2776} << 16 | 3, request, sizeof request),
        1);
    // cbData is 513, the whole request buffer, not just the text.
    EXPECT_EQ(seen.entries(), std::vector<std::string>{"2776 3 513 RC 5 12 3 ',---' 7"});
    ASSERT_TRUE(reply.got);
    EXPECT_EQ(reply.dwData, uint64_t{kMsgCopyDataReply} << 16 | 7);
    EXPECT_EQ(reply.text, "ok RC 5 12 3 ',---' 7");
    EXPECT_EQ(reply.wParam, partner.window());
}

// Sends bouncing between two peers, each nested in the other's handler, all on
// the same two cached connections: every reply must reach its own send.
TEST_F(BusTest, DeeplyNestedSendsEachGetTheirOwnReply) {
    // own is declared before the lambda, which captures it by reference, so the procedure sees the
    // handle once createWindow has returned.
    Hwnd own = 0;
    own = bus.createWindow([&](Message& m) -> int64_t {
        // Recursion ends at wParam 0 with 1; each level multiplies the inner result by 10 and adds
        // its own depth.
        if (m.wParam == 0) return 1;
        return bus.send(own, m.from, 1, m.wParam - 1, 0) * 10 + static_cast<int64_t>(m.wParam);
    });
    PeerThread peer(desktop.path(), [&](Bus& peerBus, Message& m) -> int64_t {
        if (m.wParam == 0) return 1;
        return peerBus.send(m.to, m.from, 1, m.wParam - 1, 0) * 10 + static_cast<int64_t>(m.wParam);
    });
    // depth 6: ((((((1)*10+1)*10+2)*10+3)*10+4)*10+5)*10+6
    EXPECT_EQ(bus.send(own, peer.window(), 1, 6, 0), 1123456);
    // Depth 3: ((1 * 10 + 1) * 10 + 2) * 10 + 3 = 1123.
    EXPECT_EQ(bus.send(own, peer.window(), 1, 3, 0), 1123);
}

TEST_F(BusTest, BroadcastReachesEveryOtherWindowAndSkipsStaleSockets) {
    Journal seen;
    auto proc = [&](Bus&, Message& m) -> int64_t {
        seen.add(std::to_string(m.to));
        return 1;
    };
    PeerThread first(desktop.path(), proc);
    PeerThread second(desktop.path(), proc);
    int ownCalls = 0;
    Hwnd own = bus.createWindow([&](Message&) { return ++ownCalls; });
    bus.createWindow([&](Message&) { return ++ownCalls; });
    // A socket file whose owner died without removing it.
    int stale = testing::rawListen(desktop.windowFile(0xf00fe001));
    ASSERT_GE(stale, 0);
    ::close(stale);
    std::ofstream(desktop.file("nexus.hwnd")) << "00000001";  // not a window

    // Expects 2, one per peer thread: neither of our own windows is called, and the stale socket
    // and the plain file are not counted.
    EXPECT_EQ(bus.broadcast(own, 49153, own, 4), 2);
    EXPECT_EQ(ownCalls, 0);
    auto entries = seen.entries();
    // Both lists are sorted, since the test fixes no delivery order between the peers.
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> expected{std::to_string(first.window()),
                                      std::to_string(second.window())};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected);
}

TEST_F(BusTest, IsWindowTellsLiveWindowsFromGoneOnes) {
    PeerThread peer(desktop.path(), [](Bus&, Message&) { return 0; });
    Hwnd own = bus.createWindow([](Message&) { return 0; });
    Hwnd destroyed = bus.createWindow([](Message&) { return 0; });
    bus.destroyWindow(destroyed);
    // Another socket file with no listener behind it.
    int stale = testing::rawListen(desktop.windowFile(0xf00fe002));
    ::close(stale);
    struct Case {
        const char* name;
        Hwnd window;
        bool expected;
    };
    const Case cases[] = {
        {"own", own, true},
        {"peer", peer.window(), true},
        {"destroyed", destroyed, false},
        {"stale socket", 0xf00fe002, false},
        {"never existed", 0xf00fe003, false},
        {"zero", 0, false},
    };
    // Each case is checked separately, and its name is printed if it fails.
    for (const Case& c : cases) EXPECT_EQ(bus.isWindow(c.window), c.expected) << c.name;
}

TEST_F(BusTest, SendWithoutReplyTimesOutWithZero) {
    // A window that accepts connections but never answers.
    Hwnd silent = 0xf00fd001;
    // The listener never accepts or reads, so a send's connection waits unanswered.
    int listener = testing::rawListen(desktop.windowFile(silent));
    ASSERT_GE(listener, 0);
    bus.setSendTimeout(150);
    EXPECT_EQ(bus.send(0, silent, 2119, 0, 0), 0);
    // The log line names the configured limit.
    EXPECT_TRUE(log.contains("no reply within 150 ms")) << log.all();
    ::close(listener);
}

// A reply that comes after the time-out must not be taken for the answer to
// the next send.
TEST_F(BusTest, LateReplyIsNotTakenForTheNextOne) {
    // Atomic because the peer's thread increments it.
    std::atomic<int> calls{0};
    PeerThread slow(desktop.path(), [&](Bus&, Message& m) -> int64_t {
        // Only the first call sleeps, 400 ms, longer than the 100 ms limit, so its reply of 111
        // arrives after that send gave up.
        if (calls++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return static_cast<int64_t>(m.wParam);
    });
    bus.setSendTimeout(100);
    EXPECT_EQ(bus.send(0, slow.window(), 1, 111, 0), 0);
    bus.setSendTimeout(5000);
    // With a long limit the next send must get 222, not the late 111 still in flight.
    EXPECT_EQ(bus.send(0, slow.window(), 1, 222, 0), 222);
    // A third send confirms the replies have not shifted by one.
    EXPECT_EQ(bus.send(0, slow.window(), 1, 333, 0), 333);
}

TEST_F(BusTest, PeerThatDiesDuringASendGivesZero) {
    Hwnd target = 0xf00fd002;
    int listener = testing::rawListen(desktop.windowFile(target));
    ASSERT_GE(listener, 0);
    std::thread closer([&] {
        int accepted = ::accept(listener, nullptr, nullptr);
        // The peer takes just the header, then closes while the sender is waiting.
        testing::readBytes(accepted, wire::kHeaderSize);
        ::close(accepted);
    });
    EXPECT_EQ(bus.send(0, target, 2119, 0, 0), 0);
    // A connection that ends mid-send counts as no window, not as a time-out.
    EXPECT_EQ(bus.lastSendOutcome(), SendOutcome::kNoWindow) << "the window went away";
    closer.join();
    ::close(listener);
}

// A send's result cannot tell a reply of 0 from none; its outcome can.
TEST_F(BusTest, EachSendTellsHowItEnded) {
    PeerThread peer(desktop.path(), [](Bus&, Message&) { return 0; });
    Hwnd silent = 0xf00fd003;
    int listener = testing::rawListen(desktop.windowFile(silent));
    ASSERT_GE(listener, 0);
    int stale = testing::rawListen(desktop.windowFile(0xf00fd004));
    ::close(stale);
    bus.setSendTimeout(150);
    struct Case {
        const char* name;
        Hwnd to;
        std::size_t payload;
        SendOutcome expected;
    };
    // Every case returns 0, so only the outcome tells them apart.
    const Case cases[] = {
        {"answered with 0", peer.window(), 0, SendOutcome::kAnswered},
        {"no reply", silent, 0, SendOutcome::kTimedOut},
        {"stale socket", 0xf00fd004, 0, SendOutcome::kNoWindow},
        {"never existed", 0xf00fd005, 0, SendOutcome::kNoWindow},
        {"payload too large", peer.window(), wire::kMaxPayload + 1, SendOutcome::kNotSent},
    };
    for (const Case& c : cases) {
        std::vector<char> payload(c.payload, 'x');
        // An empty payload is sent through sendBuffer with a size of 0.
        EXPECT_EQ(bus.sendBuffer(0, c.to, 2119, 0, payload.data(), payload.size()), 0) << c.name;
        EXPECT_EQ(bus.lastSendOutcome(), c.expected) << c.name;
    }
    ::close(listener);
}

// A probe waits for nothing: its reply is taken by the loop, and whether it
// came is asked later. A silent window stays unanswered, with no time-out
// logged; one that is not there is known at once.
TEST_F(BusTest, ProbeIsAnsweredLaterWhileNothingWaits) {
    Journal seen;
    PeerThread peer(desktop.path(), [&](Bus&, Message& m) -> int64_t {
        seen.add(std::to_string(m.msg));
        return 0;
    });
    Hwnd silent = 0xf00fd007;
    int listener = testing::rawListen(desktop.windowFile(silent));
    ASSERT_GE(listener, 0);

    // startProbe returns an id, which is later passed to probeOutcome and endProbe.
    const uint64_t answering = bus.startProbe(0, peer.window());
    const uint64_t hung = bus.startProbe(0, silent);
    const uint64_t missing = bus.startProbe(0, 0xf00fd008);
    // Asked at once, the silent window's probe has no outcome yet, and asking does not wait.
    EXPECT_EQ(bus.probeOutcome(hung), std::nullopt);
    // A window with no socket is reported as missing straight away.
    EXPECT_EQ(bus.probeOutcome(missing), SendOutcome::kNoWindow);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!bus.probeOutcome(answering) && std::chrono::steady_clock::now() < end) bus.runOnce(50);
    EXPECT_EQ(bus.probeOutcome(answering), SendOutcome::kAnswered);
    // The probe reaches the peer's procedure as message 0.
    EXPECT_EQ(seen.entries(), std::vector<std::string>{"0"});
    EXPECT_EQ(bus.probeOutcome(hung), std::nullopt);
    // Every probe is ended, including the unanswered one and the missing one.
    for (uint64_t probe : {answering, hung, missing}) bus.endProbe(probe);

    // The loop's sends are not mixed up with the probes: the peer answers as ever.
    EXPECT_EQ(bus.send(0, peer.window(), 2119, 0, 0), 0);
    EXPECT_EQ(bus.lastSendOutcome(), SendOutcome::kAnswered);
    EXPECT_FALSE(log.contains("no reply")) << log.all();
    ::close(listener);
}

// A send with its own limit waits that long at most and logs no time-out.
TEST_F(BusTest, SendWithinWaitsOnlyItsLimit) {
    PeerThread peer(desktop.path(), [](Bus&, Message& m) -> int64_t { return m.wParam + 1; });
    Hwnd silent = 0xf00fd009;
    int listener = testing::rawListen(desktop.windowFile(silent));
    ASSERT_GE(listener, 0);
    EXPECT_EQ(bus.sendWithin(1000, 0, peer.window(), 49552, 41, 0), 42);
    EXPECT_EQ(bus.sendWithin(50, 0, silent, 49552, 41, 0), 0);
    EXPECT_EQ(bus.lastSendOutcome(), SendOutcome::kTimedOut);
    EXPECT_FALSE(log.contains("no reply")) << log.all();
    // A per-send limit leaves the stored time-out at its default.
    EXPECT_EQ(bus.sendTimeout(), kDefaultSendTimeoutMs);
    ::close(listener);
}

// Windows that do not reply cost the broadcast its limit once, not once
// each; those named are left out, and those that did not reply are told.
TEST_F(BusTest, BroadcastWithinWaitsOnceForAllSilentWindows) {
    Journal seen;
    PeerThread peer(desktop.path(), [&](Bus&, Message& m) -> int64_t {
        seen.add(std::to_string(m.msg));
        return 1;
    });
    Hwnd own = bus.createWindow([](Message&) -> int64_t { return 0; });
    // Four silent listeners; the fourth is named in the exclusion list.
    const std::vector<Hwnd> silent{0xf00fd101, 0xf00fd102, 0xf00fd103, 0xf00fd104};
    std::vector<int> listeners;
    for (Hwnd window : silent) listeners.push_back(testing::rawListen(desktop.windowFile(window)));
    for (int fd : listeners) ASSERT_GE(fd, 0);

    constexpr int kLimitMs = 200;
    const auto start = std::chrono::steady_clock::now();
    // The limit and the excluded windows come first, followed by the same arguments as broadcast.
    std::vector<Hwnd> unanswered = bus.broadcastWithin(kLimitMs, {silent[3]}, own, 49153, own, 4);
    const auto took = std::chrono::steady_clock::now() - start;
    std::sort(unanswered.begin(), unanswered.end());
    EXPECT_EQ(unanswered, (std::vector<Hwnd>{silent[0], silent[1], silent[2]}));
    EXPECT_EQ(seen.entries(), std::vector<std::string>{"49153"});
    // Three silent windows waited on one after another would take at least 3 * 200 ms = 600 ms,
    // which fails this bound.
    EXPECT_LT(took, std::chrono::milliseconds(3 * kLimitMs)) << "one wait per silent window";
    EXPECT_FALSE(log.contains("no reply")) << log.all();
    for (int fd : listeners) ::close(fd);
}

TEST_F(BusTest, OwnPostsMakeTheLoopDescriptorReadable) {
    Journal seen;
    Hwnd own = bus.createWindow([&](Message& m) -> int64_t {
        seen.add(std::to_string(m.msg));
        // A post made inside the procedure is not run in the same dispatch round.
        if (m.msg == 2334) bus.post(m.to, m.to, 2335, 0, 0);  // runs on a later round
        return 0;
    });
    // With nothing queued, the loop descriptor is not readable.
    EXPECT_FALSE(fdReadable(bus.fd(), 0));
    ASSERT_TRUE(bus.post(own, own, 2334, 2120, 0));
    EXPECT_EQ(seen.size(), 0u);  // not run inside post()
    ASSERT_TRUE(fdReadable(bus.fd(), 0));
    // This round runs only 2334; the 2335 it queued waits for the next round.
    bus.dispatchReady();
    EXPECT_EQ(seen.entries(), std::vector<std::string>{"2334"});
    ASSERT_TRUE(fdReadable(bus.fd(), 0));
    bus.dispatchReady();
    EXPECT_EQ(seen.entries(), (std::vector<std::string>{"2334", "2335"}));
    // Once the queue is empty, the descriptor stops being readable.
    EXPECT_FALSE(fdReadable(bus.fd(), 0));
    EXPECT_FALSE(bus.hasPendingPosts());
}

TEST_F(BusTest, LoopDescriptorWakesForAPeersSend) {
    Hwnd own = bus.createWindow([](Message& m) { return m.lParam * 2; });
    std::atomic<int64_t> answer{-1};
    std::thread sender([&] {
        // The sender has its own Bus on the same desktop and blocks in send until our loop
        // answers.
        Bus peerBus(desktop.path());
        answer = peerBus.send(0, own, 1, 0, 21);
    });
    // The driver's loop: wait on the one descriptor, then dispatch.
    while (answer == -1)
        if (fdReadable(bus.fd(), 100)) bus.dispatchReady();
    // 21 * 2 = 42, produced by our procedure inside dispatchReady.
    sender.join();
    EXPECT_EQ(answer, 42);
}

// A peer may close the connection we keep for our sends to it; the next send
// goes out on a fresh one and gets its answer.
TEST_F(BusTest, SendAfterThePeerClosedTheCachedConnectionReconnects) {
    Hwnd target = 0xf00fd003;
    int listener = testing::rawListen(desktop.windowFile(target));
    ASSERT_GE(listener, 0);
    std::atomic<int> connectionsSeen{0};
    std::atomic<bool> firstClosed{false};
    std::thread peer([&] {
        // Accepts up to two connections in turn, answering the first with 11 and the second with
        // 22.
        for (int result : {11, 22}) {
            // Waits up to 5 s for a connection; without one, the loop ends early.
            if (!fdReadable(listener, 5000)) break;  // no second connection came
            int accepted = ::accept(listener, nullptr, nullptr);
            ++connectionsSeen;
            auto head = testing::readBytes(accepted, wire::kHeaderSize);
            wire::Header h;
            if (head.size() != wire::kHeaderSize ||
                wire::decodeHeader(head.data(), h) != wire::HeaderError::kNone)
                break;
            // The reply keeps the request's fields and changes only its kind and lParam.
            wire::Header reply = h;
            reply.kind = wire::Kind::kReply;
            reply.lParam = result;
            testing::writeAll(accepted, testing::frame(reply));
            ::close(accepted);  // after each answer: the sender's cached connection dies
            firstClosed = true;
        }
    });
    EXPECT_EQ(bus.send(0, target, 2119, 0, 0), 11);
    // The second send starts only after the first connection was closed.
    ASSERT_TRUE(testing::eventually([&] { return firstClosed.load(); }));
    EXPECT_EQ(bus.send(0, target, 2119, 0, 0), 22);
    peer.join();
    // Two connections show that the second send reconnected instead of reusing the dead one.
    EXPECT_EQ(connectionsSeen, 2);
    ::close(listener);
}

// Posts waiting for a window that is destroyed go with it: nothing keeps the
// loop's descriptor readable for them, and nothing is delivered later.
TEST_F(BusTest, PostsQueuedForADestroyedWindowAreDiscarded) {
    Journal seen;
    auto record = [&](Message& m) -> int64_t {
        seen.add(formatHwnd(m.to) + ":" + std::to_string(m.msg));
        return 0;
    };
    Hwnd doomed = bus.createWindow(record);
    Hwnd kept = bus.createWindow(record);
    // Two posts are queued for doomed and one for kept before doomed is destroyed.
    ASSERT_TRUE(bus.post(kept, doomed, 1, 0, 0));
    ASSERT_TRUE(bus.post(doomed, kept, 2, 0, 0));
    ASSERT_TRUE(bus.post(kept, doomed, 3, 0, 0));
    bus.destroyWindow(doomed);
    // Only kept's post remains queued.
    EXPECT_TRUE(bus.hasPendingPosts());  // the one for `kept`
    bus.dispatchReady();
    EXPECT_EQ(seen.entries(), std::vector<std::string>{formatHwnd(kept) + ":2"});
    EXPECT_FALSE(bus.hasPendingPosts());
    // With the doomed posts gone, the descriptor is not left readable.
    EXPECT_FALSE(fdReadable(bus.fd(), 0));
    // The discarded posts are dropped quietly rather than attempted against an unknown window.
    EXPECT_FALSE(log.contains("unknown window")) << log.all();
}

TEST_F(BusTest, PayloadLargerThanTheLimitIsRefused) {
    PeerThread peer(desktop.path(), [](Bus&, Message&) { return 1; });
    // One byte over wire::kMaxPayload is refused with a logged reason.
    std::vector<char> big(wire::kMaxPayload + 1, 'x');
    EXPECT_EQ(bus.sendBuffer(0, peer.window(), 1, 0, big.data(), big.size()), 0);
    EXPECT_TRUE(log.contains("too large"));
    std::vector<char> largest(wire::kMaxPayload, 'y');
    // Exactly wire::kMaxPayload bytes are accepted and answered.
    EXPECT_EQ(bus.sendBuffer(0, peer.window(), 1, 0, largest.data(), largest.size()), 1);
}

}  // namespace
}  // namespace kora::bus
