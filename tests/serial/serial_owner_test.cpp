// What the owner's thread does beside the reader thread: comTakeInput reads
// the line itself, so that bytes that have come are in the ring before a
// timer gives up on them, and the two threads' reads take turns without
// losing or reordering a byte.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "serial/serial_port.h"
#include "serial/serial_port_p.h"
#include "tests/serial/pty_helpers.h"

using namespace kora::serial;
using kora::serial::test::ComDir;
using kora::serial::test::kWindow;
using kora::serial::test::Pty;
using kora::serial::test::waitUntil;
using namespace std::chrono_literals;

namespace kora::serial::test::serial_owner_test {
namespace {

class OwnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.link(1, pty_.slaveName());
        SerialOptions o;
        o.comDir = dir_.path();
        o.post = [this](WindowHandle, unsigned, std::uintptr_t, std::intptr_t) { ++posts_; };
        lib_ = std::make_unique<SerialLibrary>(std::move(o));
        ASSERT_EQ(lib_->comOpenPort(1, 9600, 8, 0, 0), 0);
        ASSERT_EQ(lib_->comSetNotify(0, kWindow, 1), 1);
    }
    // Everything the ring holds now.
    std::vector<std::uint8_t> drain() {
        std::vector<std::uint8_t> out;
        std::uint8_t buffer[512];
        std::int32_t n;
        while ((n = lib_->comRead(0, buffer, sizeof buffer)) > 0)
            out.insert(out.end(), buffer, buffer + n);
        return out;
    }
    // Waits until the bytes have come: the line holds them for the port's
    // side, or the reader thread has already put them in the ring.
    // It looks without sleeping, so that it often sees them before the reader does.
    bool inputCame() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{pty_.slave(), POLLIN, 0};
            if (::poll(&p, 1, 0) == 1 || lib_->portInfo(0).pendingCount > 0) return true;
        }
        return false;
    }

    Pty pty_;  // outlives the library
    ComDir dir_;
    std::atomic<int> posts_{0};
    std::unique_ptr<SerialLibrary> lib_;
};

// Bytes that have come are in the ring as soon as comTakeInput returns,
// whichever thread read them: the reader thread, woken by the same bytes,
// loses the race to the test often enough that rounds where only
// comTakeInput can have brought them are many.
TEST_F(OwnerTest, TakeInputBringsWhatTheLineHoldsIntoTheRing) {
    for (std::uint8_t round = 0; round < 50; ++round) {
        SCOPED_TRACE(static_cast<int>(round));
        const std::vector<std::uint8_t> sent{round, 1, 2, 3};
        pty_.write(sent);
        ASSERT_TRUE(inputCame());
        lib_->comTakeInput(0);
        EXPECT_EQ(drain(), sent);
        // The port's side is drained too: the next round waits for its own bytes.
        ASSERT_TRUE(waitUntil([&] {
            pollfd p{pty_.slave(), POLLIN, 0};
            return ::poll(&p, 1, 0) == 0;
        }));
    }
    EXPECT_GE(posts_.load(), 1);
}

// A stream the router keeps sending while the owner takes input between its
// reads, as its timers do: not one byte is lost or comes out of order.
TEST_F(OwnerTest, TakingInputBesideTheReaderLosesAndReordersNothing) {
    const std::vector<std::uint8_t> sent = countingStream();
    const std::vector<std::uint8_t> got = streamTakenByBothThreads(
        *lib_, sent, [&](const std::vector<std::uint8_t>& piece) { pty_.write(piece); });
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_EQ(got, sent);
}

// A port that is not open, or whose link is down, takes nothing and does not fail.
TEST_F(OwnerTest, TakeInputOnAPortWithoutALinkDoesNothing) {
    lib_->comTakeInput(5);
    lib_->comTakeInput(-1);
    pty_.closeMaster();
    ASSERT_TRUE(waitUntil([&] { return !lib_->portInfo(0).linkUp; }));
    lib_->comTakeInput(0);
    EXPECT_TRUE(drain().empty());
}

}  // namespace
}  // namespace kora::serial::test::serial_owner_test
