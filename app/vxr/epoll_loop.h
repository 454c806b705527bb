// The driver's own event loop under Qt when it has no window: one epoll set
// holds the descriptors the driver reads (their callbacks run straight from
// the loop, no Qt event in between) and Qt's socket notifiers; Qt's timers
// set how long the loop may sleep. A wake-up of the loop (a serial burst, a
// message on the bus) costs one epoll_wait and the callbacks, not a round of
// Qt's dispatcher; with nothing due the loop sleeps until the next timer.
//
// Installed before the application is made (QCoreApplication::setEventDispatcher);
// Qt's posted events, QTimer and QSocketNotifier work on it as usual.
#pragma once

#include <QAbstractEventDispatcher>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace kora {

class EpollLoop : public QAbstractEventDispatcher {
  public:
    EpollLoop();
    ~EpollLoop() override;
    EpollLoop(const EpollLoop&) = delete;
    EpollLoop& operator=(const EpollLoop&) = delete;

    // The loop of the calling thread when it is an EpollLoop, else nullptr.
    static EpollLoop* current();

    // A descriptor the driver reads itself; its callback may let go of it or
    // of any other descriptor, and watch them again. False when epoll cannot
    // watch it.
    bool watch(int fd, std::function<void()> onReadable);
    void unwatch(int fd);

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;
    void wakeUp() override;
    void interrupt() override;

  private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::unique_ptr<std::function<void()>> onReadable;  // the driver's own
        QSocketNotifier* read = nullptr;                    // Qt's
        QSocketNotifier* write = nullptr;
        bool watched() const { return onReadable || read != nullptr || write != nullptr; }
    };
    struct Timer {
        int id = 0;
        qint64 interval = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        QObject* object = nullptr;
        Clock::time_point due;
    };

    Entry* entryOf(int fd);
    bool updateEpoll(int fd, bool wasWatched);
    int millisecondsToNextTimer() const;
    bool activateDueTimers();
    void handleReady(int fd, uint32_t events);

    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> wakePending_{false};
    std::atomic<bool> interrupted_{false};
    bool firstRound_ = true;
    int depth_ = 0;               // processEvents on the stack (a nested loop)
    std::vector<Entry> entries_;  // by descriptor
    // Callbacks let go of while they may be running: freed after the round.
    std::vector<std::unique_ptr<std::function<void()>>> retired_;
    std::vector<Timer> timers_;
};

}  // namespace kora
