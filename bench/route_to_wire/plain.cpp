// bench_route_to_wire_plain: the least a program can do for a route: take the
// command text from a Unix socket and write the TVHRCP set command to a
// serial line. bench_route_to_wire measures it beside the driver.
//
//   bench_route_to_wire_plain <socket path to listen on> <serial device>
//
// Texts come NUL-terminated ("RC <device> <source> <dest> ..."), each a
// request its sender waits on, as NEXUS's route text is: a one-byte reply
// goes back, then ".SA<dest>,<source>" CR goes on the line. One read and two
// writes per text, nothing allocated or formatted.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

int listenOn(const char* path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    ::unlink(path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0)
        return -1;
    return fd;
}

int openLine(const char* path) {
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (fd >= 0 && ::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The next decimal number after spaces, as its digits; empty when none.
bool nextNumber(const char*& at, const char* end, const char*& first, std::size_t& length) {
    while (at < end && *at == ' ') ++at;
    first = at;
    while (at < end && *at >= '0' && *at <= '9') ++at;
    length = static_cast<std::size_t>(at - first);
    return length > 0;
}

// "RC <device> <source> <dest> ..." as ".SA<dest>,<source>" CR, the digits
// copied as they came; the length, 0 when the text is no route.
std::size_t wireMessage(const char* text, std::size_t size, char* out) {
    const char* at = text;
    const char* end = text + size;
    const char *device, *source, *dest;
    std::size_t deviceLength, sourceLength, destLength;
    if (size < 3 || std::memcmp(text, "RC ", 3) != 0) return 0;
    at += 2;
    if (!nextNumber(at, end, device, deviceLength) || !nextNumber(at, end, source, sourceLength) ||
        !nextNumber(at, end, dest, destLength) || sourceLength + destLength > 20)
        return 0;
    char* o = out;
    std::memcpy(o, ".SA", 3);
    o += 3;
    std::memcpy(o, dest, destLength);
    o += destLength;
    *o++ = ',';
    std::memcpy(o, source, sourceLength);
    o += sourceLength;
    *o++ = '\r';
    return static_cast<std::size_t>(o - out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <socket path> <serial device>\n", argv[0]);
        return 2;
    }
    int listener = listenOn(argv[1]);
    int line = openLine(argv[2]);
    if (listener < 0 || line < 0) {
        std::perror("bench_route_to_wire_plain");
        return 1;
    }
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Texts end with a NUL; one read takes a whole text as the benchmark
    // sends one and waits, but a text cut between reads is put together.
    char buffer[4096];
    std::size_t held = 0;
    char message[32];
    for (;;) {
        const ssize_t n = ::read(peer, buffer + held, sizeof buffer - held);
        if (n <= 0) break;
        held += static_cast<std::size_t>(n);
        std::size_t start = 0;
        for (std::size_t i = 0; i < held; ++i) {
            if (buffer[i] != '\0') continue;
            // The sender waits for the reply, as NEXUS waits for the
            // driver's; the command goes out after it, as the driver's does.
            const std::size_t length = wireMessage(buffer + start, i - start, message);
            if (!writeAll(peer, "\1", 1)) return 1;
            if (length > 0 && !writeAll(line, message, length)) return 1;
            start = i + 1;
        }
        std::memmove(buffer, buffer + start, held - start);
        held -= start;
        if (held == sizeof buffer) held = 0;  // no NUL in a whole buffer: not a text
    }
    ::unlink(argv[1]);
    return 0;
}
