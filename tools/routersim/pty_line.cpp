/*
 * Opens the master side of a pseudo-terminal, non-blocking and in raw mode, and keeps the slave's
 * path for the driver to open, optionally behind a symlink. The symlink is swapped in by building
 * a temporary link and renaming it over the target. Reads and writes go straight to the master fd,
 * and errno is sorted into "nothing yet" or "the slave is closed". open must run first, since
 * master_ starts at -1. The destructor removes the link only while it still names this slave.
 */
#include "tools/routersim/pty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace routersim {

namespace {

std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The termios of a pty pair live with the slave; setting them through the
// master makes the slave raw before the driver opens it.
bool makeRaw(int fd) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) return false;
    cfmakeraw(&settings);
    return tcsetattr(fd, TCSANOW, &settings) == 0;
}

std::string readLinkTarget(const std::string& path) {
    char target[PATH_MAX];
    // readlink does not terminate the text, so the returned length bounds the string; an error
    // gives an empty string, which never matches a slave path.
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

}  // namespace

PtyLine::~PtyLine() {
    // A link that another process has repointed since is left in place.
    if (!link_.empty() && readLinkTarget(link_) == slavePath_) unlink(link_.c_str());
    if (master_ >= 0) close(master_);
}

bool PtyLine::open(std::string& error) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0) {
        error = systemError("posix_openpt");
        return false;
    }
    // The slave cannot be opened until both of these succeed.
    if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
        error = systemError("grantpt/unlockpt");
        return false;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        error = systemError("ptsname_r");
        return false;
    }
    slavePath_ = name;
    if (!makeRaw(master_)) {
        error = systemError("raw mode");
        return false;
    }
    // With no link wanted, a raw master is all that is needed.
    return wantedLink_.empty() || placeLink(wantedLink_, error);
}

bool PtyLine::placeLink(const std::string& path, std::string& error) {
    struct stat info {};
    // An absent path or an existing symlink passes; a regular file or directory is refused.
    if (lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
        error = path + " exists and is not a symlink; not replacing it";
        return false;
    }
    // Build beside it and rename over it, so the name never dangles half-made.
    const std::string temporary = path + ".routersim-" + std::to_string(getpid());
    // Clears a leftover of the same name so that symlink does not fail with EEXIST.
    unlink(temporary.c_str());
    if (symlink(slavePath_.c_str(), temporary.c_str()) != 0) {
        error = systemError("symlink " + temporary);
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        error = systemError("rename to " + path);
        unlink(temporary.c_str());
        return false;
    }
    // Set only after the rename succeeds, so the destructor removes only a link this object
    // placed.
    link_ = path;
    return true;
}

PtyLine::ReadResult PtyLine::readAvailable(std::vector<std::uint8_t>& into) {
    std::uint8_t chunk[4096];
    const ssize_t count = read(master_, chunk, sizeof chunk);
    if (count > 0) {
        into.insert(into.end(), chunk, chunk + count);
        return ReadResult::Data;
    }
    // EAGAIN means no bytes are waiting yet; a count of 0 and every other error fall through to
    // Closed.
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return ReadResult::Nothing;
    return ReadResult::Closed;  // EIO: the last holder of the slave closed it
}

long PtyLine::writeSome(std::span<const std::uint8_t> bytes) {
    const ssize_t count = write(master_, bytes.data(), bytes.size());
    if (count >= 0) return count;
    // 0 tells the caller to wait for POLLOUT and try again.
    if (errno == EAGAIN || errno == EINTR) return 0;
    return -1;
}

bool PtyLine::reopened() {
    pollfd entry{master_, POLLIN, 0};
    if (poll(&entry, 1, 0) < 0) return false;
    // With a zero timeout this never blocks; the master reports POLLHUP while no one holds the
    // slave, and a poll error counts as not reopened.
    return (entry.revents & POLLHUP) == 0;
}

}  // namespace routersim
