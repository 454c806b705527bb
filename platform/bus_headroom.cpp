// The bus's descriptor headroom: what a peer may take, and the reserve that
// clears a listener when none is left.
#include "platform/bus_headroom.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kora::bus {

namespace {

int openReserveDescriptor() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

long descriptorsInUse() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    long count = 0;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

DescriptorHeadroom::~DescriptorHeadroom() {
    if (reserve_ >= 0) ::close(reserve_);
}

void DescriptorHeadroom::openReserve() {
    reserve_ = openReserveDescriptor();
}

bool DescriptorHeadroom::peerFits() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    long inUse = descriptorsInUse();
    return inUse >= 0 && static_cast<rlim_t>(inUse) + kDescriptorHeadroom <= limit.rlim_cur;
}

bool DescriptorHeadroom::firstRefusal() {
    if (refusing_) return false;
    refusing_ = true;
    return true;
}

DescriptorHeadroom::Shed DescriptorHeadroom::shedWaitingPeer(int listenFd) {
    if (reserve_ < 0) return Shed::MustRest;
    ::close(reserve_);
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    int error = errno;
    if (fd >= 0) ::close(fd);
    reserve_ = openReserveDescriptor();
    if (reserve_ < 0) return Shed::MustRest;
    // accept() fails for lack of a descriptor before it looks for a peer.
    if (fd < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return Shed::NoPeerWaiting;
    return fd >= 0 ? Shed::PeerTaken : Shed::MustRest;
}

std::set<Hwnd> DescriptorHeadroom::descriptorFreed() {
    if (reserve_ < 0) reserve_ = openReserveDescriptor();
    std::set<Hwnd> rested;
    rested.swap(resting_);
    return rested;
}

}  // namespace kora::bus
