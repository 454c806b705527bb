#include "app/vxr/status_query.h"

#include <signal.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "app/vxr/driver_status.h"
#include "config/atomic_file.h"
#include "platform/bus_files.h"

namespace kora {

namespace {

// The driver rewrites its file every second; this much older and it is stuck.
constexpr int64_t kStaleSeconds = 10;
// The unit's runtime folder, for a shell that has none of the unit's variables.
constexpr const char kServiceRuntimeDirectory[] = "/run/kora";

bool processAlive(int64_t pid) {
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::vector<std::string> candidateDirectories() {
    std::vector<std::string> dirs{statusDirectory(processEnvironment(), bus::defaultDesktopDir())};
    if (dirs.front() != kServiceRuntimeDirectory) dirs.emplace_back(kServiceRuntimeDirectory);
    return dirs;
}

// The status of a driver of the device that still runs.
std::optional<DriverStatus> findStatus(int device) {
    for (const std::string& dir : candidateDirectories()) {
        const auto bytes = readWholeFile(dir + "/" + statusFileName(device), 1 << 20);
        if (!bytes) continue;
        std::optional<DriverStatus> status = parseStatusJson(*bytes);
        if (status && status->device == device && processAlive(status->pid)) return status;
    }
    return std::nullopt;
}

}  // namespace

int runStatusQuery(int device, bool json, std::FILE* out, std::FILE* err) {
    const std::optional<DriverStatus> status = findStatus(device);
    if (!status) {
        std::fprintf(err, "vxr: no driver runs for device %d\n", device);
        return kExitNoDriver;
    }
    const int64_t now = std::time(nullptr);
    std::fputs(json ? statusJson(*status, now).c_str() : statusText(*status, now).c_str(), out);
    if (now - status->updated > kStaleSeconds) {
        std::fprintf(err, "vxr: the driver (pid %lld) has not updated its status for %lld s\n",
                     static_cast<long long>(status->pid),
                     static_cast<long long>(now - status->updated));
        return kExitNotAnswering;
    }
    return 0;
}

}  // namespace kora
