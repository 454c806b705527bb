// The terminal transport: a serial device (or a pseudo-terminal) named by
// its path, opened exclusively, in raw mode, with the line settings of
// comOpenPort.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include "serial/link.h"

namespace kora::serial::detail {

namespace {

struct StandardRate {
    std::uint32_t rate;
    speed_t code;
};

constexpr StandardRate kStandardRates[] = {
    {50, B50},           {75, B75},     {110, B110},   {134, B134},     {150, B150},
    {200, B200},         {300, B300},   {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},       {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

const StandardRate* findStandardRate(std::uint32_t rate) {
    for (const StandardRate& r : kStandardRates) {
        if (r.rate == rate) return &r;
    }
    return nullptr;
}

#ifdef CMSPAR
constexpr tcflag_t kMarkSpace = CMSPAR;
#else
constexpr tcflag_t kMarkSpace = 0;
#endif

constexpr tcflag_t kLineBits = CSIZE | PARENB | PARODD | CSTOPB | kMarkSpace;

using Counters = std::array<int, 5>;  // frame, overrun, parity, brk, buf_overrun

#if defined(__linux__) && defined(TIOCGICOUNT)
bool readCounters(int fd, Counters& out) {
    serial_icounter_struct ic{};
    if (ioctl(fd, TIOCGICOUNT, &ic) != 0) return false;
    out = {ic.frame, ic.overrun, ic.parity, ic.brk, ic.buf_overrun};
    return true;
}
#else
bool readCounters(int, Counters&) {
    return false;
}
#endif

// A Unix98 pseudo-terminal slave (the router simulator's side of a line).
bool isPseudoTerminal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned major = ::major(st.st_rdev);
    return major >= 136 && major <= 143;
}

class TerminalLink final : public Link {
  public:
    explicit TerminalLink(int fd) : fd_(fd) {
        // Error counters from now on: comGetStatus reports what happened since.
        haveCounters_ = readCounters(fd_, counters_);
    }
    ~TerminalLink() override {
        ::ioctl(fd_, TIOCNXCL);
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }

    int fd() const override { return fd_; }
    const char* downReason() const override { return "hang-up or error"; }
    void purgeInput() override { ::tcflush(fd_, TCIFLUSH); }
    std::uint32_t clearErrors(ComStat* status) override;
    bool configure(const LineSettings& settings);

  protected:
    ssize_t readSome(std::uint8_t* buffer, std::size_t size) override {
        return ::read(fd_, buffer, size);
    }
    ssize_t writeSome(const std::uint8_t* bytes, std::size_t count) override {
        return ::write(fd_, bytes, count);
    }

  private:
    const int fd_;
    // Error counters at the last comGetStatus (TIOCGICOUNT). Asked once at
    // open: a device without them is not asked again.
    bool haveCounters_ = false;
    Counters counters_{};
};

bool TerminalLink::configure(const LineSettings& settings) {
    std::uint32_t bits = 0;
    if (!lineSettingBits(settings.dataBits, settings.stopBits, settings.parity, bits)) return false;
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return false;

    // Raw mode: bytes pass unchanged in both directions. Hardware flow control
    // (CRTSCTS), HUPCL and the special characters stay as the device has them.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK);
#ifdef IUCLC
    t.c_iflag &= ~static_cast<tcflag_t>(IUCLC);
#endif
#ifdef IMAXBEL
    t.c_iflag &= ~static_cast<tcflag_t>(IMAXBEL);
#endif
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~kLineBits;
    t.c_cflag |= bits | CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;

    const StandardRate* standard = findStandardRate(settings.baudRate);
    if (standard != nullptr) {
        if (::cfsetispeed(&t, standard->code) != 0 || ::cfsetospeed(&t, standard->code) != 0) {
            return false;
        }
    }
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) {
        // glibc reports EINVAL when the kernel changed data bits or parity,
        // which a pseudo-terminal always does (it only has 8 bits and no
        // parity): everything else was applied, so that is no failure there.
        if (errno != EINVAL || !isPseudoTerminal(fd_)) return false;
    }
    if (standard == nullptr && !setCustomBaudRate(fd_, settings.baudRate)) return false;

    // tcsetattr succeeds when any part was taken: check the rate, the one
    // setting that drivers replace by another when they cannot do it. Data
    // bits and parity are not checked: a pseudo-terminal always reports 8
    // bits without parity, and the router simulator runs on one.
    if (standard != nullptr) {
        termios back{};
        if (::tcgetattr(fd_, &back) != 0) return false;
        if (::cfgetospeed(&back) != standard->code) return false;
    }
    return true;
}

std::uint32_t TerminalLink::clearErrors(ComStat* status) {
    std::uint32_t flags = 0;
    Counters now{};
    // Only a device that gave its counters at open is asked again.
    if (haveCounters_ && readCounters(fd_, now)) {
        if (now[0] != counters_[0]) flags |= CE_FRAME;
        if (now[1] != counters_[1]) flags |= CE_OVERRUN;
        if (now[2] != counters_[2]) flags |= CE_RXPARITY;
        if (now[3] != counters_[3]) flags |= CE_BREAK;
        if (now[4] != counters_[4]) flags |= CE_RXOVER;
        counters_ = now;
    }
    if (status == nullptr) return flags;
    int queued = 0;
    status->outQueue =
        ::ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0 ? static_cast<std::uint32_t>(queued) : 0;
    status->ctsHold = false;
#ifdef CRTSCTS
    termios t{};
    int lines = 0;
    if (::tcgetattr(fd_, &t) == 0 && (t.c_cflag & CRTSCTS) != 0 &&
        ::ioctl(fd_, TIOCMGET, &lines) == 0) {
        status->ctsHold = (lines & TIOCM_CTS) == 0;
    }
#endif
    return flags;
}

// The descriptor, opened for exclusive use; -1 with why and the result when
// the system refuses it.
int openExclusive(const std::string& path, OpenResult& result, std::string& why) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        // EBUSY: another opener set TIOCEXCL; EACCES/EPERM: access refused.
        result = (errno == EBUSY || errno == EACCES || errno == EPERM) ? OpenResult::AccessDenied
                                                                       : OpenResult::Failed;
        return -1;
    }
    result = OpenResult::Failed;
    if (!::isatty(fd)) {
        ::close(fd);
        why = "not a terminal";
        return -1;
    }
    // flock holds even against root, whom TIOCEXCL does not stop.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        why = err == EWOULDBLOCK ? "in use by another program" : std::strerror(err);
        if (err == EWOULDBLOCK) result = OpenResult::AccessDenied;
        return -1;
    }
    // TIOCEXCL also keeps out programs that take no lock. The kernel drops it
    // with the terminal, which a pseudo-terminal's far end keeps alive: there
    // a driver that is killed (by the watchdog, say) would lock out the next
    // one, so the lock alone holds such a line.
    if (!isPseudoTerminal(fd) && ::ioctl(fd, TIOCEXCL) != 0) {
        why = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    result = OpenResult::Ok;
    return fd;
}

}  // namespace

// Data bits, parity and stop bits as c_cflag bits.
bool lineSettingBits(int dataBits, int stopBits, int parity, std::uint32_t& out) {
    tcflag_t bits = 0;
    switch (dataBits) {
        case 5:
            bits |= CS5;
            break;
        case 6:
            bits |= CS6;
            break;
        case 7:
            bits |= CS7;
            break;
        case 8:
            bits |= CS8;
            break;
        default:
            return false;
    }
    switch (parity) {
        case NOPARITY:
            break;
        case ODDPARITY:
            bits |= PARENB | PARODD;
            break;
        case EVENPARITY:
            bits |= PARENB;
            break;
        case MARKPARITY:
        case SPACEPARITY:
            if (kMarkSpace == 0) return false;
            bits |= PARENB | kMarkSpace | (parity == MARKPARITY ? PARODD : 0);
            break;
        default:
            return false;
    }
    switch (stopBits) {
        case ONESTOPBIT:
            break;
        case ONE5STOPBITS:  // no 1.5 on POSIX: two, which a UART sends as 1.5 with 5 data bits
        case TWOSTOPBITS:
            bits |= CSTOPB;
            break;
        default:
            return false;
    }
    out = bits;
    return true;
}

namespace {

// Opens the device exclusively in raw mode with the line settings; when it
// fails, why says what the system answered ("No such file or directory", ...).
OpenResult openTerminal(const PortTarget& target, const LineSettings& settings, int /*wakeFd*/,
                        LinkPtr& link, std::string& why) {
    OpenResult result = OpenResult::Failed;
    const int fd = openExclusive(target.path, result, why);
    if (fd < 0) return result;
    auto terminal = std::make_unique<TerminalLink>(fd);
    if (!terminal->configure(settings)) {
        why = "line settings refused";
        return OpenResult::SettingsRefused;
    }
    link = std::move(terminal);
    return OpenResult::Ok;
}

// Settings no device takes: a rate of 0, data bits outside 5..8, unknown codes.
bool deviceCouldTake(const LineSettings& line) {
    std::uint32_t bits = 0;
    return line.baudRate != 0 && lineSettingBits(line.dataBits, line.stopBits, line.parity, bits);
}

// An absolute path that names a file, not a directory.
bool readDevicePath(std::string_view name, PortTarget& target, std::string* /*why*/) {
    if (name.empty() || name.front() != '/' || name.back() == '/') return false;
    target.path = std::string(name);
    return true;
}

std::string devicePath(const PortTarget& target) {
    return target.path;
}

}  // namespace
}  // namespace kora::serial::detail

namespace kora::serial {

const Transport terminalTransport{
    "terminal",
    "",
    "a device path (/dev/...)",
    detail::readDevicePath,
    detail::devicePath,
    detail::deviceCouldTake,
    "",
    true,  // so that a device that is missing or in use is refused at once
    detail::openTerminal,
};

}  // namespace kora::serial
