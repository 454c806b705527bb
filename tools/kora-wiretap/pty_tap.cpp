/*
 * Taps a serial line by opening and locking the router's serial device with the given line
 * settings, opening a pseudo-terminal for the driver, and relaying between the two while decoding
 * both ways. After each relay ends the decoder is finished, then the tap waits for the driver to
 * reopen its end or reopens the device once a second, until a stop is requested.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "tools/kora-wiretap/relay.h"
#include "tools/kora-wiretap/taps.h"
#include "tools/routersim/pty_line.h"

namespace wiretap {

namespace {

constexpr int kReopenCheckMs = 100;
constexpr int kDeviceRetryMs = 1000;

// Only these speeds are accepted; any other LineSettings speed makes applyLine fail.
constexpr std::array<std::pair<long, speed_t>, 25> kSpeeds{{
    {50, B50},           {75, B75},         {110, B110},         {134, B134},
    {150, B150},         {200, B200},       {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},     {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},   {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400}, {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600}, {1000000, B1000000}, {2000000, B2000000},
    {4000000, B4000000},
}};

bool applyLine(int fd, const LineSettings& line, std::string& error) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        error = std::string("not a serial device: ") + std::strerror(errno);
        return false;
    }
    // Raw mode comes first, so no byte is translated or held back by line editing before the bits
    // below are set.
    cfmakeraw(&settings);
    const auto speed = std::find_if(kSpeeds.begin(), kSpeeds.end(),
                                    [&](const auto& entry) { return entry.first == line.speed; });
    if (speed == kSpeeds.end()) {
        error = "no such line speed: " + std::to_string(line.speed);
        return false;
    }
    cfsetispeed(&settings, speed->second);
    cfsetospeed(&settings, speed->second);
    // Indexed by dataBits - 5, so dataBits must be 5 to 8; the default 8 picks CS8.
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    // Clears the size, parity, stop-bit and hardware flow-control bits before setting them from
    // `line`; CLOCAL ignores modem control lines and CREAD enables the receiver.
    settings.c_cflag = (settings.c_cflag & ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS)) |
                       kSizes[line.dataBits - 5] | CLOCAL | CREAD;
    // Any parity other than 'n' enables parity: 'o' is odd, anything else even.
    if (line.parity != 'n') settings.c_cflag |= PARENB | (line.parity == 'o' ? PARODD : 0);
    if (line.stopBits == 2) settings.c_cflag |= CSTOPB;
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        error = std::string("line settings: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Waits until the driver has the pseudo-terminal open again.
bool awaitDriver(routersim::PtyLine& link) {
    while (!stopRequested()) {
        if (link.reopened()) return true;
        usleep(kReopenCheckMs * 1000);
    }
    return false;
}

}  // namespace

int openSerialDevice(const std::string& path, const LineSettings& line, std::string& error) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return -1;
    }
    // The lock is exclusive and non-blocking, so a device another program holds makes this fail at
    // once rather than wait.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = path + " is in use by another program";
    } else if (applyLine(fd, line, error)) {
        return fd;
    } else {
        // Puts the path in front of the message applyLine set.
        error = path + ": " + error;
    }
    close(fd);
    return -1;
}

int runPtyTap(const Options& options, Decoder& decoder) {
    std::string error;
    int device = openSerialDevice(options.device, options.line, error);
    if (device < 0) {
        std::fprintf(stderr, "kora-wiretap: %s\n", error.c_str());
        return 1;
    }
    routersim::PtyLine link(options.link);
    if (!link.open(error)) {
        std::fprintf(stderr, "kora-wiretap: %s\n", error.c_str());
        close(device);
        return 1;
    }
    std::fprintf(stderr, "kora-wiretap: %s is %s, the driver's end; %s the router's\n",
                 options.link.c_str(), link.slavePath().c_str(), options.device.c_str());
    while (!stopRequested()) {
        const Closed closed = relay(link.fd(), device, decoder);
        // Called after every relay, whichever side closed, before the tap waits or reopens.
        decoder.finish();
        if (closed == Closed::kDriver) {
            // Its result is ignored because a stop ends the outer loop anyway.
            awaitDriver(link);
        } else if (closed == Closed::kRouter) {
            std::fprintf(stderr, "kora-wiretap: %s went away; opening it again\n",
                         options.device.c_str());
            close(device);
            // `device` stays -1 when a stop comes during the retries, which the final close
            // checks.
            while ((device = openSerialDevice(options.device, options.line, error)) < 0 &&
                   !stopRequested())
                usleep(kDeviceRetryMs * 1000);
        }
    }
    if (device >= 0) close(device);
    return 0;
}

}  // namespace wiretap
