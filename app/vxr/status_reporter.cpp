#include "app/vxr/status_reporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/driver.h"

namespace kora {

namespace {

constexpr int kRefreshMs = 1000;
// Readable by a monitoring user (node_exporter), whatever the unit's umask.
constexpr mode_t kFileMode = 0644;

// Replaces dir/name without fsync: these files describe a running process and
// live on tmpfs; a reader sees the old file or the new one, never half.
bool replaceFile(const std::string& dir, const std::string& name, const std::string& bytes,
                 std::string& error) {
    const std::string path = dir + "/" + name;
    const std::string temporary = dir + "/." + name + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    bool ok = fd >= 0 && ::fchmod(fd, kFileMode) == 0 &&
              ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (!ok) error = std::strerror(errno);
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        ok = false;
        error = std::strerror(errno);
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        error = std::strerror(errno);
    }
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

}  // namespace

StatusReporter::StatusReporter(Driver& d, StatusContext context, ServiceNotifier& notifier,
                               StatusFiles files, std::optional<std::chrono::milliseconds> watchdog)
    : d_(d), context_(std::move(context)), notifier_(notifier), files_(std::move(files)) {
    QObject::connect(&refreshTimer_, &QTimer::timeout, [this] { refresh(); });
    if (watchdog && notifier_.active()) {
        QObject::connect(&watchdogTimer_, &QTimer::timeout,
                         [this] { notifier_.notify("WATCHDOG=1"); });
        watchdogTimer_.start(static_cast<int>(std::min<int64_t>(watchdog->count(), INT32_MAX)));
    }
}

StatusReporter::~StatusReporter() {
    stop();
}

void StatusReporter::registered() {
    if (ready_) return;
    ready_ = true;
    notifier_.notify("READY=1");
    refresh();
    refreshTimer_.start(kRefreshMs);
}

void StatusReporter::stop() {
    refreshTimer_.stop();
    watchdogTimer_.stop();
    if (!ready_) return;
    ready_ = false;
    notifier_.notify("STOPPING=1");
    removeFiles();
}

void StatusReporter::refresh() {
    const DriverStatus status = captureStatus(d_, context_);
    const std::string line = serviceStatusLine(status);
    if (line != lastLine_ && notifier_.notify("STATUS=" + line)) lastLine_ = line;
    writeFile(files_.statusDirectory, statusFileName(status.device), statusJson(status) + "\n",
              statusFailed_);
    if (files_.prometheusDirectory.empty()) return;
    const std::string metrics = prometheusText(status);
    if (metrics == lastPrometheus_) return;
    writeFile(files_.prometheusDirectory, prometheusFileName(status.device), metrics,
              prometheusFailed_);
    if (!prometheusFailed_) lastPrometheus_ = metrics;
}

// A file that cannot be written is told once, and again after it recovered.
void StatusReporter::writeFile(const std::string& dir, const std::string& name,
                               const std::string& bytes, bool& failed) {
    std::string error;
    const bool ok = replaceFile(dir, name, bytes, error);
    if (!ok && !failed)
        d_.fault(LogLevel::kWarning, "Cannot write %s/%s: %s", dir.c_str(), name.c_str(),
                 error.c_str());
    failed = !ok;
}

void StatusReporter::removeFiles() {
    const int device = d_.state.deviceNumber;
    ::unlink((files_.statusDirectory + "/" + statusFileName(device)).c_str());
    if (!files_.prometheusDirectory.empty())
        ::unlink((files_.prometheusDirectory + "/" + prometheusFileName(device)).c_str());
    lastPrometheus_.clear();
}

}  // namespace kora
