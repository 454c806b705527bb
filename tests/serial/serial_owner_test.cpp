// Ports read on the owner's thread (SerialOptions::watch): the test plays the
// owner's event loop, polling the descriptors the library asks it to watch
// and reading the port after each turn as the driver does on a notification.
// The reader thread hands the line over and takes it back without losing or
// reordering a byte, and opens it again after a hang-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "serial/serial_port.h"
#include "serial/serial_port_p.h"
#include "tests/serial/pty_helpers.h"

using namespace kora::serial;
using kora::serial::test::ComDir;
using kora::serial::test::kWindow;
using kora::serial::test::Pty;
using kora::serial::test::waitUntil;
using namespace std::chrono_literals;

namespace kora::serial::test::serial_owner_test {
namespace {

class OwnerLoopTest : public ::testing::Test {
  protected:
    SerialLibrary& lib() {
        if (!lib_) {
            SerialOptions o;
            o.comDir = dir_.path();
            o.post = [this](WindowHandle, unsigned, std::uintptr_t, std::intptr_t) { ++posts_; };
            o.watch = [this](int fd, std::function<void()> readable) {
                EXPECT_EQ(watched_.count(fd), 0u) << "watched twice";
                watched_[fd] = std::move(readable);
            };
            o.unwatch = [this](int fd) {
                // The descriptor is let go while it is still open.
                fdOpenAtUnwatch_.push_back(::fcntl(fd, F_GETFD) != -1);
                watched_.erase(fd);
            };
            o.reopenDelayMin = 5ms;
            o.reopenDelayMax = 40ms;
            lib_ = std::make_unique<SerialLibrary>(std::move(o));
        }
        return *lib_;
    }
    Pty& pty(int comNumber) {
        ptys_.push_back(std::make_unique<Pty>());
        dir_.link(comNumber, ptys_.back()->slaveName());
        return *ptys_.back();
    }

    // One turn of the owner's loop on port 0: wait a little for a watched
    // descriptor and run its callback, then read the port until a read gives
    // nothing, keeping what came.
    void turn() {
        std::vector<pollfd> fds;
        for (const auto& [fd, readable] : watched_) fds.push_back({fd, POLLIN, 0});
        if (fds.empty())
            std::this_thread::sleep_for(1ms);
        else
            ::poll(fds.data(), fds.size(), 5);
        for (const pollfd& p : fds) {
            const auto it = watched_.find(p.fd);
            if (p.revents == 0 || it == watched_.end()) continue;
            const std::function<void()> readable = it->second;  // it may let go of itself
            readable();
        }
        std::uint8_t buffer[512];
        std::int32_t n;
        while ((n = lib().comRead(0, buffer, sizeof buffer)) > 0)
            got_.insert(got_.end(), buffer, buffer + n);
    }
    // Turns the loop until pred holds; false when the time ran out.
    template <typename Pred>
    bool turnUntil(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            turn();
        }
        return true;
    }
    bool ownerReading() { return lib().portInfo(0).ownerReading; }

    ComDir dir_;
    std::atomic<int> posts_{0};
    std::map<int, std::function<void()>> watched_;
    std::vector<bool> fdOpenAtUnwatch_;
    std::vector<std::uint8_t> got_;
    std::vector<std::unique_ptr<Pty>> ptys_;  // outlive the library
    std::unique_ptr<SerialLibrary> lib_;
};

std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    return v;
}

// Once the port's notification is on, the reader thread hands the line over
// and the owner's own reads bring every byte, in order; the reader reads no more.
TEST_F(OwnerLoopTest, OwnerReadsTheLineInItsLoopOnceTheReaderHandsItOver) {
    Pty& p = pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    ASSERT_EQ(lib().comSetNotify(0, kWindow, 1), 1);
    ASSERT_TRUE(turnUntil([&] { return ownerReading(); }));
    EXPECT_GE(posts_.load(), 1);  // the hand-over was notified
    EXPECT_EQ(watched_.size(), 1u);
    const std::uint64_t readerReads = lib().portInfo(0).readCalls;

    const std::vector<std::uint8_t> sent = counting(4096);
    p.write(sent);
    ASSERT_TRUE(turnUntil([&] { return got_.size() >= sent.size(); }));
    EXPECT_EQ(got_, sent);
    EXPECT_EQ(lib().portInfo(0).readCalls, readerReads);
    EXPECT_GT(lib().portInfo(0).ownerReadCalls, 0u);
}

// Notification switched on and off while the router keeps sending: the line
// goes back and forth between the two threads, and not one byte is lost or
// comes out of order.
TEST_F(OwnerLoopTest, HandingTheLineToAndFroLosesAndReordersNothing) {
    Pty& p = pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    const std::vector<std::uint8_t> sent = counting(60000);
    std::thread router([&] {
        for (std::size_t at = 0; at < sent.size(); at += 600) {
            p.write(std::vector<std::uint8_t>(sent.begin() + static_cast<long>(at),
                                              sent.begin() + static_cast<long>(at + 600)));
            std::this_thread::sleep_for(1ms);
        }
    });
    int turns = 0, handOvers = 0;
    const bool all = turnUntil([&] {
        if (++turns % 3 == 0) {
            const bool on = !lib().portInfo(0).ownerReading && handOvers % 2 == 0;
            lib().comSetNotify(0, kWindow, on ? 1 : -1);
            ++handOvers;
        }
        return got_.size() >= sent.size();
    });
    router.join();
    ASSERT_TRUE(all) << got_.size() << " of " << sent.size();
    EXPECT_EQ(got_, sent);
    EXPECT_GT(lib().portInfo(0).ownerReadCalls, 0u);
    EXPECT_GT(lib().portInfo(0).readCalls, 0u);
}

// The router end hangs up while the owner reads: the owner lets the line
// go, the reader thread opens the new one, hands it over again, and bytes
// flow as before.
TEST_F(OwnerLoopTest, HangUpGoesBackToTheReaderThreadAndTheNewLineToTheOwner) {
    Pty& first = pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    ASSERT_EQ(lib().comSetNotify(0, kWindow, 1), 1);
    ASSERT_TRUE(turnUntil([&] { return ownerReading(); }));

    first.closeMaster();
    ASSERT_TRUE(turnUntil([&] { return lib().portInfo(0).linkDowns >= 1u; }));
    EXPECT_TRUE(watched_.empty());

    Pty& second = pty(1);
    ASSERT_TRUE(turnUntil([&] { return lib().portInfo(0).linkUp && ownerReading(); }));
    EXPECT_EQ(watched_.size(), 1u);
    EXPECT_EQ(lib().portInfo(0).linkDowns, 1u);  // the dead line was let go once
    second.write({7, 8, 9});
    ASSERT_TRUE(turnUntil([&] { return got_.size() >= 3; }));
    EXPECT_EQ(got_, (std::vector<std::uint8_t>{7, 8, 9}));
    EXPECT_EQ(std::vector<bool>(fdOpenAtUnwatch_.size(), true), fdOpenAtUnwatch_);
}

// Close lets go of the watched line before it closes it, and still wakes the
// parked reader thread at once.
TEST_F(OwnerLoopTest, CloseLetsGoOfTheWatchBeforeTheLineCloses) {
    pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    ASSERT_EQ(lib().comSetNotify(0, kWindow, 1), 1);
    ASSERT_TRUE(turnUntil([&] { return ownerReading(); }));
    lib().comClosePort(0);
    EXPECT_TRUE(watched_.empty());
    EXPECT_EQ(fdOpenAtUnwatch_, std::vector<bool>{true});
    EXPECT_EQ(lib().lastReaderExit(0), ReaderExit::WokenByClose);
}

// A timer that must not act before the bytes that have come asks for them
// between two turns of the loop: they are in the ring at once.
TEST_F(OwnerLoopTest, TakeInputBringsWhatHasComeBeforeTheNextTurn) {
    Pty& p = pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    ASSERT_EQ(lib().comSetNotify(0, kWindow, 1), 1);
    ASSERT_TRUE(turnUntil([&] { return ownerReading(); }));
    p.write({4, 5, 6});
    std::vector<std::uint8_t> taken;
    ASSERT_TRUE(waitUntil([&] {
        lib().comTakeInput(0);
        std::uint8_t buffer[8];
        const std::int32_t n = lib().comRead(0, buffer, sizeof buffer);
        if (n > 0) taken.insert(taken.end(), buffer, buffer + n);
        return taken.size() >= 3;
    }));
    EXPECT_EQ(taken, (std::vector<std::uint8_t>{4, 5, 6}));
    EXPECT_TRUE(got_.empty());  // no turn of the loop took them
}

// Notification off: the owner lets the line go and the reader thread reads
// it again, as without a watch.
TEST_F(OwnerLoopTest, NotificationOffGivesTheLineBackToTheReaderThread) {
    Pty& p = pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    ASSERT_EQ(lib().comSetNotify(0, kWindow, 1), 1);
    ASSERT_TRUE(turnUntil([&] { return ownerReading(); }));
    ASSERT_EQ(lib().comSetNotify(0, kWindow, -1), 1);
    EXPECT_TRUE(watched_.empty());
    const std::uint64_t ownerReads = lib().portInfo(0).ownerReadCalls;
    p.write({1, 2, 3});
    ASSERT_TRUE(turnUntil([&] { return got_.size() >= 3; }));
    EXPECT_EQ(got_, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(lib().portInfo(0).ownerReadCalls, ownerReads);
}

}  // namespace
}  // namespace kora::serial::test::serial_owner_test
