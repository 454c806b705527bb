/*
 * Talks to the service manager. The constructor turns $NOTIFY_SOCKET into a Unix datagram address
 * and opens the socket, and notify sends one state per datagram. watchdogPingPeriod derives the
 * ping interval from $WATCHDOG_USEC and $WATCHDOG_PID, and forgetServiceEnvironment clears these
 * variables so child processes do not inherit them.
 */
#include "app/vxr/service_notify.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace kora {

ServiceNotifier::ServiceNotifier(const EnvLookup& env) {
    const std::string path = env("NOTIFY_SOCKET").value_or("");
    // The path must be strictly shorter than sun_path, and only a filesystem path ("/") or an
    // abstract name ("@") is accepted. Otherwise fd_ stays -1 and the notifier is inactive.
    if (path.empty() || path.size() >= sizeof address_.sun_path) return;
    if (path[0] != '/' && path[0] != '@') return;
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, path.data(), path.size());
    // For an abstract name the "@" becomes a NUL, and the length counts the path bytes exactly,
    // with no trailing NUL.
    if (path[0] == '@') address_.sun_path[0] = '\0';
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

ServiceNotifier::~ServiceNotifier() {
    if (fd_ >= 0) ::close(fd_);
}

bool ServiceNotifier::notify(std::string_view state) {
    if (fd_ < 0) return false;
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. Success means the whole state went
    // out in one datagram.
    return ::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address_),
                    length_) == static_cast<ssize_t>(state.size());
}

std::optional<std::chrono::milliseconds> watchdogPingPeriod(const EnvLookup& env, pid_t self) {
    const std::string usec = env("WATCHDOG_USEC").value_or("");
    if (usec.empty() || usec.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    // A non-empty $WATCHDOG_PID that is not all digits, or that names another pid, means the
    // watchdog is not ours.
    if (const auto pid = env("WATCHDOG_PID"); pid && !pid->empty()) {
        if (pid->find_first_not_of("0123456789") != std::string::npos ||
            std::strtoll(pid->c_str(), nullptr, 10) != self)
            return std::nullopt;
    }
    const unsigned long long micros = std::strtoull(usec.c_str(), nullptr, 10);
    if (micros == 0) return std::nullopt;
    // At least 1 ms, so that a tiny period still makes a timer.
    return std::chrono::milliseconds(std::max<unsigned long long>(micros / 2000, 1));
}

void forgetServiceEnvironment() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
}

}  // namespace kora
