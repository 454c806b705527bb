// What the driver needs from the event loop that runs it. The real host runs on
// Qt's loop; tests use a deterministic host with a manual clock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

namespace kora {

// The period a timer runs at for a configured number of milliseconds: never
// below 10 ms (a period of 0 would spin the loop), and a negative number, read
// as unsigned, runs at the longest period.
constexpr uint32_t kMinTimerPeriodMs = 10;
constexpr uint32_t kMaxTimerPeriodMs = 0x7FFFFFFF;
constexpr uint32_t runnablePeriodMs(int32_t configuredMs) {
    return std::clamp(static_cast<uint32_t>(configuredMs), kMinTimerPeriodMs, kMaxTimerPeriodMs);
}

class Host {
  public:
    using MessageHandler = std::function<void(uint32_t msg, uint64_t wParam, int64_t lParam)>;
    using TimerHandler = std::function<void(int timerId)>;

    virtual ~Host() = default;

    // Where posted messages and timer ticks are delivered (the driver's window).
    virtual void setHandlers(MessageHandler onMessage, TimerHandler onTimer) = 0;

    // Queue a message for the driver; messages run one at a time, oldest first,
    // after the handler that posted them has returned.
    virtual void postMessage(uint32_t msg, uint64_t wParam, int64_t lParam) = 0;

    // The same from any thread (serial reader threads use it to wake the loop).
    virtual void postFromAnyThread(uint32_t msg, uint64_t wParam, int64_t lParam) = 0;

    // Numbered periodic timers; starting a running timer restarts it with the new period.
    virtual void startTimer(int timerId, uint32_t periodMs) = 0;
    virtual void stopTimer(int timerId) = 0;
    virtual bool timerRunning(int timerId) const = 0;

    // Call onReadable on the driver's thread whenever fd has data.
    virtual void watchFd(int fd, std::function<void()> onReadable) = 0;
    virtual void unwatchFd(int fd) = 0;

    // Milliseconds since some fixed moment; only differences between two readings count.
    virtual uint64_t nowMs() const = 0;

    // End the loop; run() returns code.
    virtual void quit(int code) = 0;
};

}  // namespace kora
