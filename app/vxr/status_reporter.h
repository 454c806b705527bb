// Keeps the world told how the driver is: READY=1 once NEXUS has it, STATUS=
// whenever the line changes and WATCHDOG=1 from the event loop (service
// manager), the status file in the runtime folder that vxr --status reads,
// and the Prometheus text file when the machine-wide file names a folder.
// Everything runs on the driver's thread, from Qt timers.
#pragma once

#include <QTimer>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/vxr/service_notify.h"
#include "status/driver_status.h"

namespace kora {

class Driver;

struct StatusFiles {
    std::string statusDirectory;      // where vxr_NNN.status goes
    std::string prometheusDirectory;  // empty: no Prometheus file
};

class StatusReporter {
  public:
    // watchdog: how often to send WATCHDOG=1; none: never.
    StatusReporter(Driver& d, StatusContext context, ServiceNotifier& notifier, StatusFiles files,
                   std::optional<std::chrono::milliseconds> watchdog);
    ~StatusReporter();
    StatusReporter(const StatusReporter&) = delete;
    StatusReporter& operator=(const StatusReporter&) = delete;

    // NEXUS accepted the driver: ready, and the status is kept from now on.
    // Later registrations change nothing.
    void registered();
    // The driver is closing: the files go, the service manager is told.
    void stop();

  private:
    void refresh();
    void writeFile(const std::string& dir, const std::string& name, const std::string& bytes,
                   bool& failed);
    void removeFiles();

    Driver& d_;
    StatusContext context_;
    ServiceNotifier& notifier_;
    StatusFiles files_;
    bool ready_ = false;
    std::string lastLine_;
    std::string lastPrometheus_;
    bool statusFailed_ = false;
    bool prometheusFailed_ = false;
    QTimer refreshTimer_;
    QTimer watchdogTimer_;
};

}  // namespace kora
