/*
 * Implements Qt's event dispatcher on one epoll set and one eventfd. entries_ is indexed by
 * descriptor; each entry holds the driver's own read callback and Qt's read and write notifiers,
 * and updateEpoll keeps the kernel registration matched to that entry. Timers sit in a plain
 * vector that is scanned on each use. A round of processEvents runs in this order: deliver posted
 * events, emit aboutToBlock, wait with a timeout set by the nearest timer, dispatch ready
 * descriptors, then fire due timers. Callbacks replaced or dropped during a round are parked in
 * retired_ and freed only when the outermost round returns.
 */
#include "app/vxr/epoll_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace kora {

namespace {

constexpr int kEventsPerWait = 32;

uint32_t epollEvents(bool readable, bool writable) {
    return (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
}

}  // namespace

EpollLoop::EpollLoop() {
    // If either descriptor cannot be made it stays negative and nothing is registered. The wake
    // eventfd is added with data.fd set to wakeFd_, which is how processEvents tells it apart from
    // ready descriptors.
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wakeFd_;
    if (epollFd_ >= 0 && wakeFd_ >= 0) ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event);
}

EpollLoop::~EpollLoop() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (epollFd_ >= 0) ::close(epollFd_);
}

EpollLoop* EpollLoop::current() {
    return dynamic_cast<EpollLoop*>(QAbstractEventDispatcher::instance());
}

EpollLoop::Entry* EpollLoop::entryOf(int fd) {
    // Returns null both for a descriptor beyond the table and for an unwatched slot. Callers look
    // an entry up again after any callback, because watch may resize entries_ and move every
    // entry.
    if (fd < 0 || static_cast<size_t>(fd) >= entries_.size()) return nullptr;
    Entry& e = entries_[static_cast<size_t>(fd)];
    return e.watched() ? &e : nullptr;
}

// Adds, changes or removes the descriptor's registration to match its
// entry; false when epoll refused it (a regular file).
bool EpollLoop::updateEpoll(int fd, bool wasWatched) {
    const Entry& e = entries_[static_cast<size_t>(fd)];
    if (!e.watched()) {
        if (wasWatched) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
        return true;
    }
    epoll_event event{};
    // Read interest is set by either the driver's callback or Qt's read notifier; write interest
    // only by Qt's write notifier.
    event.events = epollEvents(e.onReadable || e.read != nullptr, e.write != nullptr);
    event.data.fd = fd;
    return ::epoll_ctl(epollFd_, wasWatched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) == 0;
}

bool EpollLoop::watch(int fd, std::function<void()> onReadable) {
    if (fd < 0) return false;
    if (static_cast<size_t>(fd) >= entries_.size()) entries_.resize(static_cast<size_t>(fd) + 1);
    Entry& e = entries_[static_cast<size_t>(fd)];
    const bool was = e.watched();
    // The old callback may be the one running right now, so it is retired rather than destroyed.
    if (e.onReadable) retired_.push_back(std::move(e.onReadable));
    e.onReadable = std::make_unique<std::function<void()>>(std::move(onReadable));
    if (updateEpoll(fd, was)) return true;
    // When epoll refuses the descriptor, the new callback is retired too and the entry is left
    // without one.
    retired_.push_back(std::move(e.onReadable));
    return false;
}

void EpollLoop::unwatch(int fd) {
    Entry* e = entryOf(fd);
    if (e == nullptr || !e->onReadable) return;
    retired_.push_back(std::move(e->onReadable));
    // Passing true lets updateEpoll either remove the registration, if no notifier remains, or
    // modify it to the remaining interest.
    updateEpoll(fd, true);
}

void EpollLoop::registerSocketNotifier(QSocketNotifier* notifier) {
    const int fd = static_cast<int>(notifier->socket());
    if (fd < 0) return;
    if (static_cast<size_t>(fd) >= entries_.size()) entries_.resize(static_cast<size_t>(fd) + 1);
    Entry& e = entries_[static_cast<size_t>(fd)];
    const bool was = e.watched();
    if (notifier->type() == QSocketNotifier::Read) e.read = notifier;
    if (notifier->type() == QSocketNotifier::Write) e.write = notifier;
    updateEpoll(fd, was);
}

void EpollLoop::unregisterSocketNotifier(QSocketNotifier* notifier) {
    Entry* e = entryOf(static_cast<int>(notifier->socket()));
    if (e == nullptr) return;
    if (e->read == notifier) e->read = nullptr;
    if (e->write == notifier) e->write = nullptr;
    updateEpoll(static_cast<int>(notifier->socket()), true);
}

void EpollLoop::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                              QObject* object) {
    // The first expiry is one interval after registration. The timer type is stored but does not
    // change scheduling.
    timers_.push_back(
        {timerId, interval, timerType, object, Clock::now() + std::chrono::milliseconds(interval)});
}

bool EpollLoop::unregisterTimer(int timerId) {
    const auto it = std::find_if(timers_.begin(), timers_.end(),
                                 [timerId](const Timer& t) { return t.id == timerId; });
    if (it == timers_.end()) return false;
    timers_.erase(it);
    return true;
}

bool EpollLoop::unregisterTimers(QObject* object) {
    const auto before = timers_.size();
    std::erase_if(timers_, [object](const Timer& t) { return t.object == object; });
    return timers_.size() != before;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollLoop::registeredTimers(QObject* object) const {
    QList<TimerInfo> list;
    for (const Timer& t : timers_)
        if (t.object == object) list.append(TimerInfo(t.id, static_cast<int>(t.interval), t.type));
    return list;
}

int EpollLoop::remainingTime(int timerId) {
    for (const Timer& t : timers_)
        if (t.id == timerId)
            return static_cast<int>(std::max<int64_t>(
                std::chrono::ceil<std::chrono::milliseconds>(t.due - Clock::now()).count(), 0));
    return -1;
}

// Any thread: Qt posted an event, or the loop is to look again.
void EpollLoop::wakeUp() {
    // Only the first wake-up since processEvents last cleared the flag writes to the eventfd;
    // later ones find it set and return, so repeated posts cost one write. processEvents drains
    // the counter when the eventfd turns up in its results.
    if (wakePending_.exchange(true)) return;
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void EpollLoop::interrupt() {
    // The flag makes the current round stop dispatching descriptors and skip its timers; the
    // wake-up ends a sleep that is already under way.
    interrupted_ = true;
    wakeUp();
}

// -1 with no timer: the loop sleeps until a descriptor or a wake-up.
int EpollLoop::millisecondsToNextTimer() const {
    if (timers_.empty()) return -1;
    Clock::time_point next = timers_.front().due;
    for (const Timer& t : timers_) next = std::min(next, t.due);
    // Rounded up so the loop does not wake just before a timer is due: 2.3 ms left gives 3. An
    // overdue timer gives 0, so epoll_wait returns at once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

// The timers due now, each once a round; a timer stopped or started by
// another's event is taken as it then is.
bool EpollLoop::activateDueTimers() {
    const Clock::time_point now = Clock::now();
    std::vector<int> due;
    // The due ids are collected first because each sendEvent may add or remove timers and
    // invalidate iterators. Each id is then looked up again, and a timer started during this round
    // waits for the next one.
    for (const Timer& t : timers_)
        if (t.due <= now) due.push_back(t.id);
    for (int id : due) {
        auto it = std::find_if(timers_.begin(), timers_.end(),
                               [id](const Timer& t) { return t.id == id; });
        if (it == timers_.end()) continue;
        // Next on its beat; a loop held up past it does not fire it again at once.
        const auto interval = std::chrono::milliseconds(it->interval);
        // With interval 100 and due 1000, a round at 1050 sets 1100. A round at 1250 would give
        // 1100, which is already past, so it sets 1350 instead. The new due time is set before the
        // event is sent, so the handler sees it.
        it->due = it->due + interval > now ? it->due + interval : now + interval;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(it->object, &event);
    }
    return !due.empty();
}

void EpollLoop::handleReady(int fd, uint32_t events) {
    // Hang-up and error count as readable, so the reader sees end of file or the error through its
    // own read.
    const bool readable = (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
    Entry* e = entryOf(fd);
    if (e != nullptr && readable && e->onReadable) {
        // Stays alive if it lets itself go: retired ones are freed after the round.
        std::function<void()>* callback = e->onReadable.get();
        (*callback)();
        e = entryOf(fd);
    }
    QEvent activated(QEvent::SockAct);
    if (e != nullptr && readable && e->read != nullptr) {
        QCoreApplication::sendEvent(e->read, &activated);
        e = entryOf(fd);
    }
    // Errors also go to the write notifier, so a failed connect reaches Qt's socket code.
    if (e != nullptr && (events & (EPOLLOUT | EPOLLERR)) != 0 && e->write != nullptr)
        QCoreApplication::sendEvent(e->write, &activated);
}

bool EpollLoop::processEvents(QEventLoop::ProcessEventsFlags flags) {
    // depth_ counts nested calls; only the outermost return frees retired callbacks, because an
    // outer round may still be inside one.
    ++depth_;
    interrupted_ = false;
    Q_EMIT awake();
    bool handled = false;
    // Qt wakes the loop for every event it posts: without a wake-up none waits.
    if (wakePending_.exchange(false) || std::exchange(firstRound_, false)) {
        QCoreApplication::sendPostedEvents();
        handled = true;
    }
    bool mayWait =
        flags.testFlag(QEventLoop::WaitForMoreEvents) && !interrupted_ && !wakePending_ && !handled;
    // What runs before the sleep may start and stop timers, or post: the
    // wait is taken after it.
    if (mayWait) Q_EMIT aboutToBlock();
    // Checked again because aboutToBlock handlers may post or interrupt.
    mayWait = mayWait && !interrupted_ && !wakePending_;
    const int timeout = mayWait ? millisecondsToNextTimer() : 0;
    epoll_event events[kEventsPerWait];
    int n = ::epoll_wait(epollFd_, events, kEventsPerWait, timeout);
    if (n < 0) n = 0;  // a signal: look again
    for (int i = 0; i < n && !interrupted_; ++i) {
        // The wake eventfd only ends the wait; it does not count as handled work.
        if (events[i].data.fd == wakeFd_) {
            uint64_t count = 0;
            [[maybe_unused]] auto r = ::read(wakeFd_, &count, sizeof count);
            continue;
        }
        handleReady(events[i].data.fd, events[i].events);
        handled = true;
    }
    if (!flags.testFlag(QEventLoop::X11ExcludeTimers) && !interrupted_)
        handled |= activateDueTimers();
    if (--depth_ == 0) retired_.clear();
    return handled;
}

}  // namespace kora
