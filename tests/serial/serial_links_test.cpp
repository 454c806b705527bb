// Links that go away and come back, TCP endpoints and port names: a pty
// whose router end hangs up and is replaced, a TCP listener in the test that
// refuses, accepts and drops the library's connection, and the [Ports] names
// against what is opened or refused.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial/serial_port.h"
#include "serial/serial_port_p.h"
#include "tests/serial/pty_helpers.h"

using namespace kora::serial;
using kora::serial::test::allByteValues;
using kora::serial::test::ComDir;
using kora::serial::test::Pty;
using kora::serial::test::waitUntil;
using namespace std::chrono_literals;

namespace kora::serial::test::serial_links_test {
namespace {

std::size_t entriesIn(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

// A listening TCP socket of the test, on the loopback address of a family.
class Listener {
  public:
    explicit Listener(int family = AF_INET) : family_(family) { open(0); }
    ~Listener() {
        dropPeer();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }

    // Stops listening: connections to the port are refused.
    void stop() {
        ::close(fd_);
        fd_ = -1;
    }
    // Listens again on the same port.
    bool restart() { return open(port_); }

    // Waits for the library to connect.
    bool accept(std::chrono::milliseconds timeout = 5000ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
        dropPeer();
        peer_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return peer_ >= 0;
    }
    void dropPeer() {
        if (peer_ >= 0) ::close(peer_);
        peer_ = -1;
    }
    void send(const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    std::vector<std::uint8_t> receive(std::size_t n) {
        std::vector<std::uint8_t> out;
        std::uint8_t buf[512];
        pollfd p{peer_, POLLIN, 0};
        while (out.size() < n && ::poll(&p, 1, 5000) == 1) {
            const ssize_t got = ::recv(peer_, buf, sizeof buf, 0);
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

  private:
    bool open(std::uint16_t port) {
        fd_ = ::socket(family_, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family_ == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(port);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(port);
            length = sizeof *a;
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        port_ = ntohs(family_ == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        return true;
    }

    int family_;
    int fd_ = -1;
    int peer_ = -1;
    std::uint16_t port_ = 0;
};

class LinkTest : public ::testing::Test {
  protected:
    // A library whose COM names come from names_ (the [Ports] stand-in), or
    // from the test's COM directory when useComDir is set.
    SerialLibrary& lib(bool useComDir = false) {
        if (!lib_) {
            SerialOptions o;
            o.comDir = useComDir ? dir_.path() : std::string();
            o.portName = [this](int com) -> std::optional<std::string> {
                const auto it = names_.find(com);
                if (it == names_.end()) return std::nullopt;
                return it->second;
            };
            o.debug = [this](const std::string& line) {
                std::lock_guard<std::mutex> g(debugMutex_);
                debugLines_.push_back(line);
            };
            o.reopenDelayMin = delayMin_;
            o.reopenDelayMax = delayMax_;
            lib_ = std::make_unique<SerialLibrary>(std::move(o));
        }
        return *lib_;
    }
    std::vector<std::string> debugLines() {
        std::lock_guard<std::mutex> g(debugMutex_);
        return debugLines_;
    }
    std::vector<std::uint8_t> readPort(std::int32_t port, std::size_t n) {
        std::vector<std::uint8_t> out;
        std::uint8_t buf[512];
        waitUntil([&] {
            const std::int32_t got = lib_->comRead(port, buf, sizeof buf);
            if (got > 0) out.insert(out.end(), buf, buf + got);
            return out.size() >= n;
        });
        return out;
    }
    std::int32_t write(std::int32_t port, const std::vector<std::uint8_t>& bytes) {
        return lib_->comWrite(port, bytes.data(), static_cast<std::uint16_t>(bytes.size()));
    }
    std::string tcpName(std::uint16_t port, const std::string& host = "127.0.0.1") {
        return "tcp:" + host + ":" + std::to_string(port);
    }
    // Opens COM com on the port of a listener that has stopped: refused.
    void openRefused(Listener& stopped, int com) {
        stopped.stop();
        names_[com] = tcpName(stopped.port());
        ASSERT_EQ(lib().comOpenPort(com, 300, 8, 0, 0), com - 1);
    }

    ComDir dir_;
    std::map<int, std::string> names_;
    std::chrono::milliseconds delayMin_{5};
    std::chrono::milliseconds delayMax_{40};
    std::mutex debugMutex_;
    std::vector<std::string> debugLines_;
    std::vector<std::unique_ptr<Pty>> ptys_;  // outlive the library
    std::unique_ptr<SerialLibrary> lib_;
};

constexpr int kNoNamespace = 77;
constexpr const char* kTwoAddressName = "kora-two-addresses";

// In a private mount namespace, /etc/hosts gives kTwoAddressName the
// loopback addresses 127.0.0.1 and 127.0.0.2.
bool nameWithTwoAddresses() {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    char hosts[] = "/tmp/kora-hosts.XXXXXX";
    const int fd = ::mkstemp(hosts);
    if (fd < 0) return false;
    const std::string text =
        std::string("127.0.0.1 ") + kTwoAddressName + "\n127.0.0.2 " + kTwoAddressName + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    const bool mounted = written && ::mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    ::unlink(hosts);
    return mounted;
}

// The child's part: listens on the second address the name resolves to (the
// first one has nothing on that port and refuses), opens COM 1 on the name
// and expects the link up at the first attempt. The exit status names the
// step that failed; kNoNamespace when the name could not be made.
int connectThroughTwoAddresses() {
    if (!nameWithTwoAddresses()) return kNoNamespace;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(kTwoAddressName, "0", &hints, &found) != 0) return kNoNamespace;
    std::vector<sockaddr_in> order;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next)
        order.push_back(*reinterpret_cast<const sockaddr_in*>(a->ai_addr));
    ::freeaddrinfo(found);
    if (order.size() != 2) return kNoNamespace;
    sockaddr_in second = order[1];
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = sizeof second;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&second), sizeof second) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&second), &length) != 0)
        return 1;
    SerialOptions o;
    o.portName = [&second](int) -> std::optional<std::string> {
        return "tcp:" + std::string(kTwoAddressName) + ":" + std::to_string(ntohs(second.sin_port));
    };
    o.debug = [](const std::string&) {};
    o.reopenDelayMin = o.reopenDelayMax = std::chrono::milliseconds(60000);
    SerialLibrary lib(o);
    if (lib.comOpenPort(1, 9600, 8, 0, 0) != 0) return 2;
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return 3;
    if (!waitUntil([&] { return lib.portInfo(0).linkUp; })) return 4;
    if (lib.portInfo(0).reopenTries != 0 || lib.portInfo(0).linkUps != 1) return 5;
    return 0;
}

// ---------------------------------------------------------------- port names

TEST(PortName, ValuesAgainstWhatTheyName) {
    struct Case {
        const char* text;
        bool ok;
        const char* kind;
        const char* hostOrPath;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"/dev/ttyUSB0", true, "terminal", "/dev/ttyUSB0", 0},
        {"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", true, "terminal",
         "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", 0},
        {"tcp:10.1.2.3:4001", true, "tcp", "10.1.2.3", 4001},
        {"tcp:router-7.example.net:23", true, "tcp", "router-7.example.net", 23},
        {"tcp:[::1]:4001", true, "tcp", "::1", 4001},
        {"tcp:[fe80::1:2]:65535", true, "tcp", "fe80::1:2", 65535},
        {"tcp:host:1", true, "tcp", "host", 1},
        // Refused.
        {"", false, "", "", 0},
        {"ttyUSB0", false, "", "", 0},
        {"/dev/", false, "", "", 0},
        {"COM3", false, "", "", 0},
        {"tcp:", false, "", "", 0},
        {"tcp:host", false, "", "", 0},
        {"tcp:host:", false, "", "", 0},
        {"tcp::4001", false, "", "", 0},
        {"tcp:host:0", false, "", "", 0},
        {"tcp:host:65536", false, "", "", 0},
        {"tcp:host:40x1", false, "", "", 0},
        {"tcp:host:-1", false, "", "", 0},
        {"tcp:::1:4001", false, "", "", 0},
        {"tcp:[::1]4001", false, "", "", 0},
        {"tcp:[::1:4001", false, "", "", 0},
        {"tcp:[10.1.2.3]:4001", false, "", "", 0},
        {"tcp:ho st:4001", false, "", "", 0},
        {"tcp:host:4001\n", false, "", "", 0},
        {"/dev/tty\x07S0", false, "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        const std::optional<PortTarget> t = parsePortName(c.text, &why);
        ASSERT_EQ(t.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(t->kind(), c.kind);
        EXPECT_EQ(t->kind() == "tcp" ? t->host : t->path, c.hostOrPath);
        EXPECT_EQ(t->port, c.port);
        // Written again, the name is the one that was read.
        EXPECT_EQ(t->name(), c.text);
    }
}

// What comOpenPort does with each kind of name: a device path opens that
// device, a TCP name connects to that endpoint, a bad one is refused with a
// debug line that names the key, and no name means /dev/ttyS<n-1>.
TEST_F(LinkTest, NamesAgainstWhatIsOpenedOrRefused) {
    ptys_.push_back(std::make_unique<Pty>());
    Listener v4;
    ASSERT_TRUE(v4.ok());
    names_[1] = ptys_.back()->slaveName();
    names_[2] = tcpName(v4.port());
    names_[3] = tcpName(v4.port(), "localhost");
    names_[4] = "tcp:host:99999";
    names_[5] = "ttyUSB0";
    names_[6] = "/nonexistent/ttyUSB9";

    EXPECT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    EXPECT_EQ(lib().portInfo(0).devicePath, ptys_.back()->slaveName());
    EXPECT_TRUE(lib().portInfo(0).linkUp);

    ASSERT_EQ(lib().comOpenPort(2, 9600, 8, 0, 0), 1);
    EXPECT_TRUE(v4.accept());
    EXPECT_TRUE(waitUntil([&] { return lib().portInfo(1).linkUp; }));
    ASSERT_EQ(lib().comOpenPort(3, 9600, 8, 0, 0), 2);
    EXPECT_TRUE(v4.accept());
    EXPECT_TRUE(waitUntil([&] { return lib().portInfo(2).linkUp; }));

    EXPECT_EQ(lib().comOpenPort(4, 9600, 8, 0, 0), -1);
    EXPECT_EQ(lib().comOpenPort(5, 9600, 8, 0, 0), -1);
    EXPECT_EQ(lib().comOpenPort(6, 9600, 8, 0, 0), -1);  // a device that is not there
    const std::vector<std::string> lines = debugLines();
    auto mentions = [&](const std::string& part) {
        for (const std::string& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(mentions("[Ports] COM4=tcp:host:99999: the TCP port must be"));
    EXPECT_TRUE(mentions("[Ports] COM5=ttyUSB0: not a device path"));
    EXPECT_TRUE(mentions("COM2 is tcp:127.0.0.1:"));  // line settings ignored
    EXPECT_FALSE(mentions("COM1 is"));
}

TEST_F(LinkTest, Ipv6LiteralConnects) {
    Listener v6(AF_INET6);
    if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
    names_[1] = tcpName(v6.port(), "[::1]");
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    ASSERT_TRUE(v6.accept());
    v6.send({1, 2, 3});
    EXPECT_EQ(readPort(0, 3), (std::vector<std::uint8_t>{1, 2, 3}));
    // Reports name the endpoint as [Ports] writes it.
    EXPECT_EQ(lib().portInfo(0).devicePath, names_[1]);
    EXPECT_EQ(lib().portInfo(0).kind, "tcp");
}

// The test directory comes before the configured name.
TEST_F(LinkTest, ComDirComesFirst) {
    ptys_.push_back(std::make_unique<Pty>());
    dir_.link(1, ptys_.back()->slaveName());
    names_[1] = "tcp:127.0.0.1:9";
    ASSERT_EQ(lib(true).comOpenPort(1, 9600, 8, 0, 0), 0);
    EXPECT_EQ(lib().portInfo(0).devicePath, dir_.path() + "/com1");
    EXPECT_EQ(lib().portInfo(0).kind, "terminal");
}

// ---------------------------------------------------------------- TCP

TEST_F(LinkTest, TcpCarriesEveryByteBothWays) {
    Listener server;
    names_[1] = tcpName(server.port());
    ASSERT_EQ(lib().comOpenPort(1, 9600, 7, 2, 2), 0);  // line settings do not matter
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).linkUp; }));
    const std::vector<std::uint8_t> bytes = allByteValues();
    server.send(bytes);
    EXPECT_EQ(readPort(0, bytes.size()), bytes);
    EXPECT_EQ(write(0, bytes), 256);
    EXPECT_EQ(server.receive(bytes.size()), bytes);
    ComStat status;
    EXPECT_EQ(lib().comGetStatus(0, &status), 0);
}

// A stream over a connection while the owner takes input between its reads,
// as its timers do: the owner's recv() and the reader thread's take turns,
// and not one byte is lost or comes out of order.
TEST_F(LinkTest, TcpStreamTakenByBothThreadsKeepsItsOrder) {
    Listener server;
    names_[1] = tcpName(server.port());
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).linkUp; }));
    const std::vector<std::uint8_t> sent = countingStream();
    const std::vector<std::uint8_t> got = streamTakenByBothThreads(
        lib(), sent, [&](const std::vector<std::uint8_t>& piece) { server.send(piece); });
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_EQ(got, sent);
}

// Refused at first, then listening: the library connects by itself; writes
// fail meanwhile and the port index stays valid.
TEST_F(LinkTest, RefusedConnectionIsTriedAgain) {
    Listener server;
    openRefused(server, 1);
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).reopenTries >= 2; }));
    EXPECT_EQ(write(0, {1, 2}), -1);
    EXPECT_FALSE(lib().portInfo(0).linkUp);

    ASSERT_TRUE(server.restart());
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).linkUp; }));
    EXPECT_EQ(write(0, {7, 8}), 2);
    EXPECT_EQ(server.receive(2), (std::vector<std::uint8_t>{7, 8}));
}

// A dropped connection is made again; what the new peer sends arrives.
TEST_F(LinkTest, DroppedConnectionIsMadeAgain) {
    Listener server;
    names_[1] = tcpName(server.port());
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    ASSERT_TRUE(server.accept());
    server.send({1});
    ASSERT_EQ(readPort(0, 1), std::vector<std::uint8_t>{1});
    server.dropPeer();
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).linkUp; }));
    server.send({2, 3});
    EXPECT_EQ(readPort(0, 2), (std::vector<std::uint8_t>{2, 3}));
    EXPECT_EQ(lib().portInfo(0).linkDowns, 1u);
    EXPECT_EQ(lib().portInfo(0).linkUps, 2u);
}

// The delay between attempts grows and stops at its cap: with 5 ms doubling
// to 40 ms, the tries in the first second are far fewer than at a fixed 5 ms
// and far more than the capped delay could not allow.
TEST_F(LinkTest, DelayGrowsToItsCap) {
    Listener server;
    openRefused(server, 1);
    // 5 + 10 + 20 + 40 + 40 ...: the sixth try comes after about 155 ms.
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).reopenTries >= 6; }));
    const std::uint64_t before = lib().portInfo(0).reopenTries;
    std::this_thread::sleep_for(400ms);
    const std::uint64_t during = lib().portInfo(0).reopenTries - before;
    EXPECT_LE(during, 11u);  // a fixed 5 ms would give about 80
    EXPECT_GE(during, 4u);   // a delay that kept growing would give 2 or 3
}

// 50 connections dropped and made again leave no descriptor and no thread behind.
TEST_F(LinkTest, FiftyReconnectsLeakNothing) {
    Listener server;
    names_[1] = tcpName(server.port());
    ASSERT_EQ(lib().comOpenPort(1, 9600, 8, 0, 0), 0);
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).linkUp; }));
    const std::size_t fds = entriesIn("/proc/self/fd");
    const std::size_t threads = entriesIn("/proc/self/task");
    for (int i = 0; i < 50; ++i) {
        server.dropPeer();
        ASSERT_TRUE(server.accept());
        ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).linkUps == 2u + i; }));
    }
    server.send({9});
    EXPECT_EQ(readPort(0, 1), std::vector<std::uint8_t>{9});
    EXPECT_EQ(entriesIn("/proc/self/fd"), fds);
    EXPECT_EQ(entriesIn("/proc/self/task"), threads);
    lib().comClosePort(0);
    EXPECT_EQ(lib().lastReaderExit(0), ReaderExit::WokenByClose);
}

// A name whose first address refuses and whose second listens: the link is
// made to the second in the same attempt. The name is given two loopback
// addresses by a hosts file of a private mount namespace, in a child process
// (skipped where no mount namespace may be made).
TEST(TcpName, RefusingAddressThenListeningOneComesUpOnTheSecond) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(connectThroughTwoAddresses());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step " << WEXITSTATUS(status) << " failed";
}

// ---------------------------------------------------------------- pty hang-up

// The router end of the line hangs up and a new one appears under the same
// name (an adapter unplugged and plugged back): the port is opened again and
// carries bytes both ways; meanwhile writes fail.
TEST_F(LinkTest, HungUpPtyIsOpenedAgain) {
    ptys_.push_back(std::make_unique<Pty>());
    Pty& first = *ptys_.back();
    dir_.link(1, first.slaveName());
    ASSERT_EQ(lib(true).comOpenPort(1, 9600, 8, 0, 0), 0);
    first.write({1});
    ASSERT_EQ(readPort(0, 1), std::vector<std::uint8_t>{1});

    first.closeMaster();
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).linkDowns == 1u; }));
    EXPECT_EQ(write(0, {5}), -1);
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).reopenTries >= 1u; }));

    ptys_.push_back(std::make_unique<Pty>());
    Pty& second = *ptys_.back();
    dir_.link(1, second.slaveName());
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).linkUp; }));
    EXPECT_EQ(lib().portInfo(0).linkUps, 2u);
    second.write({2, 3});
    EXPECT_EQ(readPort(0, 2), (std::vector<std::uint8_t>{2, 3}));
    EXPECT_EQ(write(0, {4}), 1);
    EXPECT_EQ(second.read(1, 5000ms), std::vector<std::uint8_t>{4});
}

// Each outage is told once: the first failed reopen after a link that was up
// says "trying again" again, however many tries the outage before took.
TEST_F(LinkTest, EachOutageSaysTryingAgainOnce) {
    const auto tryingAgain = [this] {
        int n = 0;
        for (const std::string& line : debugLines())
            if (line.find("; trying again") != std::string::npos) ++n;
        return n;
    };
    for (int outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage));
        ptys_.push_back(std::make_unique<Pty>());
        Pty& router = *ptys_.back();
        dir_.link(1, router.slaveName());
        if (outage == 1) {
            ASSERT_EQ(lib(true).comOpenPort(1, 9600, 8, 0, 0), 0);
        }
        ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).linkUp; }));
        router.closeMaster();
        ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).reopenTries >= 3u; }));
        EXPECT_EQ(tryingAgain(), outage);
    }
}

// ---------------------------------------------------------------- devices that appear later

// A device that is not there at open (a USB adapter that enumerates late):
// the port index comes back with the link down, writes fail and the reason
// names the device; the attempts back off as after a hang-up, and the moment
// the device appears the port carries bytes both ways.
TEST_F(LinkTest, DeviceThatAppearsLaterIsOpened) {
    const std::string name = dir_.path() + "/com1";
    ASSERT_EQ(lib(true).comOpenPortOrWait(1, 9600, 8, 0, 0), 0);
    EXPECT_FALSE(lib().portInfo(0).linkUp);
    EXPECT_EQ(lib().portProblem(0), name + ": No such file or directory");
    EXPECT_EQ(write(0, {1}), -1);
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).reopenDelay == delayMax_; }));
    EXPECT_EQ(lib().portInfo(0).linkUps, 0u);

    ptys_.push_back(std::make_unique<Pty>());
    Pty& router = *ptys_.back();
    dir_.link(1, router.slaveName());
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).linkUp; }));
    EXPECT_EQ(lib().portInfo(0).linkUps, 1u);
    EXPECT_EQ(lib().portInfo(0).reopenDelay, delayMin_);
    EXPECT_EQ(lib().portProblem(0), "");
    router.write({2, 3});
    EXPECT_EQ(readPort(0, 2), (std::vector<std::uint8_t>{2, 3}));
    EXPECT_EQ(write(0, {4}), 1);
    EXPECT_EQ(router.read(1, 5000ms), std::vector<std::uint8_t>{4});
}

// A device that is there opens at once, as with comOpenPort; what waiting
// cannot mend is refused as comOpenPort refuses it, and the reason is kept.
TEST_F(LinkTest, WaitingOpenRefusesWhatWaitingCannotMend) {
    ptys_.push_back(std::make_unique<Pty>());
    dir_.link(1, ptys_.back()->slaveName());
    ASSERT_EQ(lib(true).comOpenPortOrWait(1, 9600, 8, 0, 0), 0);
    EXPECT_TRUE(lib().portInfo(0).linkUp);
    EXPECT_EQ(lib().portProblem(0), "");

    struct Case {
        const char* what;
        int com;
        std::uint32_t baud;
        int dataBits;
        std::int32_t result;
        const char* problem;
    };
    const Case cases[] = {
        {"open already here", 1, 9600, 8, -2, ""},
        {"no baud rate", 2, 0, 8, -1, "/com2: line settings refused"},
        {"nine data bits", 2, 9600, 9, -1, "/com2: line settings refused"},
        {"COM number 0", 0, 9600, 8, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lib().comOpenPortOrWait(c.com, c.baud, c.dataBits, 0, 0), c.result);
        if (c.com >= 1) {
            EXPECT_NE(lib().portProblem(c.com - 1).find(c.problem), std::string::npos);
        }
    }
    EXPECT_FALSE(lib().portInfo(1).open);

    // A bad [Ports] name cannot be mended by waiting either.
    SerialOptions o;
    o.comDir = std::string();
    o.portName = [](int) -> std::optional<std::string> { return std::string("ttyUSB0"); };
    o.debug = [](const std::string&) {};
    SerialLibrary named(o);
    EXPECT_EQ(named.comOpenPortOrWait(3, 9600, 8, 0, 0), -1);
    EXPECT_EQ(named.portProblem(2), "COM3: bad port name in [Ports]");
}

// The back-off of a refused connection starts again from the shortest delay
// once the connection is made, so a link that drops later is tried again at
// once rather than after the long wait reached before.
TEST_F(LinkTest, TcpLinkThatComesUpResetsItsBackOff) {
    Listener server;
    openRefused(server, 1);
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).reopenDelay == delayMax_; }));
    EXPECT_NE(lib().portProblem(0).find(tcpName(server.port()) + ": Connection refused"),
              std::string::npos);

    ASSERT_TRUE(server.restart());
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).linkUp; }));
    EXPECT_EQ(lib().portInfo(0).reopenDelay, delayMin_);
    EXPECT_EQ(lib().portProblem(0), "");

    server.dropPeer();
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(0).linkUps == 2u; }));
    EXPECT_EQ(lib().portInfo(0).reopenDelay, delayMin_);
}

// ---------------------------------------------------------------- close

// Close wakes a reader that waits in a receive on its connection, and one
// that waits to try again.
TEST_F(LinkTest, CloseWakesTheWaitingTcpReader) {
    Listener server;
    Listener refused;
    names_[2] = tcpName(server.port());
    delayMin_ = delayMax_ = 60000ms;  // a reader that waits to try again waits long
    ASSERT_EQ(lib().comOpenPort(2, 300, 8, 0, 0), 1);
    ASSERT_TRUE(server.accept());
    openRefused(refused, 3);
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(1).linkUp; }));
    ASSERT_TRUE(waitUntil([&] { return lib().portInfo(2).reopenTries == 1u; }));
    std::this_thread::sleep_for(20ms);  // each reader is waiting now
    lib().comClosePort(1);
    lib().comClosePort(2);
    EXPECT_EQ(lib().lastReaderExit(1), ReaderExit::WokenByClose);
    EXPECT_EQ(lib().lastReaderExit(2), ReaderExit::WokenByClose);
}

}  // namespace
}  // namespace kora::serial::test::serial_links_test
