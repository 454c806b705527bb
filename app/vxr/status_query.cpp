/*
 * Answers a status query for one device from the command line. It looks for the device's status
 * file in the configured status folder and then in the unit's runtime folder. It takes the first
 * file that parses, is for this device and names a live pid, then prints it as text or JSON. The
 * return value is kExitNoDriver when nothing is found and kExitNotAnswering when the driver's
 * timestamp is stale.
 */
#include "app/vxr/status_query.h"

#include <signal.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "app/vxr/status_reporter.h"
#include "config/atomic_file.h"
#include "platform/bus_files.h"
#include "status/driver_status.h"

namespace kora {

namespace {

// The driver rewrites its file at least every heartbeat; three heartbeats
// older and its loop is stuck.
constexpr int64_t kStaleSeconds = 3 * kStatusHeartbeatSeconds;
// The unit's runtime folder, for a shell that has none of the unit's variables.
constexpr const char kServiceRuntimeDirectory[] = "/run/kora";

bool processAlive(int64_t pid) {
    if (pid <= 0) return false;
    // Signal 0 only probes the process. EPERM means it exists but belongs to another user, so it
    // still counts as alive.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::vector<std::string> candidateDirectories() {
    std::vector<std::string> dirs{statusDirectory(processEnvironment(), bus::defaultDesktopDir())};
    // Adds the runtime folder only when it differs from the first folder, so the same file is
    // never read twice.
    if (dirs.front() != kServiceRuntimeDirectory) dirs.emplace_back(kServiceRuntimeDirectory);
    return dirs;
}

struct Found {
    std::optional<DriverStatus> status;  // of a driver that still runs
    std::string unreadable;              // a status file this user may not read, and why
};

Found findStatus(int device) {
    Found found;
    for (const std::string& dir : candidateDirectories()) {
        const std::string path = dir + "/" + statusFileName(device);
        FileRead file = readRegularFile(path, 1 << 20);
        // Only the first unreadable file is remembered for the message; later ones are ignored.
        if (file.status == FileRead::Status::kUnreadable && found.unreadable.empty())
            found.unreadable = path + " cannot be read (" + file.error + ")";
        if (file.status != FileRead::Status::kRead) continue;
        std::optional<DriverStatus> status = parseStatusJson(file.bytes);
        // A file left by a dead driver, or one written for another device, is skipped and the
        // search goes on to the next folder.
        if (status && status->device == device && processAlive(status->pid)) {
            found.status = std::move(status);
            return found;
        }
    }
    return found;
}

}  // namespace

int runStatusQuery(int device, bool json, std::FILE* out, std::FILE* err) {
    const Found found = findStatus(device);
    const std::optional<DriverStatus>& status = found.status;
    // A permission problem is reported only when no live driver was found elsewhere, because a
    // readable status anywhere wins.
    if (!status && !found.unreadable.empty()) {
        std::fprintf(err, "vxr: %s; ask as root or as the driver's user\n",
                     found.unreadable.c_str());
        return kExitNoDriver;
    }
    if (!status) {
        std::fprintf(err, "vxr: no driver runs for device %d\n", device);
        return kExitNoDriver;
    }
    const int64_t now = std::time(nullptr);
    const std::string shown = json ? statusJson(*status, now) + "\n" : statusText(*status, now);
    std::fputs(shown.c_str(), out);
    // The status is printed even when it is stale. More than three heartbeats without an update
    // adds a warning and the kExitNotAnswering code.
    if (now - status->updated > kStaleSeconds) {
        std::fprintf(err, "vxr: the driver (pid %lld) has not updated its status for %lld s\n",
                     static_cast<long long>(status->pid),
                     static_cast<long long>(now - status->updated));
        return kExitNotAnswering;
    }
    return 0;
}

}  // namespace kora
