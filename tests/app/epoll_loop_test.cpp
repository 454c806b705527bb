// The driver's own loop under Qt's objects: timers, socket notifiers, events
// posted from other threads (the web page's), and sleep while nothing is due.
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <thread>

#include <gtest/gtest.h>

#include "app/vxr/epoll_loop.h"
#include "tests/app/test_application.h"

namespace kora {
namespace {

class EpollLoopTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { test::makeTestApplication(test::Loop::kEpoll); }
    void SetUp() override {
        ASSERT_NE(EpollLoop::current(), nullptr);
        ASSERT_EQ(::pipe(pipe_), 0);
    }
    void TearDown() override {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
    // Runs the loop until something quits it; a safety net ends it after 5 s with 1.
    static int run() {
        QTimer safety;
        safety.setSingleShot(true);
        QObject::connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        safety.start(5000);
        return QCoreApplication::exec();
    }
    int pipe_[2] = {-1, -1};
};

TEST_F(EpollLoopTest, QtTimersFireOnTheirBeatAndStopWhenStopped) {
    int repeating = 0, single = 0;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] {
        if (++repeating == 3) beat.stop();
    });
    beat.start(2);
    QTimer::singleShot(1, [&] { ++single; });
    QTimer::singleShot(60, [] { QCoreApplication::exit(0); });
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(repeating, 3);
    EXPECT_EQ(single, 1);
    EXPECT_FALSE(beat.isActive());
}

// Qt's notifier and the driver's own watch share the loop, each called for its descriptor.
TEST_F(EpollLoopTest, SocketNotifiersAndTheDriversWatchesBothRun) {
    int other[2];
    ASSERT_EQ(::pipe(other), 0);
    int qtCalls = 0, ownCalls = 0;
    QSocketNotifier notifier(pipe_[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char c;
        ASSERT_EQ(::read(pipe_[0], &c, 1), 1);
        ++qtCalls;
        if (ownCalls == 1) QCoreApplication::exit(0);
    });
    EpollLoop::current()->watch(other[0], [&] {
        char c;
        ASSERT_EQ(::read(other[0], &c, 1), 1);
        ++ownCalls;
        EpollLoop::current()->unwatch(other[0]);
        if (qtCalls == 1) QCoreApplication::exit(0);
    });
    ASSERT_EQ(::write(pipe_[1], "x", 1), 1);
    ASSERT_EQ(::write(other[1], "yy", 2), 2);  // still readable after its watch ends
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(qtCalls, 1);
    EXPECT_EQ(ownCalls, 1);
    ::close(other[0]);
    ::close(other[1]);
}

// The web page's thread hands work to the driver's thread as a queued call,
// while the loop sleeps with no timer due.
TEST_F(EpollLoopTest, CallsQueuedFromAnotherThreadWakeASleepingLoop) {
    QObject receiver;
    bool ranOnLoopThread = false;
    const auto loopThread = std::this_thread::get_id();
    std::thread web([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        QMetaObject::invokeMethod(
            &receiver,
            [&] {
                ranOnLoopThread = std::this_thread::get_id() == loopThread;
                QCoreApplication::exit(0);
            },
            Qt::QueuedConnection);
    });
    const int code = run();
    web.join();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(ranOnLoopThread);
}

// With one timer of 20 ms the loop sleeps between its ticks: a handful of
// rounds, not a spin; and it says so before each sleep (the page serves its
// streams then).
TEST_F(EpollLoopTest, SleepsUntilTheNextTimerIsDue) {
    int rounds = 0, sleeps = 0, ticks = 0;
    auto* loop = QAbstractEventDispatcher::instance();
    auto a = QObject::connect(loop, &QAbstractEventDispatcher::awake, [&] { ++rounds; });
    auto b = QObject::connect(loop, &QAbstractEventDispatcher::aboutToBlock, [&] { ++sleeps; });
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] {
        if (++ticks == 5) QCoreApplication::exit(0);
    });
    beat.start(20);
    ASSERT_EQ(run(), 0);
    QObject::disconnect(a);
    QObject::disconnect(b);
    EXPECT_EQ(ticks, 5);
    EXPECT_GE(sleeps, 5);
    EXPECT_LE(rounds, 40);
}

}  // namespace
}  // namespace kora
