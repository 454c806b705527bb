/*
 * Opens the Unix sockets that windows listen and connect on, and checks a peer's user and whether
 * it has hung up. listenAt tests a socket file that is already bound by connecting to it. It takes
 * the file over only when that connection is refused.
 */
#include "platform/bus_sockets.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kora::bus {
namespace {

bool fillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL, which the copy below includes.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int bindTo(int fd, const sockaddr_un& address) {
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

}  // namespace

int listenAt(const std::string& path, int timeoutMs) {
    sockaddr_un address;
    if (!fillAddress(path, address)) return -ENAMETOOLONG;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    int rc = bindTo(fd, address);
    if (rc != 0 && errno == EADDRINUSE) {
        int probe = connectTo(path, timeoutMs);
        if (probe >= 0) ::close(probe);
        // Refused means nobody listens at the file any more, so it is removed and bound again. A
        // live listener or a time-out leaves the address in use.
        if (probe == -ECONNREFUSED) {
            ::unlink(path.c_str());
            rc = bindTo(fd, address);
        } else {
            // errno is set again because connectTo and close may have changed it, and it is read
            // below.
            errno = EADDRINUSE;
        }
    }
    if (rc != 0 || ::listen(fd, SOMAXCONN) != 0) {
        int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

int connectTo(const std::string& path, int timeoutMs, uid_t* foreignUid) {
    sockaddr_un address;
    if (!fillAddress(path, address)) return -ENAMETOOLONG;
    int fd =
        ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (timeoutMs == 0 ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -errno;
    // For example, 2500 ms gives 2 s and 500000 µs. The send time-out bounds a connect that blocks
    // on a full backlog.
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (timeoutMs > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(fd);
        return -error;
    }
    uid_t peerUid = 0;
    if (!peerHasOurUid(fd, &peerUid)) {
        ::close(fd);
        if (foreignUid) *foreignUid = peerUid;
        return -EPERM;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

bool peerHasOurUid(int fd, uid_t* peerUid) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // On failure *peerUid is left alone, so connectTo reports uid 0.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    *peerUid = credentials.uid;
    return credentials.uid == ::geteuid();
}

bool peerHungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    int rc = 0;
    do rc = ::poll(&p, 1, 0);
    while (rc < 0 && errno == EINTR);
    // A poll that fails counts as a hang-up.
    return rc < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace kora::bus
