/*
 * Keeps posted messages in a deque and mirrors whether any wait in a non-blocking eventfd, so that
 * the event loop sees the queue as readable. push and dropFor update the signal themselves, but
 * pop does not, so its callers call updateWake.
 */
#include "platform/bus_posts.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace kora::bus {

PostQueue::~PostQueue() {
    if (wake_ >= 0) ::close(wake_);
}

bool PostQueue::open() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return wake_ >= 0;
}

void PostQueue::push(Posted&& message) {
    posted_.push_back(std::move(message));
    updateWake();
}

Posted PostQueue::pop() {
    Posted next = std::move(posted_.front());
    posted_.pop_front();
    return next;
}

void PostQueue::dropFor(Hwnd window) {
    std::erase_if(posted_, [window](const Posted& p) { return p.header.to == window; });
    updateWake();
}

void PostQueue::updateWake() {
    if (wake_ < 0) return;
    bool want = !posted_.empty();
    // Holding the state avoids writing the counter twice or reading an unsignalled eventfd.
    if (want == wakeSignalled_) return;
    if (want) {
        uint64_t one = 1;
        if (::write(wake_, &one, sizeof one) != sizeof one) return;
    } else {
        uint64_t count = 0;
        // Reading resets the eventfd's counter to zero, which clears the signal.
        if (::read(wake_, &count, sizeof count) != sizeof count) return;
    }
    wakeSignalled_ = want;
}

}  // namespace kora::bus
