/*
 * Test scaffolding for the serial library: pseudo-terminal pairs the tests write into and read
 * from, a temporary directory of com<n> entries for the library to open, and direct kernel queries
 * of a terminal's settings and exclusive mode. streamTakenByBothThreads sends a long stream from a
 * thread of its own, while the calling thread takes input and reads it through the library, so
 * that both threads touch the port at once. countingStream gives a stream whose bytes show their
 * places, so lost or reordered bytes can be found.
 */
#include "tests/serial/pty_helpers.h"

// Only the kernel's termbits here: they clash with <termios.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace kora::serial::test {

// O_NOCTTY stops the pty from becoming the test's controlling terminal; grantpt and unlockpt must
// succeed before the slave can be opened.
Pty::Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        throw std::runtime_error("posix_openpt failed");
    char buf[128];
    if (::ptsname_r(master_, buf, sizeof buf) != 0) throw std::runtime_error("ptsname_r failed");
    name_ = buf;
    slave_ = ::open(buf, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("cannot open the pty slave");
}

Pty::~Pty() {
    closeMaster();
    if (slave_ >= 0) ::close(slave_);
}

// Setting -1 makes a later closeMaster or the destructor skip the close, so the descriptor is
// closed only once.
void Pty::closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

// write may take fewer bytes than asked, so the loop continues from where it stopped; EINTR
// retries without counting anything.
void Pty::write(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("write to the pty master failed");
        done += static_cast<std::size_t>(n);
    }
}

// The deadline is fixed once, so the total wait stays within timeout however many polls happen;
// each read asks for at most the bytes still missing, so no more than n come back. A poll timeout
// or a read of 0 loops back to the deadline check, and any error other than EINTR or EAGAIN ends
// the read early; either way, the result may be shorter than n.
std::vector<std::uint8_t> Pty::read(std::size_t n, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    std::vector<std::uint8_t> out;
    std::uint8_t buf[4096];
    while (out.size() < n) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
        if (got > 0)
            out.insert(out.end(), buf, buf + got);
        else if (got < 0 && errno != EINTR && errno != EAGAIN)
            break;
    }
    return out;
}

// TMPDIR is used when it is set and not empty, otherwise /tmp; mkdtemp replaces the XXXXXX in
// place.
ComDir::ComDir() {
    const char* tmp = ::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kora-serial-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

// rmdir succeeds only when the directory is empty, so anything put there besides the recorded
// entries leaves it behind.
ComDir::~ComDir() {
    for (const std::string& e : entries_) ::unlink(e.c_str());
    ::rmdir(path_.c_str());
}

// Any earlier entry for this number is removed first, so linking the same COM number again
// repoints it instead of failing.
void ComDir::link(int comNumber, const std::string& target) {
    const std::string name = path_ + "/com" + std::to_string(comNumber);
    ::unlink(name.c_str());
    if (::symlink(target.c_str(), name.c_str()) != 0) throw std::runtime_error("symlink failed");
    entries_.push_back(name);
}

// An empty file with mode 0600, closed at once; only its name is kept for removal.
void ComDir::addFile(int comNumber) {
    const std::string name = path_ + "/com" + std::to_string(comNumber);
    const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create a file");
    ::close(fd);
    entries_.push_back(name);
}

// TCGETS2 reports the line speeds as plain numbers in c_ispeed and c_ospeed, which is why the
// kernel's termbits are included instead of <termios.h>.
LineState lineState(int fd) {
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) throw std::runtime_error("TCGETS2 failed");
    LineState s;
    s.iflag = t.c_iflag;
    s.oflag = t.c_oflag;
    s.cflag = t.c_cflag;
    s.lflag = t.c_lflag;
    s.ispeed = t.c_ispeed;
    s.ospeed = t.c_ospeed;
    s.vmin = t.c_cc[VMIN];
    s.vtime = t.c_cc[VTIME];
    return s;
}

bool exclusive(int fd) {
    int on = 0;
    if (::ioctl(fd, TIOCGEXCL, &on) != 0) throw std::runtime_error("TIOCGEXCL failed");
    return on != 0;
}

std::vector<std::uint8_t> streamTakenByBothThreads(
    SerialLibrary& lib, const std::vector<std::uint8_t>& bytes,
    const std::function<void(const std::vector<std::uint8_t>&)>& send) {
    // 60000 bytes, for example, go out as 100 pieces.
    constexpr std::size_t kPiece = 600;
    std::thread router([&] {
        for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
            const auto from = bytes.begin() + static_cast<long>(at);
            send(std::vector<std::uint8_t>(
                from, from + static_cast<long>(std::min(kPiece, bytes.size() - at))));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::uint8_t> got;
    std::uint8_t buffer[512];
    // waitUntil's false on timeout is ignored; the caller sees the shortfall in the size of what
    // is returned.
    waitUntil(
        [&] {
            lib.comTakeInput(0);
            std::int32_t n;
            while ((n = lib.comRead(0, buffer, sizeof buffer)) > 0)
                got.insert(got.end(), buffer, buffer + n);
            return got.size() >= bytes.size();
        },
        std::chrono::seconds(10));
    // Joined whether or not every byte came, so the sender never outlives the captured bytes and
    // send.
    router.join();
    return got;
}

// v[i] is i % 251, so v[250] is 250, v[251] is 0 and v[600] is 98; the value at each place tells
// whether a byte was lost or moved.
std::vector<std::uint8_t> countingStream() {
    std::vector<std::uint8_t> v(60000);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    return v;
}

}  // namespace kora::serial::test
