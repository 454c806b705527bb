// The status file of a running driver: written when the status changes (its
// times apart) and on a heartbeat, not on every look; looked at when the
// loop is about to sleep after its own work, and by a timer after the last.
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/vxr/epoll_loop.h"
#include "app/vxr/service_notify.h"
#include "app/vxr/status_reporter.h"
#include "status/driver_status.h"
#include "tests/app/test_application.h"
#include "tests/support/fakes.h"

namespace kora {
namespace {

class StatusReporterTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { test::makeTestApplication(test::Loop::kEpoll); }

    StatusReporterTest()
        : dir_(::testing::TempDir() + "/status-reporter-" + std::to_string(::getpid())),
          notifier_(fixedEnvironment({})) {
        std::filesystem::create_directories(dir_);
        PortSlot& slot = fx_.state().slots[1];
        slot.inUse = 1;
        slot.protocolId = 1;
        slot.comNumber = 1;
        slot.portIndex = 0;
        slot.minDest = 1;
        slot.maxDest = 8;
        context_.started = 1700000000;
        context_.nowMs = [this] { return wallMs_; };
        reporter_ = std::make_unique<StatusReporter>(*view_, context_, notifier_,
                                                     StatusFiles{dir_, ""}, std::nullopt);
    }
    ~StatusReporterTest() override {
        reporter_.reset();
        std::filesystem::remove_all(dir_);
    }

    std::string path() const { return dir_ + "/" + statusFileName(fx_.driver.state.deviceNumber); }
    // The wall clock's second when the file was last written; 0 without a file.
    int64_t writtenAt() const {
        const std::optional<DriverStatus> status = file();
        return status ? status->updated : 0;
    }
    std::optional<DriverStatus> file() const {
        std::ifstream in(path());
        std::stringstream bytes;
        bytes << in.rdbuf();
        return parseStatusJson(bytes.str());
    }
    // The driver's host and wall clocks move on; the router answered a poll
    // just now; then the loop is about to sleep after that work.
    void workThenSleep(uint64_t ms) {
        fx_.host.advance(ms);
        wallMs_ += static_cast<int64_t>(ms);
        PortSlot& slot = fx_.state().slots[1];
        slot.lastReceptionMs = static_cast<int64_t>(fx_.host.nowMs());
        slot.pollDest = slot.pollDest % slot.maxDest + 1;
        ++fx_.state().revertiveCounter;
        Q_EMIT QAbstractEventDispatcher::instance()->aboutToBlock();
    }

    test::DriverFixture fx_;
    std::unique_ptr<DriverView> view_ = makeDriverView(fx_.driver);
    std::string dir_;
    ServiceNotifier notifier_;
    StatusContext context_;
    int64_t wallMs_ = 1700000100000;
    std::unique_ptr<StatusReporter> reporter_;
};

TEST_F(StatusReporterTest, WrittenWhenTheStatusChangesAndOnTheHeartbeat) {
    workThenSleep(500);  // the router has answered
    reporter_->registered();
    const int64_t start = wallMs_ / 1000;
    ASSERT_EQ(writtenAt(), start);
    // Polls every half second: the reception time, the polled destination
    // and the revertive count (each answer is one) move, nothing else.
    for (int n = 0; n < 4; ++n) workThenSleep(500);
    EXPECT_EQ(writtenAt(), start) << "rewritten though only its moving parts moved";

    // A slot that fails is told within the second.
    fx_.state().slots[1].commFailed = 1;
    workThenSleep(500);
    workThenSleep(500);
    const int64_t changed = start + 3;
    ASSERT_EQ(writtenAt(), changed);
    ASSERT_EQ(file()->slots.size(), 1u);
    EXPECT_FALSE(file()->slots[0].ok);

    // Nothing changes: the heartbeat alone, its times and counts those of now.
    for (int n = 0; n < 2 * (kStatusHeartbeatSeconds - 1); ++n) workThenSleep(500);
    EXPECT_EQ(writtenAt(), changed);
    workThenSleep(500);
    workThenSleep(500);
    EXPECT_EQ(writtenAt(), changed + kStatusHeartbeatSeconds);
    EXPECT_EQ(file()->revertives, fx_.state().revertiveCounter);
    ASSERT_EQ(file()->slots.size(), 1u);
    EXPECT_EQ(file()->slots[0].lastReception, wallMs_ / 1000);
}

// Work that changed the status just after a look is written a little later,
// when no more work comes to look again.
TEST_F(StatusReporterTest, TheLastChangeIsWrittenWithoutMoreWork) {
    reporter_->registered();
    fx_.state().redundancy = kRxOnly;
    workThenSleep(300);
    EXPECT_EQ(file()->redundancy, "TxRx");
    QTimer safety;
    safety.setSingleShot(true);
    QObject::connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    safety.start(5000);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (file()->redundancy != "TxRx") QCoreApplication::exit(0);
    });
    watch.start(20);
    ASSERT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(file()->redundancy, "RxOnly");
}

TEST_F(StatusReporterTest, StopRemovesTheFile) {
    reporter_->registered();
    ASSERT_TRUE(std::filesystem::exists(path()));
    reporter_->stop();
    EXPECT_FALSE(std::filesystem::exists(path()));
}

}  // namespace
}  // namespace kora
