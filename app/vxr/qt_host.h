// The driver's host on Qt's event loop: its message queue, numbered timers,
// watched descriptors, and a thread-safe post for the serial reader threads.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "core/host.h"

namespace kora {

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
    void runOnePosted();
    void takeCrossThreadPosts();

    MessageHandler onMessage_;
    TimerHandler onTimer_;
    std::deque<Posted> queue_;
    std::map<int, std::unique_ptr<QTimer>> timers_;
    std::map<int, std::unique_ptr<QSocketNotifier>> notifiers_;
    std::map<int, std::function<void()>> fdHandlers_;

    // Posts from other threads: queued under the lock, the loop woken by an eventfd.
    std::mutex crossMutex_;
    std::deque<Posted> crossQueue_;
    int wakeFd_ = -1;
    std::unique_ptr<QSocketNotifier> wakeNotifier_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace kora
