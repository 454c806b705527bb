// The serial library against pseudo-terminals: COM n is a symlink com<n> in a
// temporary KC_COMDIR that points at a pty slave; the test plays the router
// on the pty master.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "serial/serial_port.h"
#include "serial/serial_port_p.h"
#include "tests/serial/pty_helpers.h"

using namespace kora::serial;
using kora::serial::test::allByteValues;
using kora::serial::test::ComDir;
using kora::serial::test::kWindow;
using kora::serial::test::Pty;
using kora::serial::test::waitUntil;
using namespace std::chrono_literals;

namespace kora::serial::test::serial_port_test {
namespace {

// One notification exactly as the post callback received it, in the callback's argument order, so
// a test can check each value on its own.
struct Post {
    WindowHandle window;
    unsigned message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
};

// Collects the notifications; they arrive on reader threads.
class Recorder {
  public:
    // The returned callback keeps a pointer to this Recorder, so the Recorder must outlive every
    // library given it; in the fixture recorder_ is declared before lib_ and so is destroyed after
    // it. Each post is stored under the lock and wakes every waitFor, because reader threads call
    // it while the test thread reads the list.
    PostMessageFn fn() {
        return [this](WindowHandle w, unsigned m, std::uintptr_t wp, std::intptr_t lp) {
            std::lock_guard<std::mutex> g(mutex_);
            posts_.push_back({w, m, wp, lp});
            cv_.notify_all();
        };
    }
    std::size_t count() {
        std::lock_guard<std::mutex> g(mutex_);
        return posts_.size();
    }
    // Hands back a copy taken under the lock, so the caller can index it while reader threads keep
    // appending.
    std::vector<Post> posts() {
        std::lock_guard<std::mutex> g(mutex_);
        return posts_;
    }
    // Waits until the total number of posts reaches n, not n new ones; the predicate also covers
    // posts that came before the call. Returns false if the timeout passes first.
    bool waitFor(std::size_t n, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock<std::mutex> l(mutex_);
        return cv_.wait_for(l, timeout, [&] { return posts_.size() >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Post> posts_;
};

// The library is built lazily by lib(), so a test can still pick the fake clock first. Members are
// destroyed in reverse order, so lib_ goes before ptys_, dir_ and recorder_, and its reader
// threads never outlive the ptys or the callback they use.
class SerialPortTest : public ::testing::Test {
  protected:
    // Options are read only on the first call; useFakeClock after that has no effect on the
    // library already built.
    SerialLibrary& lib() {
        if (!lib_) {
            SerialOptions o;
            o.post = recorder_.fn();
            o.comDir = dir_.path();
            // The library's tick reads now_, which is atomic because reader threads read it while
            // the test advances it.
            if (fakeClock_) o.tick = [this] { return now_.load(); };
            lib_ = std::make_unique<SerialLibrary>(std::move(o));
        }
        return *lib_;
    }
    // A new pty as COM comNumber.
    Pty& pty(int comNumber) {
        // Each call adds a new pty and points com<comNumber> at its slave. The reference stays
        // valid as the vector grows, because the vector only holds the pointers.
        ptys_.push_back(std::make_unique<Pty>());
        dir_.link(comNumber, ptys_.back()->slaveName());
        return *ptys_.back();
    }
    // Calls comRead until n bytes have come or the timeout passes, sleeping 1 ms after each empty
    // read. On timeout it returns what it has, so the caller's comparison shows the shortfall.
    // Each request is capped at the buffer size and the bytes still missing, so it always fits the
    // 16-bit length.
    std::vector<std::uint8_t> readPort(std::int32_t port, std::size_t n,
                                       std::chrono::milliseconds timeout = 5000ms) {
        std::vector<std::uint8_t> out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::uint8_t buf[1024];
        while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
            const auto want =
                static_cast<std::uint16_t>(std::min<std::size_t>(sizeof buf, n - out.size()));
            const std::int32_t got = lib().comRead(port, buf, want);
            if (got > 0)
                out.insert(out.end(), buf, buf + got);
            else
                std::this_thread::sleep_for(1ms);
        }
        return out;
    }
    // Must come before the first lib() call, since the tick function is fixed when the library is
    // built.
    void useFakeClock(std::uint32_t start) {
        fakeClock_ = true;
        now_ = start;
    }

    ComDir dir_;
    Recorder recorder_;
    bool fakeClock_ = false;
    std::atomic<std::uint32_t> now_{0};
    std::vector<std::unique_ptr<Pty>> ptys_;  // outlive the library
    std::unique_ptr<SerialLibrary> lib_;
};

// Another process's open of COM 1 in comDir: its answer, and the process,
// which ends at once or, with holdOpen, waits still holding the port until it
// is killed. (Only async-signal-safe work would be strictly right after fork;
// the library's open uses plain system calls and one thread of its own.)
struct ChildOpen {
    // Stays -1 when the pipe or the fork failed.
    pid_t pid = -1;
    // True only when the child's whole 32-bit answer came through the pipe; result is meaningful
    // only then.
    bool reported = false;
    std::int32_t result = -1;
};
// The child sends comOpenPort's return value to the parent through a pipe. Without holdOpen, the
// child destroys its library before reporting, so the device is released by the time the parent
// reads the answer.
ChildOpen openInChild(const std::string& comDir, bool holdOpen) {
    ChildOpen child;
    int fds[2];
    // With no pipe there is no fork: pid stays -1 and reported stays false.
    if (::pipe(fds) != 0) return child;
    child.pid = ::fork();
    // Child branch: it builds its own library on the same directory, with no post callback, and
    // never returns into the test.
    if (child.pid == 0) {
        ::close(fds[0]);
        SerialOptions o;
        o.comDir = comDir;
        auto other = std::make_unique<SerialLibrary>(o);
        const std::int32_t r = other->comOpenPort(1, 9600, 8, 0, 0);
        // Closing before the write means the parent, on reading the answer, already knows the
        // child holds nothing.
        if (!holdOpen) other.reset();
        // The parent reads no result from a child that could not tell it.
        if (::write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) ::_exit(1);
        while (holdOpen) ::pause();
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its write end, so if the child dies before writing, this read returns
    // 0 instead of blocking; reported is then false. When fork failed there is nothing to read.
    if (child.pid > 0)
        child.reported = ::read(fds[0], &child.result, sizeof child.result) ==
                         static_cast<ssize_t>(sizeof child.result);
    ::close(fds[0]);
    return child;
}

// ---------------------------------------------------------------- device names

TEST(ComDevicePath, UsesTheDirectoryOrTtyS) {
    // With an explicit directory, COM n is <dir>/com<n> for any n up to 256.
    EXPECT_EQ(comDevicePath(1, std::string("/x/y")), "/x/y/com1");
    EXPECT_EQ(comDevicePath(256, std::string("/d")), "/d/com256");
    ::unsetenv("KC_COMDIR");
    // Without KC_COMDIR, COM n maps to /dev/ttyS(n-1): COM 1 gives ttyS0 and COM 12 gives ttyS11.
    EXPECT_EQ(comDevicePath(1), "/dev/ttyS0");
    EXPECT_EQ(comDevicePath(12), "/dev/ttyS11");
    ::setenv("KC_COMDIR", "/tmp/ports", 1);
    EXPECT_EQ(comDevicePath(3), "/tmp/ports/com3");
    ::setenv("KC_COMDIR", "", 1);
    // An empty KC_COMDIR acts as if it were unset. The variable is removed at the end so it cannot
    // affect later tests.
    EXPECT_EQ(comDevicePath(3), "/dev/ttyS2");
    ::unsetenv("KC_COMDIR");
}

// A library built with no options takes its directory from KC_COMDIR. COM 4 opens at index 3, one
// less than the COM number. The inner block destroys the library, and so releases the pty, before
// the variable is removed.
TEST(SerialLibraryNoPort, KcComDirSelectsTheDevice) {
    ComDir dir;
    Pty p;
    dir.link(4, p.slaveName());
    ::setenv("KC_COMDIR", dir.path().c_str(), 1);
    {
        SerialLibrary lib;
        EXPECT_EQ(lib.comOpenPort(4, 9600, 8, 0, 0), 3);
        EXPECT_EQ(lib.portInfo(3).devicePath, dir.path() + "/com4");
    }
    ::unsetenv("KC_COMDIR");
}

// ---------------------------------------------------------------- no table

TEST(SerialLibraryNoPort, CallsBeforeAnyOpen) {
    // Return codes with no table yet. comWrite gives -2 for an index outside 0..255 even with no
    // table, so the range check comes before the -3 "no table" answer. No call here, closes
    // included, creates the table.
    SerialLibrary lib;
    std::uint8_t buf[4] = {1, 2, 3, 4};
    ComStat st;
    EXPECT_FALSE(lib.hasTable());
    EXPECT_EQ(lib.comRead(0, buf, 4), 0);
    EXPECT_EQ(lib.comWrite(0, buf, 4), -3);
    EXPECT_EQ(lib.comWrite(-1, buf, 4), -2);
    EXPECT_EQ(lib.comWrite(256, buf, 4), -2);
    EXPECT_EQ(lib.comGetStatus(0, &st), -1);
    EXPECT_EQ(lib.comGetStatus(0, nullptr), -1);
    EXPECT_EQ(lib.comSetNotify(0, kWindow, 1), 0);
    EXPECT_EQ(lib.comSetNotify(256, kWindow, 1), 0);
    lib.comDeliver(0, buf, 4);  // ignored
    lib.comClosePort(0);
    lib.comClosePort(-1);
    lib.comClosePort(300);
    EXPECT_FALSE(lib.hasTable());
}

// Only COM numbers 1..256 are accepted; a refused number gives -1 and creates no table.
TEST(SerialLibraryNoPort, ComNumbersOutOfRange) {
    ComDir dir;
    SerialOptions o;
    o.comDir = dir.path();
    SerialLibrary lib(o);
    EXPECT_EQ(lib.comOpenPort(0, 9600, 8, 0, 0), -1);
    EXPECT_EQ(lib.comOpenPort(257, 9600, 8, 0, 0), -1);
    EXPECT_EQ(lib.comOpenPort(-3, 9600, 8, 0, 0), -1);
    EXPECT_FALSE(lib.hasTable());
}

// com2 is a plain file, not a terminal. Both a missing device and a non-terminal fail with -1 and
// leave no table behind.
TEST(SerialLibraryNoPort, MissingDeviceOrNotATerminal) {
    ComDir dir;
    dir.addFile(2);
    SerialOptions o;
    o.comDir = dir.path();
    SerialLibrary lib(o);
    EXPECT_EQ(lib.comOpenPort(1, 9600, 8, 0, 0), -1);  // no such file
    EXPECT_FALSE(lib.hasTable());
    EXPECT_EQ(lib.comOpenPort(2, 9600, 8, 0, 0), -1);  // a plain file
    EXPECT_FALSE(lib.hasTable());
}

// ---------------------------------------------------------------- open

TEST_F(SerialPortTest, OpenGivesThePortIndexAndStartsTheReader) {
    // COM 3 gives index 2. The timeouts follow the baud rate: readInterval is 100000 / 9600 = 10
    // in integer division, and readTotalMultiplier is 16, the same as readChunk. A non-zero
    // pollCalls shows the reader thread has started and is waiting on the line.
    pty(3);
    ASSERT_EQ(lib().comOpenPort(3, 9600, 8, ONESTOPBIT, NOPARITY), 2);
    EXPECT_TRUE(lib().hasTable());
    const PortInfo info = lib().portInfo(2);
    EXPECT_TRUE(info.open);
    EXPECT_EQ(info.comNumber, 3);
    EXPECT_EQ(info.baudRate, 9600u);
    EXPECT_EQ(info.runFlag, 1);
    EXPECT_EQ(info.readChunk, 16);
    EXPECT_EQ(info.notifyWindow, 0u);  // notification off after open
    EXPECT_EQ(info.pendingCount, 0);
    EXPECT_EQ(info.timeouts.readInterval, 100000u / 9600u);
    EXPECT_EQ(info.timeouts.readTotalMultiplier, 16u);
    EXPECT_EQ(info.timeouts.readTotalConstant, 0u);
    EXPECT_EQ(info.timeouts.writeTotalMultiplier, 0u);
    EXPECT_EQ(info.timeouts.writeTotalConstant, 1000u);
    EXPECT_TRUE(waitUntil([&] { return lib().portInfo(2).pollCalls > 0; }));
}

// COM 256 is the highest accepted and takes the last index, 255.
TEST_F(SerialPortTest, Com256IsPortIndex255) {
    pty(256);
    EXPECT_EQ(lib().comOpenPort(256, 19200, 8, 0, 0), 255);
}

// A driver killed while it holds a pseudo-terminal line (the watchdog's
// SIGABRT, say) must not leave the line shut to the driver started after it:
// the far end keeps the terminal, and with it a TIOCEXCL flag, alive.
TEST_F(SerialPortTest, AKilledHolderLeavesAPseudoTerminalFreeToOpen) {
    // The holder opens COM 1 in a child process and stays alive, so the parent's open gets -2.
    // waitpid makes sure the child is gone, and its descriptors closed, before the slave's
    // exclusive flag is checked and the port is opened again at index 0.
    Pty& p = pty(1);
    const ChildOpen holder = openInChild(dir_.path(), true);
    ASSERT_GT(holder.pid, 0);
    ASSERT_TRUE(holder.reported);
    ASSERT_EQ(holder.result, 0);
    EXPECT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), -2);  // held while the holder lives
    ::kill(holder.pid, SIGKILL);
    int status = 0;
    ::waitpid(holder.pid, &status, 0);
    EXPECT_FALSE(test::exclusive(p.slave()));
    EXPECT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
}

// The line is left raw: no canonical input, echo or signals, no input translation or flow control,
// no output processing, 8 data bits with no parity, and VMIN 1 with VTIME 0, so a read returns as
// soon as one byte is there.
TEST_F(SerialPortTest, RawModeAndLineBits) {
    Pty& p = pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, ONESTOPBIT, NOPARITY), 0);
    const auto s = test::lineState(p.slave());
    EXPECT_EQ(s.lflag & (ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(s.iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | BRKINT | PARMRK), 0u);
    EXPECT_EQ(s.oflag & OPOST, 0u);
    EXPECT_EQ(s.cflag & (CLOCAL | CREAD), static_cast<std::uint32_t>(CLOCAL | CREAD));
    EXPECT_EQ(s.cflag & CSIZE, static_cast<std::uint32_t>(CS8));
    EXPECT_EQ(s.cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(s.vmin, 1);
    EXPECT_EQ(s.vtime, 0);
    EXPECT_EQ(s.ospeed, 9600u);
    EXPECT_EQ(s.ispeed, 9600u);
}

// One line setting as comOpenPort codes, with the termios control bits it must turn into.
struct LineCase {
    int dataBits, stopBits, parity;
    std::uint32_t expectBits;  // CSIZE | PARENB | PARODD | CMSPAR | CSTOPB
};

// Mark parity is CMSPAR with PARODD, and space parity is CMSPAR alone. One and a half stop bits
// with 5 data bits maps to CSTOPB.
constexpr LineCase kLineCases[] = {
    {8, ONESTOPBIT, NOPARITY, CS8},
    {7, ONESTOPBIT, EVENPARITY, CS7 | PARENB},
    {7, TWOSTOPBITS, ODDPARITY, CS7 | PARENB | PARODD | CSTOPB},
    {8, ONESTOPBIT, MARKPARITY, CS8 | PARENB | CMSPAR | PARODD},
    {8, ONESTOPBIT, SPACEPARITY, CS8 | PARENB | CMSPAR},
    {6, TWOSTOPBITS, NOPARITY, CS6 | CSTOPB},
    {5, ONE5STOPBITS, NOPARITY, CS5 | CSTOPB},
    {8, TWOSTOPBITS, EVENPARITY, CS8 | PARENB | CSTOPB},
};

// Checks the mapping without a device. The refused cases (4 or 9 data bits, stop code 3 or -1,
// parity code 5) return false.
TEST(LineSettingBits, CodesToTermiosBits) {
    for (const LineCase& c : kLineCases) {
        SCOPED_TRACE(testing::Message() << c.dataBits << " " << c.stopBits << " " << c.parity);
        std::uint32_t bits = 0;
        ASSERT_TRUE(detail::lineSettingBits(c.dataBits, c.stopBits, c.parity, bits));
        EXPECT_EQ(bits, c.expectBits);
    }
    std::uint32_t bits = 0;
    EXPECT_FALSE(detail::lineSettingBits(4, 0, 0, bits));
    EXPECT_FALSE(detail::lineSettingBits(9, 0, 0, bits));
    EXPECT_FALSE(detail::lineSettingBits(8, 3, 0, bits));
    EXPECT_FALSE(detail::lineSettingBits(8, 0, 5, bits));
    EXPECT_FALSE(detail::lineSettingBits(8, -1, 0, bits));
}

// COM 1 is opened with each setting in turn and closed again, so every round gets index 0. Only
// PARODD, CMSPAR and CSTOPB are compared, for the reason given above.
TEST_F(SerialPortTest, EveryLineSettingIsApplied) {
    // A pseudo-terminal always reports 8 data bits and no parity (the kernel
    // forces CS8 and clears PARENB); the other bits come back as set.
    Pty& p = pty(1);
    for (const LineCase& c : kLineCases) {
        SCOPED_TRACE(testing::Message() << c.dataBits << " " << c.stopBits << " " << c.parity);
        ASSERT_EQ(lib().comOpenPort(1, 38400, c.dataBits, c.stopBits, c.parity), 0);
        const auto s = test::lineState(p.slave());
        EXPECT_EQ(s.cflag & (PARODD | CMSPAR | CSTOPB), c.expectBits & (PARODD | CMSPAR | CSTOPB));
        EXPECT_EQ(s.ospeed, 38400u);
        lib().comClosePort(0);
    }
}

// Besides the standard rates, this list has rates outside the usual set, such as 31250, 123456 and
// 1000001. Each must come back exactly as both the input and the output speed and as the recorded
// baudRate.
TEST_F(SerialPortTest, StandardAndOtherBaudRates) {
    const std::uint32_t rates[] = {50,      110,   300,    1200,   2400,   4800,   9600,
                                   19200,   38400, 57600,  115200, 230400, 460800, 921600,
                                   4000000, 31250, 250000, 123456, 10000,  1000001};
    Pty& p = pty(1);
    for (std::uint32_t rate : rates) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(lib().comOpenPort(1, rate, 8, 0, 0), 0);
        const auto s = test::lineState(p.slave());
        EXPECT_EQ(s.ospeed, rate);
        EXPECT_EQ(s.ispeed, rate);
        EXPECT_EQ(lib().portInfo(0).baudRate, rate);
        lib().comClosePort(0);
    }
}

// Every refused setting, a baud rate of 0 included, returns -1 and leaves no table. The last open
// succeeds, which shows that each failed open closed the device it had opened.
TEST_F(SerialPortTest, RefusedLineSettingsFailAndFreeTheDevice) {
    pty(1);
    EXPECT_EQ(lib().comOpenPort(1, 9600, 4, 0, 0), -1);
    EXPECT_EQ(lib().comOpenPort(1, 9600, 9, 0, 0), -1);
    EXPECT_EQ(lib().comOpenPort(1, 9600, 8, 3, 0), -1);
    EXPECT_EQ(lib().comOpenPort(1, 9600, 8, 0, 5), -1);
    EXPECT_EQ(lib().comOpenPort(1, 9600, 8, -1, -1), -1);
    EXPECT_EQ(lib().comOpenPort(1, 0, 8, 0, 0), -1);
    EXPECT_FALSE(lib().hasTable());
    EXPECT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);  // the device was released
}

// At 115200 baud, 100000 / 115200 is 0 in integer division, so readInterval starts at 0; after
// comSetNotify it is 1.
TEST_F(SerialPortTest, ReadIntervalAbove100000Baud) {
    pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 115200, 8, 0, 0), 0);
    EXPECT_EQ(lib().portInfo(0).timeouts.readInterval, 0u);
    ASSERT_EQ(lib().comSetNotify(0, kWindow, 1), 1);
    EXPECT_EQ(lib().portInfo(0).timeouts.readInterval, 1u);
}

// ---------------------------------------------------------------- in use

TEST_F(SerialPortTest, AlreadyOpenHereGivesMinus2AndLeavesThePortAlone) {
    // A second open of a COM that is already open here returns -2 and changes nothing: the baud
    // rate, the notify window and the line speed stay as they were, and the reader still delivers.
    Pty& p = pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    ASSERT_EQ(lib().comSetNotify(0, kWindow, 1), 1);
    EXPECT_EQ(lib().comOpenPort(1, 115200, 7, 2, 2), -2);
    const PortInfo info = lib().portInfo(0);
    EXPECT_TRUE(info.open);
    EXPECT_EQ(info.baudRate, 9600u);
    EXPECT_EQ(info.notifyWindow, kWindow);
    EXPECT_EQ(test::lineState(p.slave()).ospeed, 9600u);
    p.write({1, 2, 3});
    EXPECT_EQ(readPort(0, 3), (std::vector<std::uint8_t>{1, 2, 3}));
}

// A second library in the same process opens the device on its own and gets -2 without creating a
// table. Once the first closes the port, the same call succeeds at index 0.
TEST_F(SerialPortTest, InUseByAnotherOwnerGivesMinus2) {
    pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    SerialOptions o;
    o.comDir = dir_.path();
    SerialLibrary other(o);  // stands in for another process: its own open of the device
    EXPECT_EQ(other.comOpenPort(1, 9600, 8, 0, 0), -2);
    EXPECT_FALSE(other.hasTable());
    lib().comClosePort(0);
    EXPECT_EQ(other.comOpenPort(1, 9600, 8, 0, 0), 0);
}

// COM 1 and COM 2 name the same pty slave, so the busy check goes by the device, not the name; the
// failed open leaves record 1 free.
TEST_F(SerialPortTest, TwoNamesForOneDevice) {
    Pty& p = pty(1);
    dir_.link(2, p.slaveName());
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    EXPECT_EQ(lib().comOpenPort(2, 9600, 8, 0, 0), -2);
    EXPECT_FALSE(lib().portInfo(1).open);
    EXPECT_TRUE(lib().portInfo(0).open);
}

// The child's answer is read before it is reaped; -2 shows the port held here is refused across
// processes too.
TEST_F(SerialPortTest, InUseInAnotherProcess) {
    pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    const ChildOpen other = openInChild(dir_.path(), false);
    ASSERT_GT(other.pid, 0);
    int status = 0;
    ::waitpid(other.pid, &status, 0);
    ASSERT_TRUE(other.reported);
    EXPECT_EQ(other.result, -2);
}

// ---------------------------------------------------------------- bytes

TEST_F(SerialPortTest, EveryByteValueInBothDirections) {
    // The bytes from allByteValues(4) must pass through unchanged both ways. Afterwards the ring
    // is empty: comRead returns 0 and the pending count is 0.
    Pty& p = pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 115200, 8, 0, 0), 0);
    const auto bytes = allByteValues(4);
    ASSERT_EQ(lib().comWrite(0, bytes.data(), static_cast<std::uint16_t>(bytes.size())),
              static_cast<std::int32_t>(bytes.size()));
    EXPECT_EQ(p.read(bytes.size(), 5000ms), bytes);
    p.write(bytes);
    EXPECT_EQ(readPort(0, bytes.size()), bytes);
    std::uint8_t extra;
    EXPECT_EQ(lib().comRead(0, &extra, 1), 0);
    EXPECT_EQ(lib().portInfo(0).pendingCount, 0);
}

// Waiting until all three bytes are in the ring keeps the one-byte read loop from stopping early
// on a byte still in flight. A read of length 0 returns 0.
TEST_F(SerialPortTest, ReadOneByteAtATimeAsTheDriverDoes) {
    Pty& p = pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    p.write({'a', 'b', 'c'});
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).pendingCount == 3; }));
    std::uint8_t b = 0;
    std::string got;
    while (lib().comRead(0, &b, 1) == 1) got.push_back(static_cast<char>(b));
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(lib().comRead(0, &b, 0), 0);
}

// Before each 1000-byte write, fewer than 8000 bytes are in flight, so at most 8999 are ever
// unread, below the ring's 16383. The loop sleeps only when the window is full or everything is
// written. readCalls must stay below 200000 / 4 = 50000.
TEST_F(SerialPortTest, ManyBytesArriveInOrderWithFewReads) {
    Pty& p = pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 115200, 8, 0, 0), 0);
    ASSERT_EQ(lib().comSetNotify(0, kWindow, 1), 1);
    std::vector<std::uint8_t> sent;
    for (int i = 0; i < 200000; ++i) sent.push_back(static_cast<std::uint8_t>(i * 31 + (i >> 9)));
    std::vector<std::uint8_t> got;
    std::size_t written = 0;
    std::uint8_t buf[2048];
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
        // Keep less than the ring's size in flight, so that nothing is lost.
        if (written < sent.size() && written - got.size() < 8000) {
            const std::size_t n = std::min<std::size_t>(1000, sent.size() - written);
            p.write(std::vector<std::uint8_t>(sent.begin() + written, sent.begin() + written + n));
            written += n;
        }
        const std::int32_t r = lib().comRead(0, buf, sizeof buf);
        if (r > 0)
            got.insert(got.end(), buf, buf + r);
        else if (written - got.size() >= 8000 || written == sent.size())
            std::this_thread::sleep_for(100us);
    }
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    const PortInfo info = lib().portInfo(0);
    EXPECT_EQ(info.bytesRead, sent.size());
    // Reads take what is waiting, not one byte each.
    EXPECT_LT(info.readCalls, sent.size() / 4);
}

// An owner that falls behind loses nothing: once the ring is full the reader
// leaves the bytes in the device, and the writer waits for room.
TEST_F(SerialPortTest, FullRingHoldsBackInsteadOfOverwriting) {
    // Three ring-sizes of data are written from a thread, because the write blocks once the ring
    // and the pty buffer are full. The pending count stops at 16383 and holds there for 50 ms, so
    // nothing is being overwritten. The join comes after draining, because the writer can finish
    // only once reads make room.
    Pty& p = pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 115200, 8, 0, 0), 0);
    std::vector<std::uint8_t> sent;
    for (int i = 0; i < 3 * static_cast<int>(RxRing::kSize); ++i)
        sent.push_back(static_cast<std::uint8_t>(i * 7 + (i >> 8)));
    std::thread writer([&] { p.write(sent); });
    // Wait until the ring is full and stays full: the owner has not read yet.
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).pendingCount >= 16383; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(lib().portInfo(0).pendingCount, 16383);

    std::vector<std::uint8_t> got;
    std::uint8_t buf[1024];
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
        const std::int32_t r = lib().comRead(0, buf, sizeof buf);
        if (r > 0)
            got.insert(got.end(), buf, buf + r);
        else
            std::this_thread::sleep_for(1ms);
    }
    writer.join();
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

// A zero-length write returns 0.
TEST_F(SerialPortTest, WriteOfNothing) {
    pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    std::uint8_t b = 0;
    EXPECT_EQ(lib().comWrite(0, &b, 0), 0);
}

// Nobody reads the master, so the pty fills; 65535-byte blocks are written until one fails, at
// most 64 times. The failing write gives -1 after about the one second of writeTotalConstant (the
// multiplier is 0); it is checked to take 950 to 3000 ms.
TEST_F(SerialPortTest, WriteThatTheDeviceDoesNotTakeEndsAfterOneSecond) {
    pty(1);  // nobody reads the master
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    std::vector<std::uint8_t> block(65535, 0x55);
    std::int32_t r = 0;
    std::chrono::steady_clock::duration took{};
    for (int i = 0; i < 64 && r >= 0; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        r = lib().comWrite(0, block.data(), static_cast<std::uint16_t>(block.size()));
        took = std::chrono::steady_clock::now() - t0;
    }
    EXPECT_EQ(r, -1);
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 3000ms);
}

// Once the master is closed, comWrite returns -1.
TEST_F(SerialPortTest, WriteAfterHangUpFails) {
    Pty& p = pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    p.closeMaster();
    const std::uint8_t b[2] = {1, 2};
    EXPECT_EQ(lib().comWrite(0, b, 2), -1);
}

// A hung-up line is closed and tried again with a pause between tries (the
// default 100 ms, doubling), never read in a loop; close still ends at once.
TEST_F(SerialPortTest, HungUpLineDoesNotMakeTheReaderSpin) {
    // After the hang-up is seen once, pollCalls and readCalls stand still for 300 ms while the
    // reader waits between tries. With 100 and then 200 ms pauses that leaves room for at most
    // three reopen attempts.
    Pty& p = pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    p.closeMaster();
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).linkDowns == 1u; }));
    const PortInfo before = lib().portInfo(0);
    std::this_thread::sleep_for(300ms);
    const PortInfo after = lib().portInfo(0);
    EXPECT_EQ(after.pollCalls, before.pollCalls);
    EXPECT_EQ(after.readCalls, before.readCalls);
    EXPECT_LE(after.reopenTries, 3u);  // 100 + 200 ms: not thousands
    EXPECT_FALSE(after.linkUp);
    lib().comClosePort(0);
    // Close ends the reader whether it was waiting out its delay (woken) or
    // just trying to open the device again (it then sees its run flag).
    EXPECT_NE(lib().lastReaderExit(0), ReaderExit::None);
}

// ---------------------------------------------------------------- status

TEST_F(SerialPortTest, StatusGivesTheRingCount) {
    // With no status buffer, an open port still answers 0. inQueue is preset to 99 to show that
    // the call overwrites it with the ring count, 5; outQueue and ctsHold come back as zero and
    // false.
    Pty& p = pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    EXPECT_EQ(lib().comGetStatus(0, nullptr), 0);
    p.write({1, 2, 3, 4, 5});
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).pendingCount == 5; }));
    ComStat st;
    st.inQueue = 99;
    EXPECT_EQ(lib().comGetStatus(0, &st), 0);  // a pty has no line errors
    EXPECT_EQ(st.inQueue, 5);
    EXPECT_EQ(st.outQueue, 0u);
    EXPECT_FALSE(st.ctsHold);
    EXPECT_EQ(lib().comGetStatus(0, nullptr), 0);
}

// The test thread holds the ring's lock, so the calls on the other thread must give up rather than
// wait: comRead returns 0, comGetStatus sets inQueue to -1, and comDeliver drops its bytes. The
// pending count still grows to 6 while the ring keeps 3. get() returns only because those calls
// time out; the lock is released afterwards.
TEST_F(SerialPortTest, RingLockTimeOut) {
    pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    ASSERT_EQ(lib().comSetNotify(0, kWindow, 1), 1);
    const std::uint8_t in[3] = {7, 8, 9};
    lib().comDeliver(0, in, 3);
    RxRing* ring = lib().ringForTesting(0);
    ASSERT_NE(ring, nullptr);
    std::unique_lock<kora::serial::TimedLock> hold(ring->lockForTesting());
    auto other = std::async(std::launch::async, [&] {
        ComStat st;
        std::uint8_t buf[8];
        const std::int32_t read = lib().comRead(0, buf, 8);
        lib().comGetStatus(0, &st);
        lib().comDeliver(0, in, 3);  // dropped, but counted as pending
        return std::make_pair(read, st.inQueue);
    });
    const auto [read, inQueue] = other.get();
    hold.unlock();
    EXPECT_EQ(read, 0);
    EXPECT_EQ(inQueue, -1);
    EXPECT_EQ(lib().portInfo(0).pendingCount, 6);
    EXPECT_EQ(ring->count(), 3);
}

// ---------------------------------------------------------------- close and table

TEST_F(SerialPortTest, ClosingOneOfTwoKeepsTheOther) {
    // With the table still present, a closed record answers like a port that was never opened:
    // write -1 (not -3), read 0, status -1, notify 0. Port 1 keeps working both ways. COM 1
    // reopens at index 0, and the table goes only when both are closed.
    Pty& p1 = pty(1);
    Pty& p2 = pty(2);
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    ASSERT_EQ(lib().comOpenPort(2, 9600, 8, 0, 0), 1);
    lib().comClosePort(0);
    EXPECT_TRUE(lib().hasTable());
    EXPECT_FALSE(lib().portInfo(0).open);
    EXPECT_EQ(lib().portInfo(0).runFlag, 0);
    std::uint8_t b[2] = {1, 2};
    EXPECT_EQ(lib().comWrite(0, b, 2), -1);
    EXPECT_EQ(lib().comRead(0, b, 2), 0);
    EXPECT_EQ(lib().comGetStatus(0, nullptr), -1);
    EXPECT_EQ(lib().comSetNotify(0, kWindow, 1), 0);
    // The other port still works both ways.
    EXPECT_EQ(lib().comWrite(1, b, 2), 2);
    EXPECT_EQ(p2.read(2, 5000ms), (std::vector<std::uint8_t>{1, 2}));
    p2.write({9});
    EXPECT_EQ(readPort(1, 1), std::vector<std::uint8_t>{9});
    // Bytes to the closed port go nowhere; it opens again.
    p1.write({5});
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    lib().comClosePort(1);
    EXPECT_TRUE(lib().hasTable());
    lib().comClosePort(0);
    EXPECT_FALSE(lib().hasTable());
}

// -1 releases the table only when no port is open. Other indexes outside 0..255, and an in-range
// index whose record is free, change nothing.
TEST_F(SerialPortTest, CloseMinusOneReleasesOnlyAnEmptyTable) {
    pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    lib().comClosePort(-1);
    EXPECT_TRUE(lib().hasTable());
    EXPECT_TRUE(lib().portInfo(0).open);
    lib().comClosePort(256);  // names no port: nothing happens
    lib().comClosePort(-7);
    EXPECT_TRUE(lib().portInfo(0).open);
    lib().comClosePort(5);  // open table, free record
    EXPECT_TRUE(lib().portInfo(0).open);
    lib().comClosePort(0);
    EXPECT_FALSE(lib().hasTable());
    lib().comClosePort(-1);
    EXPECT_FALSE(lib().hasTable());
}

// Closing the only port releases the table, so reopening builds a new record: the notify window,
// pending count and notifyPending are back at 0, readChunk is back at 16 after comSetNotify had
// made it 1, and the three bytes are gone.
TEST_F(SerialPortTest, ReopenStartsFromAFreshRecord) {
    Pty& p = pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    ASSERT_EQ(lib().comSetNotify(0, kWindow, 1), 1);
    p.write({1, 2, 3});
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).pendingCount == 3; }));
    lib().comClosePort(0);
    EXPECT_FALSE(lib().hasTable());
    ASSERT_EQ(lib().comOpenPort(1, 4800, 8, 0, 0), 0);
    const PortInfo info = lib().portInfo(0);
    EXPECT_EQ(info.notifyWindow, 0u);
    EXPECT_EQ(info.pendingCount, 0);
    EXPECT_EQ(info.notifyPending, 0);
    EXPECT_EQ(info.readChunk, 16);
    std::uint8_t b;
    EXPECT_EQ(lib().comRead(0, &b, 1), 0);  // the old bytes went with the old ring
}

// Close wakes the reader that waits for input: it leaves its loop through the
// wake-up, not by finding its run flag cleared at the end of a wait.
TEST_F(SerialPortTest, CloseWakesTheWaitingReader) {
    // ReaderExit::None while the port is open shows that no reader has exited yet; after close,
    // WokenByClose must be the recorded way out.
    pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 300, 8, 0, 0), 0);
    EXPECT_EQ(lib().lastReaderExit(0), ReaderExit::None);
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).pollCalls >= 1; }));
    std::this_thread::sleep_for(20ms);  // the reader is waiting in poll
    lib().comClosePort(0);
    EXPECT_EQ(lib().lastReaderExit(0), ReaderExit::WokenByClose);
}

// The library's destructor closes its port: a second library opens the same device at index 0
// right after.
TEST_F(SerialPortTest, DestroyingTheLibraryClosesItsPorts) {
    pty(1);
    {
        SerialOptions o;
        o.comDir = dir_.path();
        SerialLibrary first(o);
        ASSERT_EQ(first.comOpenPort(1, 9600, 8, 0, 0), 0);
    }
    EXPECT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
}

// ---------------------------------------------------------------- notification

TEST_F(SerialPortTest, SetNotify) {
    // comSetNotify returns 0 for indexes outside 0..255 and for records that are not open, and 1
    // on success. Turning it on sets readChunk to 1 and the timeouts shown. Passing -1 turns it
    // off: only the window is cleared, and readChunk and the timeouts keep their notify values.
    pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    EXPECT_EQ(lib().comSetNotify(-1, kWindow, 1), 0);
    EXPECT_EQ(lib().comSetNotify(256, kWindow, 1), 0);
    EXPECT_EQ(lib().comSetNotify(4, kWindow, 1), 0);  // not open
    ASSERT_EQ(lib().comSetNotify(0, kWindow, 1), 1);
    PortInfo info = lib().portInfo(0);
    EXPECT_EQ(info.notifyWindow, kWindow);
    EXPECT_EQ(info.readChunk, 1);
    EXPECT_EQ(info.timeouts.readInterval, 10u);
    EXPECT_EQ(info.timeouts.readTotalMultiplier, 1u);
    EXPECT_EQ(info.timeouts.readTotalConstant, 0u);
    EXPECT_EQ(info.timeouts.writeTotalMultiplier, 0u);
    EXPECT_EQ(info.timeouts.writeTotalConstant, 1000u);
    ASSERT_EQ(lib().comSetNotify(0, kWindow, -1), 1);  // off; nothing else changes
    info = lib().portInfo(0);
    EXPECT_EQ(info.notifyWindow, 0u);
    EXPECT_EQ(info.readChunk, 1);
    EXPECT_EQ(info.timeouts.readTotalMultiplier, 1u);
}

// COM 5 is index 4, which is sent in wParam. lParam's low 16 bits are 0 and its high bits hold the
// pending count when the post was made, 1 to 3, since the reader may deliver the three bytes in
// pieces.
TEST_F(SerialPortTest, NotificationForArrivingBytes) {
    Pty& p = pty(5);
    ASSERT_EQ(lib().comOpenPort(5, 9600, 8, 0, 0), 4);
    ASSERT_EQ(lib().comSetNotify(4, kWindow, 1), 1);
    p.write({0x10, 0x20, 0x30});
    ASSERT_TRUE(recorder_.waitFor(1));
    const Post first = recorder_.posts()[0];
    EXPECT_EQ(first.window, kWindow);
    EXPECT_EQ(first.message, kora::kMsgCommNotify);
    EXPECT_EQ(first.message, 68u);
    EXPECT_EQ(first.wParam, 4u);
    EXPECT_EQ(first.lParam & 0xFFFF, 0);
    const auto pendingAtPost = static_cast<std::int32_t>(first.lParam >> 16);
    EXPECT_GE(pendingAtPost, 1);
    EXPECT_LE(pendingAtPost, 3);
    EXPECT_EQ(readPort(4, 3), (std::vector<std::uint8_t>{0x10, 0x20, 0x30}));
}

// Bytes already pending when notification is turned on do not cause a post, and after it is turned
// off again new bytes post nothing.
TEST_F(SerialPortTest, NoNotificationWhileOff) {
    Pty& p = pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    p.write({1});
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).pendingCount == 1; }));
    ASSERT_EQ(lib().comSetNotify(0, kWindow, 1), 1);
    ASSERT_EQ(lib().comSetNotify(0, kWindow, -1), 1);
    p.write({2});
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).pendingCount == 2; }));
    EXPECT_EQ(recorder_.count(), 0u);
}

// Worked trace with the fake clock: bytes 1 and 2 post once at 5000. Byte 3 at 5050 does not post,
// since one post is outstanding and only 50 ms have passed. The read acknowledges it, so byte 4
// posts at 5050. Byte 5 at 5060 does not post, with 4 pending. Byte 6 at 5160 is 110 ms after the
// last post and posts a third time.
TEST_F(SerialPortTest, PacingWithTheRealReader) {
    useFakeClock(5000);
    Pty& p = pty(1);
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    ASSERT_EQ(lib().comSetNotify(0, kWindow, 1), 1);
    p.write({1, 2});
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).pendingCount == 2; }));
    now_ += 50;
    p.write({3});
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).pendingCount == 3; }));
    EXPECT_EQ(recorder_.count(), 1u);  // one outstanding
    std::uint8_t b;
    ASSERT_EQ(lib().comRead(0, &b, 1), 1);  // the owner reads: the next delivery posts
    p.write({4});
    ASSERT_TRUE(recorder_.waitFor(2));
    now_ += 10;
    p.write({5});
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).pendingCount == 4; }));
    EXPECT_EQ(recorder_.count(), 2u);
    now_ += 100;  // 110 ms since the last post
    p.write({6});
    ASSERT_TRUE(recorder_.waitFor(3));
    EXPECT_EQ(readPort(0, 5), (std::vector<std::uint8_t>{2, 3, 4, 5, 6}));
}

// Starts the fake clock at 100000 with COM 1 open at index 0 and notification on.
class NotifyRule : public SerialPortTest {
  protected:
    void SetUp() override {
        useFakeClock(100000);
        pty(1);
        ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
        ASSERT_EQ(lib().comSetNotify(0, kWindow, 1), 1);
    }
    // Calls comDeliver directly with n bytes of 0xA5, so each call is exactly one delivery at a
    // known tick, without passing through the pty.
    void deliver(std::size_t n) {
        const std::vector<std::uint8_t> bytes(n, 0xA5);
        lib().comDeliver(0, bytes.data(), static_cast<std::uint32_t>(n));
    }
};

// The second delivery is 50 ms after the first while that post is still outstanding, so nothing is
// posted; lastNotifyTick keeps the first post's tick.
TEST_F(NotifyRule, TwoDeliveries50msApartPostOnce) {
    deliver(1);
    now_ += 50;
    deliver(1);
    EXPECT_EQ(recorder_.count(), 1u);
    EXPECT_EQ(lib().portInfo(0).notifyPending, 1);
    EXPECT_EQ(lib().portInfo(0).lastNotifyTick, 100000u);
}

// A read clears notifyPending, so the next delivery posts at once even at the same tick.
TEST_F(NotifyRule, AReadBetweenMakesTheNextDeliveryPostAtOnce) {
    deliver(1);
    std::uint8_t b;
    lib().comRead(0, &b, 1);
    EXPECT_EQ(lib().portInfo(0).notifyPending, 0);
    deliver(1);
    EXPECT_EQ(recorder_.count(), 2u);
}

// Trace: the first read takes 1 byte and acknowledges, so the second delivery posts (2). That read
// takes 1, then a read returning 0 comes after it, and the third delivery still posts (3).
TEST_F(NotifyRule, AReadOfNothingAlsoAcknowledges) {
    deliver(1);
    std::uint8_t b[4];
    ASSERT_EQ(lib().comRead(0, b, 4), 1);
    deliver(1);
    ASSERT_EQ(recorder_.count(), 2u);
    ASSERT_EQ(lib().comRead(0, b, 4), 1);
    ASSERT_EQ(lib().comRead(0, b, 4), 0);
    deliver(1);
    EXPECT_EQ(recorder_.count(), 3u);
}

// 99 ms after a post nothing is sent; at exactly 100 ms the delivery posts and lastNotifyTick
// becomes 100100; 30 ms later the outstanding post holds it back again.
TEST_F(NotifyRule, RepeatedAfter100ms) {
    deliver(1);
    now_ += 99;
    deliver(1);
    EXPECT_EQ(recorder_.count(), 1u);
    now_ += 1;
    deliver(1);
    EXPECT_EQ(recorder_.count(), 2u);
    EXPECT_EQ(lib().portInfo(0).lastNotifyTick, 100100u);
    now_ += 30;
    deliver(1);
    EXPECT_EQ(recorder_.count(), 2u);
}

// More than 8192 pending makes every delivery post, outstanding or not. Trace: 8192 posts as the
// first; +0 stays at 8192, not above; 8193, 8194 and 8195 post (4). Reading 4000 leaves 4195 and
// acknowledges, so 4196 posts (5), and 4197 is below the threshold and held back.
TEST_F(NotifyRule, EveryDeliveryPostsAbove8192Pending) {
    deliver(8192);
    EXPECT_EQ(recorder_.count(), 1u);
    deliver(0);  // 8192 pending: not above
    EXPECT_EQ(recorder_.count(), 1u);
    deliver(1);
    EXPECT_EQ(recorder_.count(), 2u);
    deliver(1);
    deliver(1);
    EXPECT_EQ(recorder_.count(), 4u);
    std::vector<std::uint8_t> buf(4000);
    ASSERT_EQ(lib().comRead(0, buf.data(), 4000), 4000);
    deliver(1);  // acknowledged: posts
    deliver(1);  // 4197 pending, 0 ms later: one outstanding
    EXPECT_EQ(recorder_.count(), 5u);
}

// lParam is the pending count shifted left by 16: 3 gives 3 << 16. At 70000 pending the count is
// taken modulo 65536, 4464. The second post comes at 0 ms with one outstanding because 70000 is
// above 8192. wParam is port index 0.
TEST_F(NotifyRule, LParamCarriesThePendingCountModulo65536) {
    deliver(3);
    auto posts = recorder_.posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].lParam, static_cast<std::intptr_t>(3) << 16);
    deliver(70000 - 3);  // the ring keeps 16383 at most, the pending count goes on
    posts = recorder_.posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(lib().portInfo(0).pendingCount, 70000);
    EXPECT_EQ(posts[1].lParam, static_cast<std::intptr_t>(70000 % 65536) << 16);
    EXPECT_EQ(posts[1].wParam, 0u);
}

// The pending count falls by what a read takes: 10 - 4 = 6.
TEST_F(NotifyRule, PendingCountFollowsReads) {
    deliver(10);
    std::uint8_t b[4];
    ASSERT_EQ(lib().comRead(0, b, 4), 4);
    EXPECT_EQ(lib().portInfo(0).pendingCount, 6);
}

// 0xFFFFFFF0 + 50 wraps past zero, yet the gap counts as 50 ms, so nothing posts; 60 ms more makes
// 110 ms and posts.
TEST_F(NotifyRule, TickWrapDoesNotStopTheRepeat) {
    now_ = 0xFFFFFFF0u;
    deliver(1);
    now_ += 50;  // wrapped
    deliver(1);
    EXPECT_EQ(recorder_.count(), 1u);
    now_ += 60;
    deliver(1);
    EXPECT_EQ(recorder_.count(), 2u);
}

// The fixture's library holds COM 1, so it is destroyed to let a library on the default clock open
// index 0. That library is a local, destroyed before recorder_. 150 ms is past the 100 ms repeat,
// so each delivery posts.
TEST_F(NotifyRule, RealClockRepeatsAfter100ms) {
    // The default clock: deliveries 150 ms apart post twice.
    SerialOptions o;
    o.post = recorder_.fn();
    o.comDir = dir_.path();
    lib_.reset();
    SerialLibrary real(o);
    ASSERT_EQ(real.comOpenPort(1, 9600, 8, 0, 0), 0);
    ASSERT_EQ(real.comSetNotify(0, kWindow, 1), 1);
    const std::uint8_t b = 1;
    const std::size_t before = recorder_.count();
    real.comDeliver(0, &b, 1);
    std::this_thread::sleep_for(150ms);
    real.comDeliver(0, &b, 1);
    EXPECT_EQ(recorder_.count() - before, 2u);
}

}  // namespace
}  // namespace kora::serial::test::serial_port_test
