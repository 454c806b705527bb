// bench_route_to_wire_plain: the least a program can do for a route: take the
// command text from a Unix socket and write the TVHRCP set command to a
// serial line. bench_route_to_wire measures it beside the driver.
//
//   bench_route_to_wire_plain <socket path to listen on> <serial device>
//
// Texts come NUL-terminated ("RC <device> <source> <dest> ..."); each one
// becomes ".SA<dest>,<source>" CR on the line.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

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
        ssize_t n = ::write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Turns one command text into the wire message; false when it is no route.
bool wireMessage(const std::string& text, std::string& out) {
    int device = 0, source = 0, dest = 0;
    if (std::sscanf(text.c_str(), "RC %d %d %d", &device, &source, &dest) != 3) return false;
    char message[32];
    std::snprintf(message, sizeof message, ".SA%d,%d\r", dest, source);
    out = message;
    return true;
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
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::string text, message;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(peer, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\0') {
                text.push_back(buffer[i]);
                continue;
            }
            if (wireMessage(text, message) && !writeAll(line, message.data(), message.size()))
                return 1;
            text.clear();
        }
    }
    ::unlink(argv[1]);
    return 0;
}
