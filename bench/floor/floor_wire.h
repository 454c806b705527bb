// The least a peer of the desktop bus must do, written plainly for the floor
// programs: the 40-byte frame header, a connection to a window's socket, one
// synchronous send (one send() of header and payload, one recv() of the
// reply). Nothing of the driver, nothing allocated or formatted per message.
// The plain C floors (*.c) do the same in C; the benchmarks check the two
// against each other.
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
constexpr std::size_t kMaxPayload = 1024;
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

// How a floor waits for bytes: in the read itself (a blocking recv() or
// read()), or in epoll_wait() and then the read. The benchmarks run both and
// measure against the cheaper.
enum class Wait { kRead, kEpoll };

// "recv" or "epoll" (what the floors take as their last argument); false for
// anything else.
inline bool parseWait(const char* text, Wait& wait) {
    if (std::strcmp(text, "recv") == 0)
        wait = Wait::kRead;
    else if (std::strcmp(text, "epoll") == 0)
        wait = Wait::kEpoll;
    else
        return false;
    return true;
}

// One descriptor the floor reads, and its way of waiting.
class Waiting {
  public:
    Waiting(int fd, Wait wait) : fd_(fd) {
        if (wait != Wait::kEpoll) return;
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        if (epoll_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) {
            std::perror("epoll");
            std::exit(1);
        }
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    int fd() const { return fd_; }
    // Returns once a read will not block (at once when the read itself waits).
    void untilReadable() const {
        epoll_event ready;
        if (epoll_ >= 0)
            while (::epoll_wait(epoll_, &ready, 1, -1) != 1) {
            }
    }

  private:
    int fd_;
    int epoll_ = -1;
};

// A buffer that holds one whole frame.
using FrameBuffer = uint8_t[kHeader + kMaxPayload];

// Reads one whole frame: one recv() when the peer wrote it in one piece, as
// the bus does. The peers of the floors send one frame and wait for the
// answer, so the first recv() may ask for the whole buffer. Its size, 0 at
// the end of the connection or for a frame that does not fit.
inline std::size_t readFrame(const Waiting& in, FrameBuffer& buffer) {
    std::size_t got = 0, need = kHeader;
    while (got < need) {
        const std::size_t want = got < kHeader ? sizeof buffer - got : need - got;
        in.untilReadable();
        const ssize_t n = ::recv(in.fd(), buffer + got, want, 0);
        if (n <= 0) return 0;
        got += static_cast<std::size_t>(n);
        if (got >= kHeader) {
            const auto length = static_cast<std::size_t>(get(buffer + 20, 4));
            if (length > kMaxPayload) return 0;
            need = kHeader + length;
        }
    }
    return got;
}

// n in decimal with at least three digits, as "%03d" writes it; the end.
inline char* decimal3(char* out, int n) {
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    while (count < 3) digits[count++] = '0';
    while (count > 0) *out++ = digits[--count];
    return out;
}

// "RR %03d %03d %03d" with its NUL; the length with the NUL.
inline std::size_t revertiveText(char* out, int device, int dest, int source) {
    char* at = out;
    *at++ = 'R';
    *at++ = 'R';
    *at++ = ' ';
    at = decimal3(at, device);
    *at++ = ' ';
    at = decimal3(at, dest);
    *at++ = ' ';
    at = decimal3(at, source);
    *at++ = '\0';
    return static_cast<std::size_t>(at - out);
}

// A connection for synchronous sends: the frame out in one send(), the
// reply in with one recv() (after epoll_wait() when the floor waits so).
class SendLink {
  public:
    SendLink(const std::string& path, Wait wait) : in_(connectTo(path), wait) {}

    // Sends the message with a text payload and waits for the reply.
    void send(uint32_t from, uint32_t to, uint32_t msg, uint64_t wParam, int64_t lParam,
              const char* text, std::size_t size) {
        if (size > kMaxPayload) std::exit(1);
        encode(Frame{kSend, from, to, msg, static_cast<uint32_t>(size), wParam, lParam}, out_);
        if (size > 0) std::memcpy(out_ + kHeader, text, size);
        if (::send(in_.fd(), out_, kHeader + size, MSG_NOSIGNAL) !=
            static_cast<ssize_t>(kHeader + size))
            std::exit(1);
        if (readFrame(in_, reply_) == 0) std::exit(1);
    }

  private:
    Waiting in_;
    FrameBuffer out_{};
    FrameBuffer reply_{};
};

}  // namespace floorwire
