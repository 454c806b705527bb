// Keeps the world told how the driver is: READY=1 once NEXUS has it, STATUS=
// whenever the line changes and WATCHDOG=1 from the event loop (service
// manager), the status file in the runtime folder that vxr --status reads,
// and the Prometheus text file when the machine-wide file names a folder.
// The status is looked at about once a second while the driver has work,
// as its loop is about to sleep; the files are rewritten when it changed
// (times, counts and poll destinations apart) and at least every
// kStatusHeartbeatSeconds: a file older than a few heartbeats is a driver
// whose loop is stuck.
// Everything runs on the driver's thread.
#pragma once

#include <QTimer>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/vxr/service_notify.h"
#include "status/driver_status.h"

namespace kora {

constexpr int64_t kStatusHeartbeatSeconds = 5;

struct StatusFiles {
    std::string statusDirectory;      // where vxr_NNN.status goes
    std::string prometheusDirectory;  // empty: no Prometheus file
};

class StatusReporter {
  public:
    // watchdog: how often to send WATCHDOG=1; none: never.
    StatusReporter(DriverView& view, StatusContext context, ServiceNotifier& notifier,
                   StatusFiles files, std::optional<std::chrono::milliseconds> watchdog);
    ~StatusReporter();
    StatusReporter(const StatusReporter&) = delete;
    StatusReporter& operator=(const StatusReporter&) = delete;

    // NEXUS accepted the driver: ready, and the status is kept from now on.
    // Later registrations change nothing.
    void registered();
    // The driver is closing: the files go, the service manager is told.
    void stop();

  private:
    void beforeSleep();
    void refresh();
    void writeFile(const std::string& dir, const std::string& name, const std::string& bytes,
                   bool& failed);
    void removeFiles();

    DriverView& view_;
    StatusContext context_;
    ServiceNotifier& notifier_;
    StatusFiles files_;
    bool ready_ = false;
    std::string lastLine_;
    std::string lastPrometheus_;
    DriverStatus lastWritten_;  // without its moving parts
    int64_t lastWrittenSeconds_ = 0;
    uint64_t lastRefreshMs_ = 0;
    bool lateRefreshSet_ = false;  // the timer runs for the last work, not the heartbeat
    bool ownRound_ = false;        // the loop's round was the refresh timer's alone
    bool statusFailed_ = false;
    bool prometheusFailed_ = false;
    QTimer refreshTimer_;
    QTimer watchdogTimer_;
};

}  // namespace kora
