/*
 * Keeps the state the web's and the driver's threads share under one mutex: the latest snapshot,
 * the queued work, the event listener and a count of the driver's looks. Each web call that queues
 * work or asks for a fresh snapshot calls wake. The driver takes the work, publishes, and calls
 * looked, which releases the readers waiting in freshSnapshot.
 */
#include "web/view_door.h"

namespace kora::web {

ViewDoor::ViewDoor(std::function<void()> wakeDriver) : wakeDriver_(std::move(wakeDriver)) {}

std::shared_ptr<const ViewSnapshot> ViewDoor::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_;
}

std::shared_ptr<const ViewSnapshot> ViewDoor::freshSnapshot(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The reader goes on at the first looked call after this point, or when wait runs out; either
    // way it returns whatever snapshot is current then.
    const uint64_t asked = looks_;
    work_.lookWanted = true;
    wake();
    // wait_for releases the mutex while it waits, so the driver can take the work and publish.
    lookedCv_.wait_for(lock, wait, [&] { return looks_ != asked; });
    return snapshot_;
}

bool ViewDoor::hand(std::vector<std::string> commands) {
    std::lock_guard<std::mutex> lock(mutex_);
    // All or none: if the new commands would pass the limit, not one of them is queued and the
    // queue stays as it was.
    if (work_.commands.size() + commands.size() > kMaxQueuedCommands) return false;
    for (std::string& c : commands) work_.commands.push_back(std::move(c));
    wake();
    return true;
}

void ViewDoor::tell(LogLevel level, std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The web limits its lines; this only keeps a stalled driver from piling them up.
    if (work_.lines.size() < 64) work_.lines.emplace_back(level, std::move(line));
    wake();
}

void ViewDoor::onEvents(std::function<void(const std::string&)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

void ViewDoor::wake() {
    // Only the first piece of work since the last takeWork calls wakeDriver_, and it does so with
    // mutex_ held; takeWork clears the flag.
    if (wakePosted_ || !wakeDriver_) return;
    wakePosted_ = true;
    wakeDriver_();
}

ViewDoor::Work ViewDoor::takeWork() {
    std::lock_guard<std::mutex> lock(mutex_);
    wakePosted_ = false;
    // Hands back everything queued and leaves an empty Work in its place, which also clears
    // lookWanted.
    return std::exchange(work_, Work{});
}

void ViewDoor::publish(std::shared_ptr<const ViewSnapshot> s, const std::string& events) {
    std::function<void(const std::string&)> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        snapshot_ = std::move(s);
        // The listener is copied under the lock and called after it is released, so it runs
        // without mutex_ held.
        listener = listener_;
    }
    // An empty event text is not passed on, though the snapshot is replaced anyway.
    if (listener && !events.empty()) listener(events);
}

void ViewDoor::looked() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++looks_;
    }
    lookedCv_.notify_all();
}

}  // namespace kora::web
