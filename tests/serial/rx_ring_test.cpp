/*
 * Checks RxRing, a fixed-size byte ring, against hand-traced cases and a byte-by-byte reference
 * model. Each test writes with put, then checks count and get. Capacity behaviour is fixed down: a
 * full lap of writes makes the ring look empty, and overflow keeps only the bytes past the last
 * full lap. Two tests hold the ring's timed lock from the test thread to show that put, get and
 * count give up with false, 0 and -1 once the wait runs out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <random>
#include <vector>

#include "serial/rx_ring.h"

using kora::serial::RxRing;
using namespace std::chrono_literals;

namespace kora::serial::test::rx_ring_test {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
    std::vector<std::uint8_t> v(n);
    // 7*i alone repeats every 256 bytes; adding i>>8 shifts each 256-byte block, so a block
    // landing in the wrong lap shows. Example: i=300, seed 0 gives (2100+1) mod 256 = 53.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

// The ring's rule written out byte by byte, as the reference: every byte
// stored at the write index, no check against the read index.
struct ReferenceRing {
    // Sized like the real ring; the wrap test's 384 bytes left after 16000 imply kSize is 16384.
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(RxRing::kSize);
    std::uint32_t write = 0, read = 0;
    // Write index only moves, so writing more than kSize bytes overwrites unread ones, as the real
    // ring is expected to.
    void put(const std::vector<std::uint8_t>& bytes) {
        for (std::uint8_t b : bytes) {
            data[write] = b;
            write = (write + 1) % RxRing::kSize;
        }
    }
    std::vector<std::uint8_t> get(std::size_t max) {
        std::vector<std::uint8_t> out;
        while (out.size() < max && read != write) {
            out.push_back(data[read]);
            read = (read + 1) % RxRing::kSize;
        }
        return out;
    }
    // Unsigned subtraction wraps modulo 2^32, which kSize divides, so the remainder is right after
    // a wrap. Example: write 5, read 16000 gives 389.
    std::int32_t count() const { return static_cast<std::int32_t>((write - read) % RxRing::kSize); }
};

TEST(RxRing, StartsEmpty) {
    RxRing ring;
    EXPECT_EQ(ring.count(), 0);
    std::uint8_t buf[4];
    EXPECT_EQ(ring.get(buf, sizeof buf), 0u);
}

TEST(RxRing, PutThenGetInOrder) {
    RxRing ring;
    const auto in = pattern(100);
    EXPECT_TRUE(ring.put(in.data(), in.size()));
    EXPECT_EQ(ring.count(), 100);
    std::vector<std::uint8_t> out(40);
    ASSERT_EQ(ring.get(out.data(), 40), 40u);
    EXPECT_EQ(ring.count(), 60);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
    out.resize(100);
    ASSERT_EQ(ring.get(out.data(), 100), 60u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 60, in.begin() + 40));
    EXPECT_EQ(ring.count(), 0);
}

TEST(RxRing, GetOfZeroTakesNothing) {
    RxRing ring;
    const auto in = pattern(5);
    ring.put(in.data(), in.size());
    std::uint8_t buf[1];
    EXPECT_EQ(ring.get(buf, 0), 0u);
    EXPECT_EQ(ring.count(), 5);
}

TEST(RxRing, WrapsAroundTheEnd) {
    RxRing ring;
    auto first = pattern(16000);
    ring.put(first.data(), first.size());
    std::vector<std::uint8_t> out(16384);
    ASSERT_EQ(ring.get(out.data(), out.size()), 16000u);
    // 16000 + 384 reaches index 16384, so the write goes back to index 0 for the remaining 616.
    const auto second = pattern(1000, 3);  // 384 bytes to the end, 616 from the start
    ring.put(second.data(), second.size());
    EXPECT_EQ(ring.count(), 1000);
    ASSERT_EQ(ring.get(out.data(), out.size()), 1000u);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), out.begin()));
}

TEST(RxRing, HoldsAtMost16383) {
    RxRing ring;
    const auto in = pattern(16383);
    ring.put(in.data(), in.size());
    EXPECT_EQ(ring.count(), 16383);
    const std::uint8_t one = 1;
    // Write index goes 16383 to 0, equal to read index 0.
    ring.put(&one, 1);  // the write index reaches the read index: looks empty
    EXPECT_EQ(ring.count(), 0);
}

TEST(RxRing, OverflowKeepsTheRemainderAndLosesOlderBytes) {
    RxRing ring;
    // After 16394 bytes the write index sits at 10, so only the last 10 bytes, stored at 0..9,
    // count as unread.
    const auto in = pattern(16384 + 10);
    ring.put(in.data(), in.size());
    EXPECT_EQ(ring.count(), 10);
    std::vector<std::uint8_t> out(16384);
    ASSERT_EQ(ring.get(out.data(), out.size()), 10u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10, in.end() - 10));
}

TEST(RxRing, MatchesTheByteByByteRingOnRandomTraffic) {
    RxRing ring;
    ReferenceRing ref;
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> size(0, 40000);
    for (int round = 0; round < 300; ++round) {
        // Every third round allows up to 39999 bytes so overflow paths get exercised; other rounds
        // stay under 3000.
        const auto in =
            pattern(static_cast<std::size_t>(size(rng)) % (round % 3 == 0 ? 40000 : 3000),
                    static_cast<std::uint8_t>(round));
        ring.put(in.data(), in.size());
        ref.put(in);
        ASSERT_EQ(ring.count(), ref.count());
        const std::size_t max = static_cast<std::size_t>(size(rng)) % 20000;
        // One spare element keeps data() pointing into a real buffer even when max is 0.
        std::vector<std::uint8_t> out(max + 1);
        const std::size_t got = ring.get(out.data(), max);
        const auto expect = ref.get(max);
        ASSERT_EQ(got, expect.size());
        ASSERT_TRUE(std::equal(expect.begin(), expect.end(), out.begin()));
    }
}

TEST(RxRing, GivesUpWhenTheLockIsHeld) {
    RxRing ring(20ms);
    const auto in = pattern(8);
    ring.put(in.data(), in.size());
    // The test thread holds the lock, so every call from the other thread must time out after the
    // 20 ms given to the constructor.
    std::unique_lock<kora::serial::TimedLock> hold(ring.lockForTesting());
    auto other = std::async(std::launch::async, [&] {
        std::uint8_t buf[8];
        const bool put = ring.put(in.data(), in.size());
        const std::size_t got = ring.get(buf, sizeof buf);
        const std::int32_t count = ring.count();
        return std::make_tuple(put, got, count);
    });
    // Results are taken before unlocking, so all three calls ran against the held lock.
    const auto [put, got, count] = other.get();
    hold.unlock();
    EXPECT_FALSE(put);  // bytes dropped
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(ring.count(), 8);  // the dropped put changed nothing
}

TEST(RxRing, LockWaitIsAbout200Milliseconds) {
    RxRing ring;
    std::unique_lock<kora::serial::TimedLock> hold(ring.lockForTesting());
    auto other = std::async(std::launch::async, [&] {
        const auto t0 = std::chrono::steady_clock::now();
        const std::int32_t count = ring.count();
        return std::make_pair(count, std::chrono::steady_clock::now() - t0);
    });
    const auto [count, took] = other.get();
    EXPECT_EQ(count, -1);
    // Default construction waits about 200 ms; 190 allows for clock slack.
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 5000ms);
}

}  // namespace
}  // namespace kora::serial::test::rx_ring_test
