// Where the web's thread and the driver's thread meet. The driver publishes
// snapshots and the events between them; the web reads the latest snapshot
// and hands over the commands of control requests and the lines it has to
// log, which the driver takes on its own thread. Nothing the web does holds
// the driver: every call here takes one short lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/format.h"
#include "web/view_snapshot.h"

namespace kora::web {

// Commands waiting for the driver at most: a salvo of every destination fits.
constexpr size_t kMaxQueuedCommands = 2 * kMaxDest;

class ViewDoor {
  public:
    // wakeDriver asks the driver's thread to call takeWork soon; it is called
    // from the web's thread, at most once until the driver takes the work.
    explicit ViewDoor(std::function<void()> wakeDriver);

    // ---- the web's side --------------------------------------------------------
    std::shared_ptr<const ViewSnapshot> snapshot() const;
    // The snapshot after the driver has looked for changes once more; the
    // last one when it has not within `wait` (a driver that is busy).
    std::shared_ptr<const ViewSnapshot> freshSnapshot(std::chrono::milliseconds wait);
    // Queues commands for command entry, all or none; false when they do
    // not fit.
    bool hand(std::vector<std::string> commands);
    // A line for the driver's log, written as it is (the web limits its own).
    void tell(LogLevel level, std::string line);
    // Called with the events of each publication, on the driver's thread.
    void onEvents(std::function<void(const std::string& events)> listener);
    // Whether event streams are open: the driver then looks for changes
    // whenever it has done some work.
    void setStreamsOpen(bool open) { streamsOpen_ = open; }

    // ---- the driver's side --------------------------------------------------------
    struct Work {
        std::vector<std::string> commands;
        std::vector<std::pair<LogLevel, std::string>> lines;
        bool lookWanted = false;  // a reader waits for a fresh snapshot
    };
    Work takeWork();
    bool streamsOpen() const { return streamsOpen_; }
    // Makes s the snapshot and hands the events to the listener.
    void publish(std::shared_ptr<const ViewSnapshot> s, const std::string& events);
    // The driver has looked for changes (published or not): waiting readers go on.
    void looked();

  private:
    void wake();  // with mutex_ held

    std::function<void()> wakeDriver_;
    mutable std::mutex mutex_;
    std::condition_variable lookedCv_;
    std::shared_ptr<const ViewSnapshot> snapshot_;
    std::function<void(const std::string&)> listener_;
    Work work_;
    bool wakePosted_ = false;
    uint64_t looks_ = 0;
    std::atomic<bool> streamsOpen_{false};
};

}  // namespace kora::web
