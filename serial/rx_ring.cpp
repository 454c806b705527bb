#include "serial/rx_ring.h"

#include <algorithm>
#include <cstring>

namespace kora::serial {

bool RxRing::put(const std::uint8_t* bytes, std::size_t count) {
    std::unique_lock<TimedLock> guard(lock_, lockWait_);
    if (!guard.owns_lock()) return false;
    if (count == 0) return true;
    // Same result as storing byte by byte with no check against the read
    // index: of more than kSize bytes only the last kSize stay, and the write
    // index ends at (write + count) mod kSize.
    if (count > kSize) {
        const std::size_t skip = count - kSize;
        write_ = static_cast<std::uint32_t>((write_ + skip) % kSize);
        bytes += skip;
        count = kSize;
    }
    const std::size_t first = std::min<std::size_t>(count, kSize - write_);
    std::memcpy(data_.data() + write_, bytes, first);
    if (count > first) std::memcpy(data_.data(), bytes + first, count - first);
    write_ = static_cast<std::uint32_t>((write_ + count) % kSize);
    return true;
}

std::size_t RxRing::get(std::uint8_t* buffer, std::size_t max) {
    if (max == 0) return 0;
    std::unique_lock<TimedLock> guard(lock_, lockWait_);
    if (!guard.owns_lock()) return 0;
    const std::size_t unread = (write_ - read_) % kSize;
    const std::size_t n = std::min(max, unread);
    const std::size_t first = std::min<std::size_t>(n, kSize - read_);
    std::memcpy(buffer, data_.data() + read_, first);
    if (n > first) std::memcpy(buffer + first, data_.data(), n - first);
    read_ = static_cast<std::uint32_t>((read_ + n) % kSize);
    return n;
}

std::int32_t RxRing::count() {
    std::unique_lock<TimedLock> guard(lock_, lockWait_);
    if (!guard.owns_lock()) return -1;
    return static_cast<std::int32_t>((write_ - read_) % kSize);
}

}  // namespace kora::serial
