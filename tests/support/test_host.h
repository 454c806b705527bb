// A deterministic host: posted messages run when the test says so, timers fire
// as the test advances a manual clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>

#include "core/host.h"

namespace kora::test {

// Posted messages wait in a queue until runPosted. Posts from other threads gather under a mutex
// and join that queue, and timers fire only inside advance, against a clock that moves only there.
class TestHost : public Host {
  public:
    void setHandlers(MessageHandler onMessage, TimerHandler onTimer) override {
        onMessage_ = std::move(onMessage);
        onTimer_ = std::move(onTimer);
    }
    void postMessage(uint32_t msg, uint64_t wParam, int64_t lParam) override {
        queue_.emplace_back(msg, wParam, lParam);
    }
    void postFromAnyThread(uint32_t msg, uint64_t wParam, int64_t lParam) override {
        std::lock_guard<std::mutex> lock(crossThreadMutex_);
        crossThread_.emplace_back(msg, wParam, lParam);
    }
    void startTimer(int id, uint32_t periodMs) override {
        // Restarting an id replaces its timer, and the first firing is one period from now: at now
        // 100 with period 50 it is due at 150.
        timers_[id] = Timer{periodMs, now_ + periodMs};
    }
    void stopTimer(int id) override { timers_.erase(id); }
    bool timerRunning(int id) const override { return timers_.count(id) != 0; }
    // Reads 0 for a timer that is not running.
    uint32_t timerPeriod(int id) const { return timers_.count(id) ? timers_.at(id).period : 0; }
    void watchFd(int fd, std::function<void()> onReadable) override {
        watched_[fd] = std::move(onReadable);
    }
    void unwatchFd(int fd) override { watched_.erase(fd); }
    uint64_t nowMs() const override { return now_; }
    void quit(int code) override {
        quitCalled = true;
        exitCode = code;
    }

    // Runs every queued message, including those posted while running.
    int runPosted() {
        int count = 0;
        // Cross-thread posts are merged before each message, so those arriving while handlers run
        // are still handled in this same call.
        takeCrossThread();
        while (!queue_.empty()) {
            auto [msg, w, l] = queue_.front();
            queue_.pop_front();
            if (onMessage_) onMessage_(msg, w, l);
            ++count;
            takeCrossThread();
        }
        return count;
    }

    // Moves the clock forward, firing due timers in time order (and the posted
    // messages they cause) as the real loop would.
    void advance(uint64_t ms) {
        const uint64_t end = now_ + ms;
        runPosted();
        for (;;) {
            int id = -1;
            // Starts one past the end so only timers due at or before end are picked. The strict <
            // picks the lowest id among timers due at the same moment.
            uint64_t due = end + 1;
            for (auto& [tid, t] : timers_)
                if (t.due < due) {
                    due = t.due;
                    id = tid;
                }
            if (id < 0) break;
            now_ = due;
            // A period of 0 is stepped by 1 ms so the loop still reaches the end. From now 0, a 50
            // ms timer under advance(120) fires at 50 and 100, and is next due at 150.
            timers_[id].due = due + (timers_[id].period ? timers_[id].period : 1);
            if (onTimer_) onTimer_(id);
            runPosted();
        }
        // The clock lands exactly on end whether or not any timer fired.
        now_ = end;
    }

    size_t pendingCount() const { return queue_.size(); }
    std::map<int, std::function<void()>>& watched() { return watched_; }

    bool quitCalled = false;
    int exitCode = 0;

  private:
    struct Timer {
        uint32_t period = 0;
        uint64_t due = 0;
    };
    void takeCrossThread() {
        std::lock_guard<std::mutex> lock(crossThreadMutex_);
        while (!crossThread_.empty()) {
            queue_.push_back(crossThread_.front());
            crossThread_.pop_front();
        }
    }

    MessageHandler onMessage_;
    TimerHandler onTimer_;
    std::deque<std::tuple<uint32_t, uint64_t, int64_t>> queue_;
    std::mutex crossThreadMutex_;
    std::deque<std::tuple<uint32_t, uint64_t, int64_t>> crossThread_;
    std::map<int, Timer> timers_;
    std::map<int, std::function<void()>> watched_;
    uint64_t now_ = 0;
};

}  // namespace kora::test
