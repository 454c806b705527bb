// The bus against peers written straight from the frame layout, and against
// peers that misbehave: what another program sees on the wire, and what the
// owner does with garbage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/bus_test_support.h"

namespace kora::bus {
namespace {

using testing::frame;
using testing::LogRecorder;
using testing::peerClosed;
using testing::PeerThread;
using testing::readBytes;
using testing::TempDesktop;

wire::Header header(wire::Kind kind, Hwnd from, Hwnd to, uint32_t msg, uint64_t wParam,
                    int64_t lParam) {
    wire::Header h;
    h.kind = kind;
    h.from = from;
    h.to = to;
    h.msg = msg;
    h.wParam = wParam;
    h.lParam = lParam;
    return h;
}

// Reads one whole frame: header and payload.
bool readFrame(int fd, wire::Header& h, std::vector<uint8_t>& payload) {
    auto head = readBytes(fd, wire::kHeaderSize);
    if (head.size() != wire::kHeaderSize) return false;
    if (wire::decodeHeader(head.data(), h) != wire::HeaderError::kNone) return false;
    payload = readBytes(fd, h.length);
    return payload.size() == h.length;
}

// The owner's window runs in a peer thread; its procedure upper-cases texts.
class RawPeerTest : public ::testing::Test {
  protected:
    TempDesktop desktop;
    LogRecorder ownerLog;
    PeerThread owner{desktop.path(),
                     [](Bus&, Message& m) -> int64_t {
                         for (std::size_t i = 0; i < m.payloadSize(); ++i)
                             m.payload()[i] = static_cast<uint8_t>(std::toupper(m.payload()[i]));
                         // lParam points at the copy when there is a payload.
                         return m.hasPayload() ? static_cast<int64_t>(m.payloadSize())
                                               : m.lParam + 1;
                     },
                     ownerLog.sink()};

    int connectToOwner() { return testing::rawConnect(desktop.windowFile(owner.window())); }

    // The owner still answers a well-formed send on a fresh connection.
    void expectOwnerStillAnswers() {
        int fd = connectToOwner();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(
            testing::writeAll(fd, frame(header(wire::Kind::kSend, 0, owner.window(), 1, 0, 99))));
        wire::Header reply;
        std::vector<uint8_t> payload;
        ASSERT_TRUE(readFrame(fd, reply, payload));
        EXPECT_EQ(reply.lParam, 100);
        ::close(fd);
    }
};

TEST_F(RawPeerTest, ReplyToASendCarriesResultAndPayloadBack) {
    int fd = connectToOwner();
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> text = {'r', 'c', ' ', '5', 0};
    ASSERT_TRUE(testing::writeAll(
        fd, frame(header(wire::Kind::kSend, 0x00000a01, owner.window(), 2121, 77, 41), text)));
    wire::Header reply;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(readFrame(fd, reply, payload));
    EXPECT_EQ(reply.kind, wire::Kind::kReply);
    EXPECT_EQ(reply.from, owner.window());
    EXPECT_EQ(reply.to, 0x00000a01u);
    EXPECT_EQ(reply.msg, 2121u);
    EXPECT_EQ(reply.lParam, 5);
    EXPECT_EQ(payload, (std::vector<uint8_t>{'R', 'C', ' ', '5', 0}));
    ::close(fd);
}

TEST_F(RawPeerTest, FrameArrivingByteByByteIsStillOneMessage) {
    int fd = connectToOwner();
    ASSERT_GE(fd, 0);
    auto bytes = frame(header(wire::Kind::kSend, 0, owner.window(), 1, 0, 6), {'a', 'b'});
    for (uint8_t byte : bytes) {
        ASSERT_TRUE(testing::writeAll(fd, {byte}));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    wire::Header reply;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(readFrame(fd, reply, payload));
    EXPECT_EQ(reply.lParam, 2);
    EXPECT_EQ(payload, (std::vector<uint8_t>{'A', 'B'}));
    ::close(fd);
}

TEST_F(RawPeerTest, MisbehavingPeerIsDroppedAndLoggedOwnerGoesOn) {
    auto valid = frame(header(wire::Kind::kSend, 0, 0, 1, 0, 0));
    auto withByte = [&](int offset, uint8_t value) {
        auto bytes = valid;
        bytes[static_cast<std::size_t>(offset)] = value;
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool hangUp;  // the peer closes after writing
        const char* logged;
    };
    const Case cases[] = {
        {"bad magic", withByte(0, 'X'), false, "bad magic"},
        {"bad kind", withByte(4, 9), false, "bad kind"},
        {"oversized", withByte(22, 2), false, "payload too large"},  // n = 131072
        {"truncated header", {'K', 'D', 'B', '1', 1, 0, 0}, true, "middle of a frame"},
        {"truncated payload",
         [&] {
             auto bytes = frame(header(wire::Kind::kSend, 0, owner.window(), 1, 0, 0),
                                std::vector<uint8_t>(100, 'p'));
             bytes.resize(90);
             return bytes;
         }(),
         true, "middle of a frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connectToOwner();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(testing::writeAll(fd, c.bytes));
        if (c.hangUp) {
            ::close(fd);
        } else {
            EXPECT_TRUE(peerClosed(fd));  // the owner dropped us
            ::close(fd);
        }
        expectOwnerStillAnswers();
        EXPECT_TRUE(testing::eventually([&] { return ownerLog.contains(c.logged); }))
            << ownerLog.all();
    }
}

TEST_F(RawPeerTest, CopyDataWithoutItsDwDataIsNotHandedToTheWindow) {
    int fd = connectToOwner();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::writeAll(
        fd,
        frame(header(wire::Kind::kSend, 0, owner.window(), kMsgCopyData, 0, 0x1234), {1, 2, 3})));
    wire::Header reply;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(readFrame(fd, reply, payload));
    EXPECT_EQ(reply.lParam, 0);  // not lParam + 1: the procedure never ran
    EXPECT_TRUE(testing::eventually([&] { return ownerLog.contains("WM_COPYDATA"); }));
    ::close(fd);
    expectOwnerStillAnswers();
}

TEST_F(RawPeerTest, StrayReplyIsIgnored) {
    int fd = connectToOwner();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(
        testing::writeAll(fd, frame(header(wire::Kind::kReply, 0, owner.window(), 5, 0, 1))));
    ASSERT_TRUE(
        testing::writeAll(fd, frame(header(wire::Kind::kSend, 0, owner.window(), 1, 0, 4))));
    wire::Header reply;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(readFrame(fd, reply, payload));
    EXPECT_EQ(reply.lParam, 5);
    EXPECT_TRUE(testing::eventually([&] { return ownerLog.contains("no send waiting"); }));
    ::close(fd);
}

// A peer that sends and reads its replies only later gets every one, whole
// and in order: what its socket did not take waited in the owner's outbox.
TEST_F(RawPeerTest, SlowReaderGetsEveryReplyWholeAndInOrder) {
    int fd = connectToOwner();
    ASSERT_GE(fd, 0);
    constexpr int kSends = 3;
    for (int i = 0; i < kSends; ++i) {
        std::vector<uint8_t> text(wire::kMaxPayload, static_cast<uint8_t>('a' + i));
        ASSERT_TRUE(testing::writeAll(
            fd, frame(header(wire::Kind::kSend, 0, owner.window(), 7, static_cast<uint64_t>(i), 0),
                      text)));
    }
    expectOwnerStillAnswers();  // while our replies wait
    for (int i = 0; i < kSends; ++i) {
        SCOPED_TRACE(i);
        wire::Header reply;
        std::vector<uint8_t> payload;
        ASSERT_TRUE(readFrame(fd, reply, payload));
        EXPECT_EQ(reply.kind, wire::Kind::kReply);
        EXPECT_EQ(reply.wParam, static_cast<uint64_t>(i));
        EXPECT_EQ(reply.lParam, static_cast<int64_t>(wire::kMaxPayload));
        EXPECT_EQ(payload, std::vector<uint8_t>(wire::kMaxPayload, static_cast<uint8_t>('A' + i)));
    }
    ::close(fd);
}

// A peer that sends and never reads must not hold the owner up: its replies
// wait up to a bound, then it is dropped with a log line, and the owner
// answers others all the while.
TEST_F(RawPeerTest, PeerThatNeverReadsIsDroppedWithoutStallingTheOwner) {
    int fd = connectToOwner();
    ASSERT_GE(fd, 0);
    std::thread flooder([&] {
        const auto send = frame(header(wire::Kind::kSend, 0, owner.window(), 7, 0, 0),
                                std::vector<uint8_t>(wire::kMaxPayload, 'n'));
        for (int i = 0; i < 64 && testing::writeAll(fd, send); ++i) {
        }
    });
    EXPECT_TRUE(
        testing::eventually([&] { return ownerLog.contains("does not read what is sent"); }, 20000))
        << ownerLog.all();
    flooder.join();
    // The replies written before the drop are there to read, then the end.
    std::vector<uint8_t> rest;
    while (!(rest = readBytes(fd, 1 << 20, 2000)).empty()) {
    }
    EXPECT_TRUE(peerClosed(fd, 0));
    EXPECT_FALSE(ownerLog.contains("cannot write the reply")) << ownerLog.all();
    expectOwnerStillAnswers();
    ::close(fd);
}

// What the bus puts on the wire, seen by a listener written from the layout.
TEST(BusWire, SendAndPostFramesAsAnotherProgramReadsThem) {
    TempDesktop desktop;
    Hwnd raw = 0xf00fc001;
    int listener = testing::rawListen(desktop.windowFile(raw));
    ASSERT_GE(listener, 0);
    std::vector<wire::Header> got;
    std::vector<std::vector<uint8_t>> payloads;
    std::thread peer([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        wire::Header h;
        std::vector<uint8_t> payload;
        // A send with a payload: answer with a changed payload.
        if (!readFrame(fd, h, payload)) return;
        got.push_back(h);
        payloads.push_back(payload);
        std::vector<uint8_t> changed = payload;
        if (!changed.empty()) changed[0] = 'Z';
        testing::writeAll(
            fd, frame(header(wire::Kind::kReply, raw, h.from, h.msg, h.wParam, -7), changed));
        // Then a post on the same cached connection.
        if (!readFrame(fd, h, payload)) return;
        got.push_back(h);
        payloads.push_back(payload);
        ::close(fd);
    });
    Bus bus(desktop.path());
    Hwnd own = bus.createWindow([](Message&) { return 0; });
    char text[] = "abc";
    EXPECT_EQ(bus.sendBuffer(own, raw, 2187, 3, text, sizeof text), -7);
    EXPECT_STREQ(text, "Zbc");
    EXPECT_TRUE(bus.post(own, raw, 2334, 9, -5));
    peer.join();
    ::close(listener);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, wire::Kind::kSend);
    EXPECT_EQ(got[0].from, own);
    EXPECT_EQ(got[0].to, raw);
    EXPECT_EQ(got[0].msg, 2187u);
    EXPECT_EQ(got[0].wParam, 3u);
    EXPECT_EQ(payloads[0], (std::vector<uint8_t>{'a', 'b', 'c', 0}));
    EXPECT_EQ(got[1].kind, wire::Kind::kPost);
    EXPECT_EQ(got[1].msg, 2334u);
    EXPECT_EQ(got[1].wParam, 9u);
    EXPECT_EQ(got[1].lParam, -5);
    EXPECT_TRUE(payloads[1].empty());
}

TEST(BusWire, CopyDataPayloadIsDwDataThenTheBytes) {
    TempDesktop desktop;
    Hwnd raw = 0xf00fc002;
    int listener = testing::rawListen(desktop.windowFile(raw));
    ASSERT_GE(listener, 0);
    wire::Header got;
    std::vector<uint8_t> payload;
    std::thread peer([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        if (readFrame(fd, got, payload))
            testing::writeAll(
                fd,
                frame(header(wire::Kind::kReply, raw, got.from, got.msg, got.wParam, 1), payload));
        ::close(fd);
    });
    Bus bus(desktop.path());
    Hwnd own = bus.createWindow([](Message&) { return 0; });
    const char data[16] = "00000010";
    EXPECT_EQ(bus.sendCopyData(own, raw, 0x0ba80003, data, 16), 1);
    peer.join();
    ::close(listener);
    EXPECT_EQ(got.msg, kMsgCopyData);
    EXPECT_EQ(got.wParam, own);
    ASSERT_EQ(payload.size(), 24u);
    EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.begin() + 8),
              (std::vector<uint8_t>{0x03, 0x00, 0xa8, 0x0b, 0, 0, 0, 0}));
    EXPECT_EQ(std::memcmp(payload.data() + 8, data, 9), 0);
}

// However the reply's bytes arrive, the send gets its result and as much of
// the reply's payload as its buffer holds, and a frame that came in the same
// receive as the reply is not lost.
TEST(BusWire, ReplyReachesTheSendersBufferHoweverItArrives) {
    using Bytes = std::vector<uint8_t>;
    struct Case {
        const char* name;
        Bytes replyPayload;
        bool byteByByte;
        bool postInTheSameWrite;
        Bytes expected;  // the 4-byte buffer and the 4 guard bytes after it
    };
    const Case cases[] = {
        {"whole", {'X', 'Y', 'Z', 0}, false, false, {'X', 'Y', 'Z', 0, '#', '#', '#', '#'}},
        {"byte by byte", {'X', 'Y', 'Z', 0}, true, false, {'X', 'Y', 'Z', 0, '#', '#', '#', '#'}},
        {"with a post behind it",
         {'X', 'Y', 'Z', 0},
         false,
         true,
         {'X', 'Y', 'Z', 0, '#', '#', '#', '#'}},
        {"longer than the buffer",
         {'A', 'B', 'C', 'D', 'E', 'F'},
         false,
         false,
         {'A', 'B', 'C', 'D', '#', '#', '#', '#'}},
        {"shorter than the buffer", {'Q'}, false, false, {'Q', 'b', 'c', 0, '#', '#', '#', '#'}},
        {"no payload", {}, false, false, {'a', 'b', 'c', 0, '#', '#', '#', '#'}},
    };
    Hwnd raw = 0xf00fc010;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDesktop desktop;
        int listener = testing::rawListen(desktop.windowFile(++raw));
        ASSERT_GE(listener, 0);
        std::thread peer([&] {
            int fd = ::accept(listener, nullptr, nullptr);
            wire::Header h;
            std::vector<uint8_t> payload;
            if (readFrame(fd, h, payload)) {
                Bytes bytes =
                    frame(header(wire::Kind::kReply, raw, h.from, h.msg, 0, -7), c.replyPayload);
                if (c.postInTheSameWrite) {
                    Bytes post = frame(header(wire::Kind::kPost, raw, h.from, 2334, 5, 6));
                    bytes.insert(bytes.end(), post.begin(), post.end());
                }
                if (!c.byteByByte) testing::writeAll(fd, bytes);
                for (std::size_t i = 0; c.byteByByte && i < bytes.size(); ++i) {
                    testing::writeAll(fd, {bytes[i]});
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
            peerClosed(fd);  // until the bus ends the connection
            ::close(fd);
        });
        uint32_t postedMessage = 0;
        {
            Bus bus(desktop.path());
            Hwnd own = bus.createWindow([&](Message& m) {
                postedMessage = m.msg;
                return 0;
            });
            Bytes buffer{'a', 'b', 'c', 0, '#', '#', '#', '#'};
            EXPECT_EQ(bus.sendBuffer(own, raw, 2187, 0, buffer.data(), 4), -7);
            EXPECT_EQ(bus.lastSendOutcome(), SendOutcome::kAnswered);
            EXPECT_EQ(buffer, c.expected);
            if (c.postInTheSameWrite)
                EXPECT_TRUE(testing::runUntil(bus, [&] { return postedMessage == 2334; }));
            else
                EXPECT_EQ(postedMessage, 0u);
        }
        peer.join();
        ::close(listener);
    }
}

// Asking again and again whether a window is there opens one connection,
// kept while the window keeps it; once the window ends it, the window is
// asked on a new connection, and a window that is gone is not there.
TEST(BusWire, IsWindowAsksOnOneKeptConnection) {
    TempDesktop desktop;
    Hwnd raw = 0xf00fc020;
    int listener = testing::rawListen(desktop.windowFile(raw));
    ASSERT_GE(listener, 0);
    ::fcntl(listener, F_SETFL, O_NONBLOCK);
    auto acceptOne = [&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); };
    Bus bus(desktop.path());
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(bus.isWindow(raw));
    int first = acceptOne();
    EXPECT_GE(first, 0);
    EXPECT_LT(acceptOne(), 0) << "a second connection for the same window";

    ::close(first);  // the window ends the connection, but still listens
    EXPECT_TRUE(bus.isWindow(raw));
    int second = acceptOne();
    EXPECT_GE(second, 0);

    ::close(second);  // the window goes away
    ::close(listener);
    EXPECT_FALSE(bus.isWindow(raw));

    // A bus window that is destroyed ends its connections with it.
    auto peer = std::make_unique<PeerThread>(desktop.path(), [](Bus&, Message&) { return 0; });
    const Hwnd window = peer->window();
    EXPECT_TRUE(bus.isWindow(window));
    peer.reset();
    EXPECT_FALSE(bus.isWindow(window));
}

// A peer running as another user is refused in both directions. Needs root
// to switch the child to another uid; skipped otherwise.
TEST(BusUid, PeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another uid";
    constexpr uid_t kOtherUid = 65534;
    TempDesktop desktop;
    ::chmod(desktop.path().c_str(), 0777);  // let the other user reach and bind
    LogRecorder log;
    Bus bus(desktop.path(), log.sink());
    int calls = 0;
    Hwnd own = bus.createWindow([&](Message&) { return ++calls; });
    ::chmod(desktop.windowFile(own).c_str(), 0777);
    Hwnd foreign = 0xf00fb001;
    int ready[2];  // child -> parent: listening
    int done[2];   // parent -> child: finished
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(10);
        int listener = testing::rawListen(desktop.windowFile(foreign));
        if (listener < 0) ::_exit(11);
        (void)!::write(ready[1], "x", 1);
        // Try to talk to the owner as the other user: must be cut off.
        int fd = testing::rawConnect(desktop.windowFile(own));
        if (fd < 0) ::_exit(12);
        testing::writeAll(fd, frame(header(wire::Kind::kSend, 0, own, 1, 0, 0)));
        bool refused = peerClosed(fd);
        // Keep listening until the parent is done with us.
        char byte;
        (void)!::read(done[0], &byte, 1);
        ::_exit(refused ? 0 : 13);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(bus.send(own, foreign, 1, 0, 0), 0);  // the foreign listener is not trusted
    EXPECT_TRUE(log.contains("refused window f00fb001: it runs as uid 65534")) << log.all();
    EXPECT_FALSE(bus.isWindow(foreign));
    ASSERT_TRUE(testing::runUntil(bus, [&] { return log.contains("refused peer"); }));
    ASSERT_EQ(::write(done[1], "x", 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kora::bus
