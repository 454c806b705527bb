// The per-port receive ring of the serial library.
//
// 16384 data bytes, a write index and a read index that wrap at 16384, and a
// lock taken with a wait of at most 200 ms by every operation. The ring is
// empty when the indices are equal; it holds at most 16383 unread bytes.
// A put never checks the read index: writing more than the free space moves
// the write index past the read index and the older bytes are lost (the
// unread count then starts again from the remainder). The reader thread
// never puts more than the free space; a direct comDeliver may.
//
// The lock is a semaphore of count one private to the ring, taken with a
// timed wait: nothing outside the ring ever takes it, so no name is shared
// with other processes. It is built from a mutex and a condition variable,
// which ThreadSanitizer understands, unlike the timed mutex of GCC 12.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kora::serial {

// A semaphore of count one with timed waits; meets TimedLockable.
class TimedLock {
  public:
    bool try_lock_for(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!freed_.wait_for(guard, wait, [this] { return !held_; })) return false;
        held_ = true;
        return true;
    }
    bool try_lock() { return try_lock_for(std::chrono::milliseconds(0)); }
    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        freed_.wait(guard, [this] { return !held_; });
        held_ = true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            held_ = false;
        }
        freed_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool held_ = false;
};

class RxRing {
  public:
    static constexpr std::uint32_t kSize = 16384;
    static constexpr std::chrono::milliseconds kLockWait{200};

    explicit RxRing(std::chrono::milliseconds lockWait = kLockWait) : lockWait_(lockWait) {}
    RxRing(const RxRing&) = delete;
    RxRing& operator=(const RxRing&) = delete;

    // rxRingPut: stores every byte at the write index, advancing it with wrap.
    // Returns true; false (bytes dropped) when the lock could not be had.
    bool put(const std::uint8_t* bytes, std::size_t count);

    // rxRingGet: copies up to max unread bytes. Returns the number copied;
    // 0 when max is 0, the ring is empty or the lock could not be had.
    std::size_t get(std::uint8_t* buffer, std::size_t max);

    // rxRingCount: (write - read) mod 16384; -1 when the lock could not be had.
    std::int32_t count();

    // For tests: hold the lock to make the timed waits run out.
    TimedLock& lockForTesting() { return lock_; }

  private:
    std::chrono::milliseconds lockWait_;
    TimedLock lock_;
    std::uint32_t write_ = 0;
    std::uint32_t read_ = 0;
    std::array<std::uint8_t, kSize> data_{};
};

}  // namespace kora::serial
