// Non-standard baud rates through termios2 and BOTHER. Kept in a file of its
// own because <asm/termbits.h> cannot be included together with <termios.h>.
#include <cstdint>

#include "serial/link.h"

#if defined(__linux__)
#include <asm/termbits.h>
#include <sys/ioctl.h>
#endif

namespace kora::serial::detail {

#if defined(__linux__) && defined(BOTHER) && defined(TCGETS2)

bool setCustomBaudRate(int fd, std::uint32_t baudRate) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    t.c_cflag |= BOTHER;
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD << IBSHIFT);  // input speed = output speed
    t.c_ispeed = baudRate;
    t.c_ospeed = baudRate;
    if (ioctl(fd, TCSETS2, &t) != 0) return false;
    // A UART sets the rate it really achieves (or falls back to another one);
    // accept it only when it is within 3 % of the one asked for.
    struct termios2 back {};
    if (ioctl(fd, TCGETS2, &back) != 0) return false;
    const std::uint64_t got = back.c_ospeed;
    const std::uint64_t want = baudRate;
    const std::uint64_t diff = got > want ? got - want : want - got;
    return diff * 100 <= want * 3;
}

std::uint32_t getBaudRate(int fd) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return 0;
    return t.c_ospeed;
}

#else

bool setCustomBaudRate(int, std::uint32_t) {
    return false;
}
std::uint32_t getBaudRate(int) {
    return 0;
}

#endif

}  // namespace kora::serial::detail
