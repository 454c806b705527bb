// Tells the service manager how the driver is, by the datagram protocol of
// sd_notify(3): one datagram of "NAME=value" lines to the Unix socket that
// $NOTIFY_SOCKET names ("@" at its start names an abstract socket). Without
// $NOTIFY_SOCKET nothing is sent and nothing changes.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "config/locations.h"

namespace kora {

class ServiceNotifier {
  public:
    explicit ServiceNotifier(const EnvLookup& env);
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    bool active() const { return fd_ >= 0; }
    // Sends one state ("READY=1", "STATUS=...", "WATCHDOG=1"); false when
    // inactive or the socket refused it.
    bool notify(std::string_view state);

  private:
    int fd_ = -1;
    sockaddr_un address_{};
    socklen_t length_ = 0;
};

// How often to send WATCHDOG=1: half the period $WATCHDOG_USEC gives, when it
// is meant for this process ($WATCHDOG_PID unset or ours); nothing otherwise.
std::optional<std::chrono::milliseconds> watchdogPingPeriod(const EnvLookup& env, pid_t self);

// The variables above are the driver's alone: the programs it starts must not
// take them for their own.
void forgetServiceEnvironment();

}  // namespace kora
