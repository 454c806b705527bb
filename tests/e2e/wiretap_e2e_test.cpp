// kora-wiretap on real runs of the driver against the router simulator: the
// driver's own wire trace decodes, each message as the driver meant it; the
// taps (TCP, and a pseudo-terminal in front of a serial device) pass the
// route, the polls and the answers and print them; and every byte value
// crosses the TCP tap unchanged both ways.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "tests/e2e/driver_rig.h"

namespace e2e {
namespace {

// Words a decoded line carries when the two readings of a format disagree.
bool disagrees(const std::string& line) {
    for (const char* word : {"not a frame", "BAD", "unknown", "incomplete", "cut", "malformed"}) {
        if (line.find(word) != std::string::npos) return true;
    }
    return false;
}

std::size_t countMatching(const std::vector<std::string>& lines, const LineMatch& match) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), match));
}

class Wiretap : public DriverRig {
  protected:
    void TearDown() override {
        DriverRig::TearDown();
        if (HasFailure() && tap_) {
            for (const std::string& line : tap_->outputLines())
                std::fprintf(stderr, "tap: %s\n", line.c_str());
            for (const std::string& line : tap_->errorLines())
                std::fprintf(stderr, "tap! %s\n", line.c_str());
        }
    }

    // A driver profile of one slot on COM 1 that writes its wire trace.
    void writeTracingProfile(const std::string& word) {
        Profile profile = routerProfile({{1, word, 1, 16}});
        setKey(profile, "VXR", "DebugMode", "1");
        install_.writeProfile(kDevice, profile);
    }

    // Routes source 7 to destination 3 once the first poll pass is done.
    void routeSevenToThree() {
        ASSERT_TRUE(nexus_->waitForLine(revertiveFor(16))) << "no first poll pass";
        nexus_->writeLine("RC 5 7 3 ',---' 1");
        EXPECT_TRUE(router_->waitForLine(routerEvent("ROUTE", 3, 7)));
        EXPECT_TRUE(nexus_->waitForLine(revertiveOf(3, 7)));
    }

    // kora-wiretap decode over the lines, as a file; its output lines.
    std::vector<std::string> decode(const std::vector<std::string>& lines,
                                    const std::string& word) {
        const std::string path = install_.dir() + "/trace.txt";
        std::ofstream file(path);
        for (const std::string& line : lines) file << line << "\n";
        file.close();
        tap_ = std::make_unique<Process>(
            KORA_WIRETAP_PATH, std::vector<std::string>{"decode", "--protocol", word, path},
            install_.environment());
        EXPECT_EQ(tap_->waitExit(), 0);
        return tap_->outputLines();
    }

    // A tap; the line on standard error that says where it listens, or that
    // it is ready.
    std::string startTap(const std::vector<std::string>& args) {
        tap_ = std::make_unique<Process>(KORA_WIRETAP_PATH, args, install_.environment());
        EXPECT_TRUE(tap_->waitForErrorLine(contains("kora-wiretap: ")));
        for (const std::string& line : tap_->errorLines()) {
            if (line.find("listening on ") != std::string::npos) return line;
        }
        return tap_->errorLines().empty() ? std::string() : tap_->errorLines().front();
    }

    static std::uint16_t portAtEnd(const std::string& line) {
        const std::size_t colon = line.rfind(':');
        return colon == std::string::npos ? 0
                                          : static_cast<std::uint16_t>(std::stoi(line.substr(
                                                colon + 1, line.find(' ', colon) - colon - 1)));
    }

    std::unique_ptr<Process> tap_;
};

struct TraceCase {
    std::string word;  // the profile's
    std::string simulator;
    bool journal;                       // the driver's standard error as the journal's stream
    std::vector<std::string> expected;  // parts of decoded lines
};

class WiretapTrace : public Wiretap, public ::testing::WithParamInterface<TraceCase> {};

// The driver's trace of a real run, with the priority prefix under the
// journal or bare: every transmission decodes, the route among them, and
// none of it reads otherwise than the driver meant.
TEST_P(WiretapTrace, RunOfTheDriverDecodes) {
    const TraceCase& c = GetParam();
    writeTracingProfile(c.word);
    startRouter(c.simulator, {"--initial-source", "2"});
    startNexus();
    if (c.journal) {
        std::vector<std::string> env = install_.environment();
        env.push_back(kJournalOnStderr);
        driver_ = std::make_unique<Process>(KORA_VXR_PATH, std::vector<std::string>{"5"}, env);
        ASSERT_TRUE(nexus_->waitForLine(startsWith("REGISTERED device=5")));
    } else {
        startRegisteredDriver();
    }
    routeSevenToThree();
    stopDriver();

    const std::vector<std::string> trace = driver_->errorLines();
    EXPECT_EQ(countMatching(trace, startsWith("<7><VX>-[Port 1 - ")) > 0, c.journal);
    const std::vector<std::string> decoded = decode(trace, c.word);
    for (const std::string& part : c.expected) {
        EXPECT_GE(countMatching(decoded, contains(part)), 1u) << part;
    }
    EXPECT_GE(countMatching(decoded, contains(" poll ")), 16u) << "the first poll pass";
    for (const std::string& line : decoded) EXPECT_FALSE(disagrees(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, WiretapTrace,
    ::testing::Values(
        TraceCase{"TVHRCP",
                  "tvhrcp",
                  true,
                  {"port 1 to router   TVHRCP      route level A dest 3 source 7 | "
                   "2e 53 41 33 2c 37 0d"}},
        TraceCase{"PROBEL",
                  "probel",
                  false,
                  {"port 1 to router   PROBEL      route dest 3 source 7 checksum ok | "
                   "ff 02 00 02 06 76"}},
        // Received bytes are logged one a line: the router's answer is read too.
        TraceCase{"SONY",
                  "sony",
                  false,
                  {"to router   SONY        route dest 3 source 7 address 1 checksum ok",
                   "from router SONY        tally dest 3 source 7 address 1 checksum ok"}}),
    [](const auto& caseInfo) { return caseInfo.param.word; });

// Where the tap sits: on the driver's TCP port slot, or on the pseudo-terminal
// the driver opens in front of the router's serial device.
class WiretapTap : public Wiretap, public ::testing::WithParamInterface<bool> {
  protected:
    bool overTcp() const { return GetParam(); }

    void startTappedRouterAndDriver() {
        if (overTcp()) {
            router_ = std::make_unique<Process>(
                KORA_ROUTERSIM_PATH,
                std::vector<std::string>{"--protocol", "tvhrcp", "--listen", "127.0.0.1:0",
                                         "--initial-source", "2"},
                install_.environment());
            const auto ready = router_->waitForLine(startsWith("READY tcp:"));
            ASSERT_TRUE(ready);
            const std::string listening = startTap(
                {"tcp", "--listen", "127.0.0.1:0", "--router",
                 "127.0.0.1:" + std::to_string(portAtEnd(*ready)), "--protocol", "TVHRCP"});
            ASSERT_NE(portAtEnd(listening), 0) << listening;
            startNexus();
            startDriverWithPort1("tcp:127.0.0.1:" + std::to_string(portAtEnd(listening)));
        } else {
            const std::string device = install_.dir() + "/router-device";
            router_ =
                std::make_unique<Process>(KORA_ROUTERSIM_PATH,
                                          std::vector<std::string>{"--protocol", "tvhrcp", "--link",
                                                                   device, "--initial-source", "2"},
                                          install_.environment());
            ASSERT_TRUE(router_->waitForLine(startsWith("READY ")));
            startTap({"pty", "--link", install_.comPort(1), "--device", device, "--protocol",
                      "TVHRCP", "--speed", "38400"});
            startNexus();
            startRegisteredDriver();
        }
    }
};

// The route, the polls, the answers and the router's own change reach each
// side and are printed as they pass.
TEST_P(WiretapTap, PassesAndPrintsRouteAndAnswers) {
    install_.writeProfile(kDevice, routerProfile({{1, "TVHRCP", 1, 16}}));
    startTappedRouterAndDriver();
    routeSevenToThree();
    router_->writeLine("set 5 9");
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(5, 9)));
    EXPECT_TRUE(
        tap_->waitForLine(contains("from router TVHRCP      tally level A dest 16 source 2 |")));
    EXPECT_TRUE(
        tap_->waitForLine(contains("to router   TVHRCP      route level A dest 3 source 7 |")));
    EXPECT_TRUE(
        tap_->waitForLine(contains("from router TVHRCP      tally level A dest 3 source 7 |")));
    EXPECT_TRUE(tap_->waitForLine(contains("level A dest 5 source 9 |")));
    EXPECT_EQ(countMatching(router_->outputLines(), startsWith("BAD ")), 0u);
    stopDriver();
    tap_->signal(SIGTERM);
    EXPECT_EQ(tap_->waitExit(), 0);
    for (const std::string& line : tap_->outputLines()) EXPECT_FALSE(disagrees(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(Lines, WiretapTap, ::testing::Values(true, false),
                         [](const auto& caseInfo) { return caseInfo.param ? "Tcp" : "Pty"; });

// A TCP connection of the test's own.
int connectLocal(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until `count` bytes came, the peer closed or 5 s passed.
std::vector<std::uint8_t> readBytes(int fd, std::size_t count) {
    std::vector<std::uint8_t> bytes;
    while (bytes.size() < count) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 5000) <= 0) break;
        std::uint8_t chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

// The test is the router: every byte value, in both directions, arrives as
// sent; a driver that closes is followed by the next one; a router that
// closes closes the driver's connection.
TEST_F(Wiretap, TcpTapPassesEveryByteUnchanged) {
    const int router = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(router, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(router, 2), 0);
    socklen_t length = sizeof address;
    ::getsockname(router, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string listening =
        startTap({"tcp", "--listen", "127.0.0.1:0", "--router",
                  "127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "--protocol", "PROBEL"});
    const std::uint16_t tapPort = portAtEnd(listening);
    ASSERT_NE(tapPort, 0) << listening;

    // A tally first, then every byte value in eight orders.
    std::vector<std::uint8_t> everyByte{0xff, 0x03, 0x00, 0x02, 0x0b, 0x70};
    for (int round = 0; round < 8; ++round)
        for (int b = 0; b < 256; ++b) everyByte.push_back(static_cast<std::uint8_t>(b ^ round));
    for (int connection = 0; connection < 2; ++connection) {
        const int driver = connectLocal(tapPort);
        ASSERT_GE(driver, 0);
        const int routerSide = ::accept4(router, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(routerSide, 0);
        ASSERT_EQ(::write(driver, everyByte.data(), everyByte.size()),
                  static_cast<ssize_t>(everyByte.size()));
        EXPECT_EQ(readBytes(routerSide, everyByte.size()), everyByte);
        ASSERT_EQ(::write(routerSide, everyByte.data(), everyByte.size()),
                  static_cast<ssize_t>(everyByte.size()));
        EXPECT_EQ(readBytes(driver, everyByte.size()), everyByte);
        if (connection == 0) {
            ::close(driver);  // the driver goes; the router's connection goes with it
            EXPECT_TRUE(readBytes(routerSide, 1).empty());
            ::close(routerSide);
        } else {
            ::close(routerSide);  // the router goes; the driver's connection goes with it
            EXPECT_TRUE(readBytes(driver, 1).empty());
            ::close(driver);
        }
    }
    ::close(router);
    tap_->signal(SIGTERM);
    EXPECT_EQ(tap_->waitExit(), 0);
    EXPECT_EQ(countMatching(tap_->outputLines(),
                            contains("from router PROBEL      tally dest 3 source 12 checksum ok")),
              2u);
}

}  // namespace
}  // namespace e2e
