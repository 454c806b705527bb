// The driver's host on Qt's event loop: its message queue, numbered timers,
// watched descriptors, and a thread-safe post for the serial reader threads.
//
// The descriptors are read on the driver's own loop when the program runs
// on one (EpollLoop), else through Qt's socket notifiers.
//
// Posted messages run when the callback that posted them (a watched
// descriptor, a timer, the cross-thread wake-up) has returned, before the
// loop polls again: a post costs no wake-up of the loop. Only a post made
// outside any callback (before the loop runs) and the posts of other threads
// wake it, through one eventfd; postFromAnyThread called on the loop's own
// thread is a plain post.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "core/host.h"

namespace kora {

class EpollLoop;

class QtHost : public QObject, public Host {
  public:
    QtHost();
    ~QtHost() override;

    void setHandlers(MessageHandler onMessage, TimerHandler onTimer) override;
    void postMessage(uint32_t msg, uint64_t wParam, int64_t lParam) override;
    void postFromAnyThread(uint32_t msg, uint64_t wParam, int64_t lParam) override;
    void startTimer(int timerId, uint32_t periodMs) override;
    void stopTimer(int timerId) override;
    bool timerRunning(int timerId) const override;
    void watchFd(int fd, std::function<void()> onReadable) override;
    void unwatchFd(int fd) override;
    uint64_t nowMs() const override;
    void quit(int code) override;

  private:
    using Posted = std::tuple<uint32_t, uint64_t, int64_t>;
    // Runs one callback of the loop, then the messages it posted.
    void dispatch(const std::function<void()>& callback);
    void watchFd(int fd, std::function<void()> onReadable, bool thenPosts);
    void runPosted();
    void onWake();
    void requestWake();

    MessageHandler onMessage_;
    TimerHandler onTimer_;
    std::deque<Posted> queue_;
    int active_ = 0;  // callbacks and runPosted() on the stack: a post needs no wake-up
    std::map<int, std::unique_ptr<QTimer>> timers_;
    EpollLoop* loop_;                            // none: Qt's own loop
    std::set<int> loopFds_;                      // watched on loop_
    std::map<int, QSocketNotifier*> notifiers_;  // children of this host

    // Posts from other threads: queued under the lock; the first of a batch
    // signals the eventfd, which the loop watches.
    std::mutex crossMutex_;
    std::deque<Posted> crossQueue_;
    int wakeFd_ = -1;
    std::atomic<bool> ownWakePending_{false};
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::thread::id loopThread_ = std::this_thread::get_id();
};

}  // namespace kora
