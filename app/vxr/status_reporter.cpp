#include "app/vxr/status_reporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/format.h"

namespace kora {

namespace {

// The status is looked at once a second at most, when the loop is about to
// sleep after work of its own; a timer a little later looks at what the last
// work changed when no other work comes. A loop that sleeps on looks again
// after a heartbeat.
constexpr uint64_t kRefreshMs = 900;  // a second, give or take a poll's jitter
constexpr uint64_t kLateRefreshMs = 1100;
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

// The status apart from what moves on its own while all is well: when it
// was taken, the command and revertive counts (every poll answer is a
// revertive), when each slot last heard its router (whether it ever did
// stays) and the destination each polls.
DriverStatus withoutMovingParts(DriverStatus s) {
    s.updated = 0;
    s.commands = 0;
    s.revertives = 0;
    for (SlotStatus& slot : s.slots) {
        if (slot.lastReception) slot.lastReception = 0;
        slot.pollDest = 0;
    }
    return s;
}

}  // namespace

StatusReporter::StatusReporter(DriverView& view, StatusContext context, ServiceNotifier& notifier,
                               StatusFiles files, std::optional<std::chrono::milliseconds> watchdog)
    : view_(view), context_(std::move(context)), notifier_(notifier), files_(std::move(files)) {
    refreshTimer_.setSingleShot(true);
    QObject::connect(&refreshTimer_, &QTimer::timeout, [this] {
        refresh();
        ownRound_ = true;
    });
    if (auto* loop = QAbstractEventDispatcher::instance())
        QObject::connect(loop, &QAbstractEventDispatcher::aboutToBlock, &refreshTimer_,
                         [this] { beforeSleep(); });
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
}

void StatusReporter::stop() {
    refreshTimer_.stop();
    watchdogTimer_.stop();
    if (!ready_) return;
    ready_ = false;
    notifier_.notify("STOPPING=1");
    removeFiles();
}

// After a round of the loop's work: no wake-up of its own for the status
// while the driver wakes anyway (a poll, a message).
void StatusReporter::beforeSleep() {
    if (!ready_ || std::exchange(ownRound_, false)) return;
    const uint64_t since = view_.nowMs() - lastRefreshMs_;
    if (since >= kRefreshMs) {
        refresh();
    } else if (!lateRefreshSet_) {
        lateRefreshSet_ = true;
        refreshTimer_.start(static_cast<int>(kLateRefreshMs - since));
    }
}

// The files are written when the status changes apart from its moving parts, and
// at least every kStatusHeartbeatSeconds so that their times say the driver runs.
void StatusReporter::refresh() {
    lastRefreshMs_ = view_.nowMs();
    lateRefreshSet_ = false;
    refreshTimer_.start(static_cast<int>(kStatusHeartbeatSeconds * 1000));
    const DriverStatus status = captureStatus(view_, context_);
    const std::string line = serviceStatusLine(status);
    if (line != lastLine_ && notifier_.notify("STATUS=" + line)) lastLine_ = line;
    DriverStatus shape = withoutMovingParts(status);
    const bool due = status.updated - lastWrittenSeconds_ >= kStatusHeartbeatSeconds;
    if (!due && shape == lastWritten_ && !statusFailed_ && !prometheusFailed_) return;
    writeFile(files_.statusDirectory, statusFileName(status.device), statusJson(status) + "\n",
              statusFailed_);
    if (!files_.prometheusDirectory.empty()) {
        const std::string metrics = prometheusText(status);
        if (metrics != lastPrometheus_)
            writeFile(files_.prometheusDirectory, prometheusFileName(status.device), metrics,
                      prometheusFailed_);
        if (!prometheusFailed_) lastPrometheus_ = metrics;
    }
    lastWritten_ = std::move(shape);
    lastWrittenSeconds_ = status.updated;
}

// A file that cannot be written is told once, and again after it recovered.
void StatusReporter::writeFile(const std::string& dir, const std::string& name,
                               const std::string& bytes, bool& failed) {
    std::string error;
    const bool ok = replaceFile(dir, name, bytes, error);
    if (!ok && !failed)
        view_.fault(LogLevel::kWarning,
                    format("Cannot write %s/%s: %s", dir.c_str(), name.c_str(), error.c_str()));
    failed = !ok;
}

void StatusReporter::removeFiles() {
    const int device = view_.facts().device;
    ::unlink((files_.statusDirectory + "/" + statusFileName(device)).c_str());
    if (!files_.prometheusDirectory.empty())
        ::unlink((files_.prometheusDirectory + "/" + prometheusFileName(device)).c_str());
    lastPrometheus_.clear();
    lastWritten_ = DriverStatus{};
    lastWrittenSeconds_ = 0;
}

}  // namespace kora
