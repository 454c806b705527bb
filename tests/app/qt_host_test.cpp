// The Qt host with a real QCoreApplication: posted messages run oldest first,
// after the callback that posted them, and posts from other threads all arrive.
// Built twice: on Qt's own loop, and on the driver's (ON_EPOLL_LOOP).
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/vxr/qt_host.h"
#include "tests/app/test_application.h"

namespace kora {
namespace {

constexpr uint32_t kQuit = 999;

class QtHostTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
#ifdef ON_EPOLL_LOOP
        test::makeTestApplication(test::Loop::kEpoll);
#else
        test::makeTestApplication(test::Loop::kQt);
#endif
    }

    void SetUp() override {
        ASSERT_EQ(::pipe(pipe_), 0);
        host_.setHandlers(
            [this](uint32_t msg, uint64_t wParam, int64_t) {
                seen_.push_back({msg, wParam});
                if (onMessage) onMessage(msg, wParam);
                if (msg == kQuit) host_.quit(0);
            },
            [this](int id) {
                if (onTimer) onTimer(id);
            });
    }
    void TearDown() override {
        host_.unwatchFd(pipe_[0]);
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }

    // Runs the loop until kQuit is handled; a safety net ends it after 5 s.
    int run() {
        QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
        return QCoreApplication::exec();
    }
    void makeReadable() {
        ASSERT_EQ(::write(pipe_[1], "x", 1), 1);
    }
    void drainPipe() {
        char c;
        [[maybe_unused]] auto n = ::read(pipe_[0], &c, 1);
    }

    struct Seen {
        uint32_t msg;
        uint64_t wParam;
        bool operator==(const Seen&) const = default;
    };
    QtHost host_;
    int pipe_[2] = {-1, -1};
    std::vector<Seen> seen_;
    std::function<void(uint32_t, uint64_t)> onMessage;
    std::function<void(int)> onTimer;
};

TEST_F(QtHostTest, PostsRunOldestFirstOnlyAfterTheCallbackThatPostedThem) {
    std::size_t seenInsideCallback = 99;
    host_.watchFd(pipe_[0], [&] {
        drainPipe();
        host_.postMessage(1, 0, 0);
        host_.postMessage(2, 0, 0);
        seenInsideCallback = seen_.size();
    });
    onMessage = [&](uint32_t msg, uint64_t) {
        if (msg == 1) host_.postMessage(3, 0, 0);  // after 2, which was posted earlier
        if (msg == 3) host_.postMessage(kQuit, 0, 0);
    };
    makeReadable();
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(seenInsideCallback, 0u);
    EXPECT_EQ(seen_, (std::vector<Seen>{{1, 0}, {2, 0}, {3, 0}, {kQuit, 0}}));
}

TEST_F(QtHostTest, PostsMadeBeforeTheLoopRunsAreRunByIt) {
    host_.postMessage(5, 7, 0);
    host_.postMessage(kQuit, 0, 0);
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(seen_, (std::vector<Seen>{{5, 7}, {kQuit, 0}}));
}

TEST_F(QtHostTest, TimerTickRunsItsPostsBeforeTheNextTick) {
    int ticks = 0;
    onTimer = [&](int id) {
        EXPECT_EQ(id, 3);
        ++ticks;
        host_.postMessage(10, static_cast<uint64_t>(ticks), 0);
        if (ticks == 3) {
            host_.stopTimer(3);
            host_.postMessage(kQuit, 0, 0);
        }
    };
    host_.startTimer(3, 1);
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(seen_, (std::vector<Seen>{{10, 1}, {10, 2}, {10, 3}, {kQuit, 0}}));
    EXPECT_FALSE(host_.timerRunning(3));
}

// A message that posts itself again for ever must leave the loop room for a
// descriptor that becomes readable.
TEST_F(QtHostTest, EndlessPostingDoesNotStarveAWatchedDescriptor) {
    long spins = 0;
    onMessage = [&](uint32_t msg, uint64_t) {
        if (msg != 1) return;
        if (++spins == 10) makeReadable();
        host_.postMessage(1, 0, 0);
    };
    host_.watchFd(pipe_[0], [&] {
        drainPipe();
        host_.postMessage(kQuit, 0, 0);
    });
    host_.postMessage(1, 0, 0);
    ASSERT_EQ(run(), 0);  // 1 when the descriptor's callback never ran
    EXPECT_GT(spins, 10);
}

// Each thread's posts arrive, all of them, each thread's in its own order,
// also when they come while the loop is taking an earlier batch.
TEST_F(QtHostTest, PostsFromOtherThreadsAllArriveInEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr uint64_t kEach = 5000;
    std::vector<uint64_t> next(kThreads, 0);
    bool inOrder = true;
    long total = 0;
    onMessage = [&](uint32_t msg, uint64_t wParam) {
        if (msg >= kThreads) return;
        inOrder &= wParam == next[msg]++;
        if (++total == kThreads * static_cast<long>(kEach)) host_.postMessage(kQuit, 0, 0);
    };
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (uint64_t i = 0; i < kEach; ++i) host_.postFromAnyThread(t, i, 0);
        });
    const int code = run();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(total, kThreads * static_cast<long>(kEach));
    EXPECT_TRUE(inOrder);
}

// A serial port read in the loop posts its notification from the loop's own
// thread: it joins the posts of the same callback, in order, after it.
TEST_F(QtHostTest, PostFromAnyThreadOnTheLoopsThreadIsAPlainPost) {
    host_.watchFd(pipe_[0], [&] {
        drainPipe();
        host_.postMessage(1, 0, 0);
        host_.postFromAnyThread(2, 0, 0);
        host_.postMessage(3, 0, 0);
        host_.postFromAnyThread(kQuit, 0, 0);
    });
    makeReadable();
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(seen_, (std::vector<Seen>{{1, 0}, {2, 0}, {3, 0}, {kQuit, 0}}));
}

// A descriptor let go from inside its own callback (a link that hung up) is
// not called again, and one watched again under the same number is.
TEST_F(QtHostTest, DescriptorLetGoInsideItsCallbackIsNotCalledAgain) {
    int first = 0, second = 0;
    host_.watchFd(pipe_[0], [&] {
        ++first;
        host_.unwatchFd(pipe_[0]);  // still readable: the pipe is not drained
        host_.watchFd(pipe_[0], [&] {
            ++second;
            drainPipe();
            host_.postMessage(kQuit, 0, 0);
        });
    });
    makeReadable();
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace kora
