// The least a peer of the desktop bus must do, written plainly for the floor
// programs: the 40-byte frame header, a connection to a window's socket, one
// synchronous send (write, epoll, read the reply). Nothing of the driver.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace floorwire {

constexpr std::size_t kHeader = 40;
enum Kind : uint8_t { kSend = 1, kPost = 2, kReply = 3 };

struct Frame {
    uint8_t kind = kSend;
    uint32_t from = 0, to = 0, msg = 0, length = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
};

inline void put(uint8_t* at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline uint64_t get(const uint8_t* at, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(at[i]) << (8 * i);
    return value;
}

inline void encode(const Frame& f, uint8_t* out) {
    std::memset(out, 0, kHeader);
    std::memcpy(out, "KDB1", 4);
    out[4] = f.kind;
    put(out + 8, f.from, 4);
    put(out + 12, f.to, 4);
    put(out + 16, f.msg, 4);
    put(out + 20, f.length, 4);
    put(out + 24, f.wParam, 8);
    put(out + 32, static_cast<uint64_t>(f.lParam), 8);
}

inline Frame decode(const uint8_t* in) {
    Frame f;
    f.kind = in[4];
    f.from = static_cast<uint32_t>(get(in + 8, 4));
    f.to = static_cast<uint32_t>(get(in + 12, 4));
    f.msg = static_cast<uint32_t>(get(in + 16, 4));
    f.length = static_cast<uint32_t>(get(in + 20, 4));
    f.wParam = get(in + 24, 8);
    f.lParam = static_cast<int64_t>(get(in + 32, 8));
    return f;
}

inline std::string windowPath(const std::string& desktop, uint32_t window) {
    char name[16];
    std::snprintf(name, sizeof name, "%08x.win", window);
    return desktop + "/" + name;
}

inline uint32_t readNexusHwnd(const std::string& desktop) {
    std::ifstream in(desktop + "/nexus.hwnd");
    std::string text;
    in >> text;
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
}

inline sockaddr_un address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

inline int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address(path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    return fd;
}

inline bool readExactly(int fd, uint8_t* into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, into + done, size - done, 0);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes header and payload in one call.
inline bool writeFrame(int fd, Frame f, const void* payload) {
    uint8_t buffer[kHeader + 1024];
    if (f.length > sizeof buffer - kHeader) return false;
    encode(f, buffer);
    if (f.length > 0) std::memcpy(buffer + kHeader, payload, f.length);
    return ::send(fd, buffer, kHeader + f.length, MSG_NOSIGNAL) ==
           static_cast<ssize_t>(kHeader + f.length);
}

// A connection for synchronous sends: the socket and an epoll set watching it.
struct SendLink {
    int fd = -1;
    int epoll = -1;

    explicit SendLink(const std::string& path) : fd(connectTo(path)), epoll(::epoll_create1(0)) {
        epoll_event e{};
        e.events = EPOLLIN;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
    }
    // The reply's result; the reply's payload is read and dropped.
    int64_t send(uint32_t from, uint32_t to, uint32_t msg, uint64_t wParam, int64_t lParam,
                 const char* text, std::size_t size) {
        Frame f{kSend, from, to, msg, static_cast<uint32_t>(size), wParam, lParam};
        if (!writeFrame(fd, f, text)) std::exit(1);
        epoll_event ready;
        if (::epoll_wait(epoll, &ready, 1, 5000) != 1) std::exit(1);
        uint8_t reply[kHeader + 1024];
        if (!readExactly(fd, reply, kHeader)) std::exit(1);
        Frame r = decode(reply);
        if (r.length > 1024 || !readExactly(fd, reply + kHeader, r.length)) std::exit(1);
        return r.lParam;
    }
};

}  // namespace floorwire
