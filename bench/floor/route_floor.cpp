// bench_floor_route: the floor for the route path. A window on the desktop
// bus that takes a route text ("RC <device> <source> <dest> ..."), replies,
// and sends the revertive text back to NEXUS synchronously: one recv() per
// message, nothing allocated or formatted. What the driver does per route,
// and nothing else. bench_floor_route_c (route_floor.c) is the same in plain C.
// Its connections are watched with epoll; the reply to its own send is waited
// for in the recv() itself ("recv") or in epoll_wait() first ("epoll", the
// default).
//
//   bench_floor_route <desktop dir> <device> <nexus window, hex> [recv|epoll]
#include <sys/epoll.h>

#include "bench/floor/floor_wire.h"

namespace {

constexpr uint32_t kRegister = 2193;
constexpr uint32_t kPollReply = 2187;
constexpr uint32_t kCommand = 2189;

int listenAt(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    sockaddr_un a = floorwire::address(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    return fd;
}

// The next decimal number after spaces; -1 when there is none.
int nextNumber(const char*& at, const char* end) {
    while (at < end && *at == ' ') ++at;
    if (at == end || *at < '0' || *at > '9') return -1;
    int n = 0;
    while (at < end && *at >= '0' && *at <= '9') n = n * 10 + (*at++ - '0');
    return n;
}

// "RC <device> <source> <dest>": false when the text is not a route.
bool parseRoute(const uint8_t* payload, std::size_t length, int& source, int& dest) {
    const char* at = reinterpret_cast<const char*>(payload);
    const char* end = at + length;
    if (length < 3 || std::memcmp(at, "RC ", 3) != 0) return false;
    at += 2;
    if (nextNumber(at, end) < 0) return false;
    source = nextNumber(at, end);
    dest = nextNumber(at, end);
    return source >= 0 && dest >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    floorwire::Wait wait = floorwire::Wait::kEpoll;
    if ((argc != 4 && argc != 5) || (argc == 5 && !floorwire::parseWait(argv[4], wait))) {
        std::fprintf(stderr, "usage: %s <desktop dir> <device> <nexus window> [recv|epoll]\n",
                     argv[0]);
        return 2;
    }
    const std::string desktop = argv[1];
    const int device = std::atoi(argv[2]);
    const auto nexusWindow = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 16));
    const uint32_t self = 0xf2000000u | (static_cast<uint32_t>(::getpid()) & 0xffffffu);
    const int listener = listenAt(floorwire::windowPath(desktop, self));
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = listener;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &e);

    floorwire::SendLink nexus(floorwire::windowPath(desktop, nexusWindow), wait);
    nexus.send(self, nexusWindow, kRegister, self, device, "", 0);

    floorwire::FrameBuffer in{};
    char text[32];
    for (;;) {
        epoll_event ready;
        if (::epoll_wait(epoll, &ready, 1, -1) != 1) continue;
        if (ready.data.fd == listener) {
            epoll_event c{};
            c.events = EPOLLIN;
            c.data.fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, c.data.fd, &c);
            continue;
        }
        const int fd = ready.data.fd;
        // epoll_wait() has found it readable.
        const std::size_t size =
            floorwire::readFrame(floorwire::Waiting(fd, floorwire::Wait::kRead), in);
        if (size == 0) {
            ::close(fd);
            continue;
        }
        const floorwire::Frame f = floorwire::decode(in);
        int source = 0, dest = 0;
        const bool route =
            f.msg == kCommand && parseRoute(in + floorwire::kHeader, f.length, source, dest);
        // The reply: the same frame back, from the receiver, with the result.
        floorwire::Frame reply = f;
        reply.kind = floorwire::kReply;
        reply.from = f.to;
        reply.to = f.from;
        reply.lParam = route ? 1 : 0;
        floorwire::encode(reply, in);
        if (::send(fd, in, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size) || !route) continue;
        const std::size_t length = floorwire::revertiveText(text, device, dest, source);
        nexus.send(self, nexusWindow, kPollReply, 0, 0, text, length);
    }
}
