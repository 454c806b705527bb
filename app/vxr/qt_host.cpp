#include "app/vxr/qt_host.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>

#include "app/vxr/epoll_loop.h"

#include <thread>

namespace kora {
namespace {

// Posts run per round before the loop polls again; the rest wait one wake-up,
// so that a message that keeps posting cannot starve timers and descriptors.
constexpr int kPostsPerRound = 1000;

}  // namespace

QtHost::QtHost() : loop_(EpollLoop::current()) {
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ >= 0)
        watchFd(
            wakeFd_, [this] { onWake(); }, false);
}

QtHost::~QtHost() {
    unwatchFd(wakeFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void QtHost::setHandlers(MessageHandler onMessage, TimerHandler onTimer) {
    onMessage_ = std::move(onMessage);
    onTimer_ = std::move(onTimer);
}

void QtHost::postMessage(uint32_t msg, uint64_t wParam, int64_t lParam) {
    queue_.emplace_back(msg, wParam, lParam);
    // Inside a callback or a round of posts the queue is run before the loop polls.
    if (active_ == 0) requestWake();
}

void QtHost::dispatch(const std::function<void()>& callback) {
    ++active_;
    callback();
    --active_;
    runPosted();
}

// Oldest first, one at a time; what they post runs in the same round.
void QtHost::runPosted() {
    ++active_;
    for (int n = 0; n < kPostsPerRound && !queue_.empty(); ++n) {
        auto [msg, wParam, lParam] = queue_.front();
        queue_.pop_front();
        if (onMessage_) onMessage_(msg, wParam, lParam);
    }
    --active_;
    if (!queue_.empty()) requestWake();
}

void QtHost::requestWake() {
    if (ownWakePending_ || wakeFd_ < 0) return;
    ownWakePending_ = true;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void QtHost::postFromAnyThread(uint32_t msg, uint64_t wParam, int64_t lParam) {
    // On the loop's own thread (a serial port read there) a post needs no wake-up.
    if (std::this_thread::get_id() == loopThread_) {
        postMessage(msg, wParam, lParam);
        return;
    }
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(crossMutex_);
        first = crossQueue_.empty();
        crossQueue_.emplace_back(msg, wParam, lParam);
    }
    // The loop reads the eventfd before it takes the queue, so a batch needs one signal.
    uint64_t one = 1;
    if (first && wakeFd_ >= 0) [[maybe_unused]]
        auto n = ::write(wakeFd_, &one, sizeof one);
}

void QtHost::onWake() {
    ownWakePending_ = false;
    uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
    {
        std::lock_guard<std::mutex> lock(crossMutex_);
        queue_.insert(queue_.end(), crossQueue_.begin(), crossQueue_.end());
        crossQueue_.clear();
    }
    runPosted();
}

void QtHost::startTimer(int timerId, uint32_t periodMs) {
    auto& timer = timers_[timerId];
    if (!timer) {
        timer = std::make_unique<QTimer>();
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer.get(), &QTimer::timeout, this, [this, timerId] {
            dispatch([this, timerId] {
                if (onTimer_) onTimer_(timerId);
            });
        });
    }
    timer->start(static_cast<int>(std::min<uint32_t>(periodMs, 0x7fffffff)));
}

void QtHost::stopTimer(int timerId) {
    auto it = timers_.find(timerId);
    if (it != timers_.end()) it->second->stop();
}

bool QtHost::timerRunning(int timerId) const {
    auto it = timers_.find(timerId);
    return it != timers_.end() && it->second->isActive();
}

void QtHost::watchFd(int fd, std::function<void()> onReadable) {
    watchFd(fd, std::move(onReadable), true);
}

// On the driver's own loop the callback runs straight from it; on Qt's, a
// socket notifier calls it.
void QtHost::watchFd(int fd, std::function<void()> onReadable, bool thenPosts) {
    unwatchFd(fd);
    auto callback = [this, thenPosts, handler = std::move(onReadable)] {
        if (thenPosts)
            dispatch(handler);
        else
            handler();
    };
    if (loop_ != nullptr && loop_->watch(fd, std::move(callback))) {
        loopFds_.insert(fd);
        return;
    }
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    QObject::connect(notifier, &QSocketNotifier::activated, this, std::move(callback));
    notifiers_[fd] = notifier;
}

// A descriptor may be let go from inside its own callback (a serial link
// that hung up): its notifier stops at once and is deleted when the loop
// is back.
void QtHost::unwatchFd(int fd) {
    if (loopFds_.erase(fd) != 0) {
        loop_->unwatch(fd);
        return;
    }
    auto it = notifiers_.find(fd);
    if (it == notifiers_.end()) return;
    it->second->setEnabled(false);
    it->second->deleteLater();
    notifiers_.erase(it);
}

uint64_t QtHost::nowMs() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start_)
                                     .count());
}

void QtHost::quit(int code) {
    QCoreApplication::exit(code);
}

}  // namespace kora
