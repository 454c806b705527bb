// What both protocols share: silence, noise both ways, the flood, and the
// control plumbing (stdin, FIFO, socket, link, signals, line hang-up).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/routersim_harness.h"

namespace routersim_test::control_test {
namespace {

namespace fs = std::filesystem;

// A message as the driver would decode it from a 16 x 16 router whose
// first destination is 1.
struct Decoded {
    // Stays false unless the whole frame or message parsed and every number fell inside the table;
    // dest and source may still be set when it is false.
    bool valid = false;
    int dest = 0;
    int source = 0;
};

// Both the destination and source count passed in argsFor, and the upper bound inTable checks.
constexpr int kTableSize = 16;

bool inTable(long number) {
    return number >= 1 && number <= kTableSize;
}

// ".A<letter><dest>,<source>" entries separated by spaces; the first entry
// gives dest and source.
Decoded decodeTvhrcpFrame(const std::string& frame) {
    // Each entry is a capital letter, a decimal destination, a comma and a decimal source; entries
    // after the first are checked but not kept. For ".AA3,1": the letter is 'A', strtol reads 3
    // and stops at the comma, source 1 ends the frame, so valid is set with 3 and 1.
    Decoded decoded;
    if (frame.size() < 3 || frame.compare(0, 2, ".A") != 0) return decoded;
    std::size_t pos = 2;
    bool first = true;
    while (pos < frame.size()) {
        if (frame[pos] < 'A' || frame[pos] > 'Z') return decoded;
        char* end = nullptr;
        const long dest = std::strtol(frame.c_str() + pos + 1, &end, 10);
        // Rejects an empty destination, a missing comma, or a source not starting with a digit,
        // which also keeps strtol from taking a sign or spaces in the source.
        if (end == frame.c_str() + pos + 1 || *end != ',' || !std::isdigit(end[1])) return decoded;
        const long source = std::strtol(end + 1, &end, 10);
        if (!inTable(dest) || !inTable(source)) return decoded;
        // valid stays false here and is set only after the loop, so a frame whose later entry is
        // bad returns the first entry's numbers, marked invalid.
        if (first) decoded = {false, static_cast<int>(dest), static_cast<int>(source)};
        first = false;
        pos = static_cast<std::size_t>(end - frame.c_str());
        // Entries are split by one space; it is consumed so pos points at the next letter.
        if (pos < frame.size() && frame[pos++] != ' ') return decoded;
    }
    decoded.valid = !first;
    return decoded;
}

// Splits the stream at each carriage return and decodes what came before it, without the CR; bytes
// after the last CR are dropped, so an unterminated frame yields no entry.
std::vector<Decoded> decodeTvhrcp(const Bytes& stream) {
    std::vector<Decoded> messages;
    std::string frame;
    for (std::uint8_t byte : stream) {
        if (byte == '\r') {
            messages.push_back(decodeTvhrcpFrame(frame));
            frame.clear();
        } else {
            frame += static_cast<char>(byte);
        }
    }
    return messages;
}

// Tally or connected: FF, command, M, D, S, checksum.
Decoded decodeProbelMessage(const Bytes& message) {
    // Byte 2 carries the upper bits, bits 4 to 6 for the destination and 0 to 2 for the source;
    // bytes 3 and 4 the low seven bits, all counted from 0. The tally {FF 03 00 02 00 7B} sums to
    // 3 + 0 + 2 + 0 = 5, (256 - 5) % 128 = 0x7B, and decodes to destination 3, source 1.
    Decoded decoded;
    if (message.size() != 6 || (message[1] != 0x03 && message[1] != 0x04)) return decoded;
    unsigned sum = 0;
    for (std::size_t i = 1; i < 5; ++i) {
        // Data bytes are seven-bit, which keeps 0xFF only at the start of a message.
        if (message[i] > 0x7F) return decoded;
        sum += message[i];
    }
    if (message[5] != (256 - sum % 256) % 128) return decoded;
    const int dest = ((message[2] >> 4) & 7) * 128 + message[3] + 1;
    const int source = (message[2] & 7) * 128 + message[4] + 1;
    if (!inTable(dest) || !inTable(source)) return decoded;
    return {true, dest, source};
}

// Each 0xFF after gathered bytes closes the message before it and starts the next; the remainder
// at the end is decoded too, so a frame cut short still counts, as invalid.
std::vector<Decoded> decodeProbel(const Bytes& stream) {
    std::vector<Decoded> messages;
    Bytes message;
    for (std::uint8_t byte : stream) {
        if (byte == 0xFF && !message.empty()) {
            messages.push_back(decodeProbelMessage(message));
            message.clear();
        }
        message.push_back(byte);
    }
    if (!message.empty()) messages.push_back(decodeProbelMessage(message));
    return messages;
}

// Reads count frames up to each carriage return into one stream for decodeTvhrcp, stopping early
// if a read comes back empty.
Bytes readTvhrcpMessages(DriverEnd& driver, long count) {
    Bytes stream;
    for (long i = 0; i < count; ++i) {
        const Bytes frame = driver.readUntil(Bytes{'\r'});
        if (frame.empty()) break;
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

// Each Probel tally is six bytes long.
Bytes readProbelMessages(DriverEnd& driver, long count) {
    return driver.read(static_cast<std::size_t>(count) * 6);
}

// Everything a parameterised test needs to drive one protocol the same way: polls and answers for
// destinations 3 and 4, a route, the event lines they raise, and how to read and decode a run of
// tallies.
struct Wire {
    const char* name;
    std::string protocol;
    Bytes poll3;
    Bytes answer3;  // destination 3 on source 1
    std::string pollEvent3;
    Bytes route5to2;
    std::string routeEvent5to2;
    Bytes poll4;
    Bytes answer4to6;  // destination 4 on source 6
    std::vector<Decoded> (*decode)(const Bytes& stream);
    Bytes (*readMessages)(DriverEnd& driver, long count);
};

void PrintTo(const Wire& param, std::ostream* out) {
    *out << param.name;
}

// A 16 x 16 table with a fixed seed.
std::vector<std::string> argsFor(const Wire& wire) {
    return {"--protocol", wire.protocol,
            "--dests",    std::to_string(kTableSize),
            "--sources",  std::to_string(kTableSize),
            "--seed",     "11"};
}

class BothProtocols : public ::testing::TestWithParam<Wire> {};

// Silent: the router still reads and acts, but sends nothing; once it speaks
// again, the first bytes on the line answer the first poll after that.
TEST_P(BothProtocols, SilentRouterReadsButNeverAnswers) {
    const Wire& w = GetParam();
    SimProcess sim(argsFor(w));
    DriverEnd driver(sim.ptyPath());
    sim.command("silent on");
    EXPECT_EQ(sim.nextLine(), "SILENT on");
    // Neither the poll nor the route gets an answer, yet both raise their events.
    driver.send(w.poll3);
    EXPECT_EQ(sim.nextLine(), w.pollEvent3);
    driver.send(w.route5to2);
    EXPECT_EQ(sim.nextLine(), w.routeEvent5to2);
    sim.command("set 4 6");
    EXPECT_EQ(sim.nextLine(), "SET 4 6");
    sim.command("silent off");
    EXPECT_EQ(sim.nextLine(), "SILENT off");

    // The answer for destination 4 must be the first bytes read: any reply held back from the
    // silent spell would sit in front of it and fail the match.
    driver.send(w.poll4);
    EXPECT_EQ(hexOf(driver.read(w.answer4to6.size())), hexOf(w.answer4to6));
    const std::vector<std::string> dumped = sim.dump("5");
    ASSERT_FALSE(dumped.empty());
    // Only the first eight characters are compared, enough to show destination 5 took source 2
    // from the route made while silent.
    EXPECT_EQ(dumped[0].substr(0, 8), "DUMP 5 2");
}

// Random bytes on the line do not upset the router: the next poll is answered.
TEST_P(BothProtocols, RandomBytesFromDriverSideDoNotKillIt) {
    const Wire& w = GetParam();
    SimProcess sim(argsFor(w));
    DriverEnd driver(sim.ptyPath());
    // A fixed seed gives the same 5000 bytes each run.
    std::mt19937 random(42);
    Bytes noise(5000);
    for (std::uint8_t& byte : noise) byte = static_cast<std::uint8_t>(random());
    driver.send(noise);
    driver.send(w.poll3);
    EXPECT_EQ(hexOf(driver.read(w.answer3.size())), hexOf(w.answer3));
    // waitFor rather than nextLine, since the noise may raise other event lines before the poll's.
    EXPECT_EQ(sim.waitFor("POLL"), w.pollEvent3);
}

// "noise N" puts exactly N bytes on the line; the router answers afterwards.
TEST_P(BothProtocols, NoiseBytesGoOutAndRouterGoesOn) {
    const Wire& w = GetParam();
    SimProcess sim(argsFor(w));
    DriverEnd driver(sim.ptyPath());
    sim.command("noise 50");
    EXPECT_EQ(sim.nextLine(), "NOISE 50 bytes");
    // Exactly 50: the poll answer read next must begin right after them.
    EXPECT_EQ(driver.read(50).size(), 50u);
    driver.send(w.poll3);
    EXPECT_EQ(hexOf(driver.read(w.answer3.size())), hexOf(w.answer3));
}

// "noise N frames" sends N frames that a driver must reject, none valid.
TEST_P(BothProtocols, MalformedFramesAreAllInvalid) {
    const Wire& w = GetParam();
    SimProcess sim(argsFor(w));
    DriverEnd driver(sim.ptyPath());
    sim.command("noise 30 frames");
    EXPECT_EQ(sim.nextLine(), "NOISE 30 frames");
    driver.send(w.poll3);
    // The bytes up to and including the poll answer; cutting the answer off leaves only the thirty
    // malformed frames.
    Bytes stream = driver.readUntil(w.answer3);
    ASSERT_GE(stream.size(), w.answer3.size());
    stream.resize(stream.size() - w.answer3.size());
    const std::vector<Decoded> frames = w.decode(stream);
    EXPECT_EQ(frames.size(), 30u);
    for (const Decoded& frame : frames) EXPECT_FALSE(frame.valid) << frame.dest;
}

// The flood: valid tally messages, destinations in turn, each one a change,
// and the table left as the last messages said.
TEST_P(BothProtocols, FloodSendsValidChangingTallies) {
    const Wire& w = GetParam();
    SimProcess sim(argsFor(w));
    DriverEnd driver(sim.ptyPath());
    // Forty messages cycle the 16 destinations two and a half times.
    constexpr long kCount = 40;
    sim.command("flood " + std::to_string(kCount));
    EXPECT_EQ(sim.nextLine(), "FLOOD start 40");
    const std::vector<Decoded> messages = w.decode(w.readMessages(driver, kCount));
    EXPECT_EQ(sim.nextLine(), "FLOOD done 40");
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(kCount));

    // Index 0 is unused; every destination starts on source 1, so the first tally for each must
    // name another source. For i = 17 the destination is 1 + 17 % 16 = 2, on its second pass.
    std::vector<int> state(kTableSize + 1, 1);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        ASSERT_TRUE(messages[i].valid) << i;
        EXPECT_EQ(messages[i].dest, 1 + static_cast<int>(i % kTableSize));
        EXPECT_NE(messages[i].source, state[messages[i].dest]) << i;
        state[messages[i].dest] = messages[i].source;
    }
    // With no argument dump lists all 16 destinations, each of which must match the last source
    // its tallies gave.
    const std::vector<std::string> dump = sim.dump();
    ASSERT_EQ(dump.size(), static_cast<std::size_t>(kTableSize));
    for (int d = 1; d <= kTableSize; ++d) {
        EXPECT_EQ(dump[d - 1], "DUMP " + std::to_string(d) + " " + std::to_string(state[d]));
    }
}

// "cut D N" sends the first N bytes of a tally message of D and no more:
// the next answer follows right after them.
TEST_P(BothProtocols, CutSendsTheStartOfATallyMessageOnly) {
    const Wire& w = GetParam();
    SimProcess sim(argsFor(w));
    DriverEnd driver(sim.ptyPath());
    sim.command("cut 3 4");
    EXPECT_EQ(sim.nextLine(), "CUT 3 4");
    // answer3 is both the poll answer and the tally for destination 3 on source 1, so the cut part
    // is its first four bytes; both wires' answers are longer than four.
    driver.send(w.poll3);
    // The first four bytes, then the whole answer (filled in place: GCC 12
    // takes a vector insert of a range here for an overflow).
    Bytes expected(4 + w.answer3.size());
    std::copy_n(w.answer3.begin(), 4, expected.begin());
    std::copy(w.answer3.begin(), w.answer3.end(), expected.begin() + 4);
    EXPECT_EQ(hexOf(driver.read(expected.size())), hexOf(expected));
}

// Probel poll {FF 01 00 02 7D} asks for destination 3 (0x02 + 1), checksum (256 - 3) % 128 = 0x7D;
// the route {FF 02 00 04 01 79} sets destination 5 (0x04 + 1) to source 2 (0x01 + 1).
INSTANTIATE_TEST_SUITE_P(
    Protocols, BothProtocols,
    ::testing::Values(Wire{"Tvhrcp", "tvhrcp", bytesOf(".IA3,-\r"), bytesOf(".AA3,1\r"), "POLL 3 A",
                           bytesOf(".SA5,2\r"), "ROUTE 5 2 A", bytesOf(".IA4,-\r"),
                           bytesOf(".AA4,6\r"), &decodeTvhrcp, &readTvhrcpMessages},
                      Wire{"Probel", "probel", Bytes{0xFF, 0x01, 0x00, 0x02, 0x7D},
                           Bytes{0xFF, 0x03, 0x00, 0x02, 0x00, 0x7B}, "POLL 3",
                           Bytes{0xFF, 0x02, 0x00, 0x04, 0x01, 0x79}, "ROUTE 5 2",
                           Bytes{0xFF, 0x01, 0x00, 0x03, 0x7C},
                           Bytes{0xFF, 0x03, 0x00, 0x03, 0x05, 0x75}, &decodeProbel,
                           &readProbelMessages}),
    CaseName());

std::vector<std::string> tvhrcpArgs() {
    return {"--protocol", "tvhrcp", "--dests", "16", "--sources", "16"};
}

// A flood far bigger than the pty holds arrives whole, in order.
TEST(Flood, LargerThanTheLineBufferArrivesWhole) {
    // 20000 tallies of six bytes, 120000 bytes in all.
    SimProcess sim({"--protocol", "probel", "--dests", "16", "--sources", "16"});
    DriverEnd driver(sim.ptyPath());
    constexpr long kCount = 20000;
    sim.command("flood 20000");
    const std::vector<Decoded> messages = decodeProbel(readProbelMessages(driver, kCount));
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(kCount));
    for (std::size_t i = 0; i < messages.size(); ++i) {
        ASSERT_TRUE(messages[i].valid) << i;
        // ASSERT stops at the first bad message instead of reporting thousands.
        ASSERT_EQ(messages[i].dest, 1 + static_cast<int>(i % kTableSize)) << i;
    }
    // waitFor skips the FLOOD start line that comes before.
    EXPECT_EQ(sim.waitFor("FLOOD done"), "FLOOD done 20000");
}

// While the line is full and no one reads, control lines still run.
TEST(Flood, QuitWorksInTheMiddleOfAFlood) {
    // --flood starts the flood at launch; the driver end is opened but never read, so a billion
    // tallies fill the line and cannot finish.
    SimProcess sim({"--protocol", "probel", "--flood", "1000000000"});
    DriverEnd driver(sim.ptyPath());
    EXPECT_EQ(sim.nextLine(), "FLOOD start 1000000000");
    sim.command("quit");
    EXPECT_EQ(sim.nextLine(), "BYE");
    // Exit status 0 shows quit ended the router while the flood was still blocked.
    EXPECT_EQ(sim.waitExit(), 0);
}

// Only the start of the ERROR line is matched, so the message may go on with details.
struct BadLine {
    const char* name;
    std::string line;
    std::string error;  // the start of the ERROR line
};

void PrintTo(const BadLine& param, std::ostream* out) {
    *out << param.name;
}

class BadControlLine : public ::testing::TestWithParam<BadLine> {};

TEST_P(BadControlLine, IsAnsweredWithErrorAndChangesNothing) {
    // Two levels, so each dump line holds two sources, A then B.
    SimProcess sim({"--protocol", "tvhrcp", "--dests", "16", "--sources", "16", "--levels", "2"});
    DriverEnd driver(sim.ptyPath());
    sim.command(GetParam().line);
    const std::string line = sim.nextLine();
    EXPECT_EQ(line.substr(0, GetParam().error.size()), GetParam().error) << line;
    // Every crosspoint still on source 1 shows the bad line set nothing.
    EXPECT_EQ(sim.dump(), std::vector<std::string>(
                              {"DUMP 1 1 1", "DUMP 2 1 1", "DUMP 3 1 1", "DUMP 4 1 1", "DUMP 5 1 1",
                               "DUMP 6 1 1", "DUMP 7 1 1", "DUMP 8 1 1", "DUMP 9 1 1",
                               "DUMP 10 1 1", "DUMP 11 1 1", "DUMP 12 1 1", "DUMP 13 1 1",
                               "DUMP 14 1 1", "DUMP 15 1 1", "DUMP 16 1 1"}));
    // Nothing went out on the line: the first bytes answer this poll.
    driver.send(".IA2,-\r");
    EXPECT_EQ(driver.read(7), bytesOf(".AA2,1\r"));
}

// With two levels only A and B exist and the letter must be upper case; the tally for destination
// 3 here is seven bytes, so a cut must be shorter; a line of raw bytes is still named an unknown
// command.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadControlLine,
    ::testing::Values(
        BadLine{"SetWithoutArguments", "set", "ERROR usage: set"},
        BadLine{"SetOneArgument", "set 1", "ERROR usage: set"},
        BadLine{"SetWords", "set x y", "ERROR usage: set"},
        BadLine{"SetNegative", "set -1 2", "ERROR usage: set"},
        BadLine{"SetHugeNumber", "set 99999999999999999999 2", "ERROR usage: set"},
        BadLine{"SetDestAboveTable", "set 17 2", "ERROR destination out of range: 17"},
        BadLine{"SetDestZero", "set 0 2", "ERROR destination out of range: 0"},
        BadLine{"SetSourceAboveTable", "set 2 17", "ERROR source out of range: 17"},
        BadLine{"SetLevelNotConfigured", "set 2 3 C", "ERROR no level C"},
        BadLine{"SetLevelNotALetter", "set 2 3 b", "ERROR level is a letter"},
        BadLine{"SilentMaybe", "silent maybe", "ERROR usage: silent"},
        BadLine{"NoiseZero", "noise 0", "ERROR usage: noise"},
        BadLine{"NoiseTooMany", "noise 2000000", "ERROR usage: noise"},
        BadLine{"NoiseKind", "noise 5 things", "ERROR usage: noise"},
        BadLine{"FloodNegative", "flood -5", "ERROR usage: flood"},
        BadLine{"DumpBeyondTable", "dump 17", "ERROR destination out of range: 17"},
        BadLine{"CutWithoutCount", "cut 3", "ERROR usage: cut"},
        BadLine{"CutNothing", "cut 3 0", "ERROR usage: cut"},
        BadLine{"CutDestAboveTable", "cut 17 2", "ERROR destination out of range: 17"},
        BadLine{"CutTheWholeMessage", "cut 3 7",
                "ERROR cut 7 is not shorter than the message (7 bytes)"},
        BadLine{"QuitWithArgument", "quit now", "ERROR usage: quit"},
        BadLine{"Unknown", "frobnicate 1 2", "ERROR unknown command 'frobnicate'"},
        BadLine{"Binary", std::string("\x01\xff\x7f", 3), "ERROR unknown command"},
        BadLine{"TooLong", std::string(5000, 'x'), "ERROR line too long"}),
    CaseName());

class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in this array in place, so dir_ takes the created name; ASSERT
        // in SetUp ends the test before its body runs.
        char pattern[] = "/tmp/routersim-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // Removes the directory and whatever the router left in it.
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

using Link = TempDir;

// The driver finds the router where it looks for COM 1; the link goes away
// with the router.
TEST_F(Link, PointsAtThePtyAndIsRemovedOnQuit) {
    const std::string link = path("com1");
    SimProcess sim({"--protocol", "tvhrcp", "--link", link});
    // The link names the pty path itself.
    EXPECT_EQ(fs::read_symlink(link).string(), sim.ptyPath());
    {
        DriverEnd driver(link);
        driver.send(".IA3,-\r");
        EXPECT_EQ(driver.read(7), bytesOf(".AA3,1\r"));
    }
    sim.command("quit");
    EXPECT_EQ(sim.waitFor("BYE"), "BYE");
    EXPECT_EQ(sim.waitExit(), 0);
    // symlink_status does not follow the link, so a link left dangling still counts as existing
    // and fails this.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(Link, ReplacesAStaleLinkButNotAFile) {
    const std::string stale = path("com1");
    // A dangling link is replaced; sim leaves scope at the closing brace, ending that router.
    fs::create_symlink("/dev/pts/nowhere", stale);
    {
        SimProcess sim({"--protocol", "tvhrcp", "--link", stale});
        EXPECT_EQ(fs::read_symlink(stale).string(), sim.ptyPath());
    }
    const std::string file = path("com2");
    std::ofstream(file) << "keep me";
    // A regular file in the link's place makes the router exit 2 and leaves the file's text as it
    // was.
    EXPECT_EQ(runToExit({"--protocol", "tvhrcp", "--link", file}), 2);
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
}

using ControlChannel = TempDir;

TEST_F(ControlChannel, FifoTakesControlLinesAndOutlivesStdin) {
    const std::string fifo = path("control");
    SimProcess sim({"--protocol", "tvhrcp", "--fifo", fifo});
    DriverEnd driver(sim.ptyPath());
    sim.closeInput();  // with a FIFO, EOF on stdin does not end the router
    {
        std::ofstream writer(fifo);
        // The writer closes at the brace; the router must go on reading the FIFO after that end of
        // file.
        writer << "set 2 3\n" << std::flush;
    }
    EXPECT_EQ(sim.nextLine(), "SET 2 3");
    // The set also pushes an update for destination 2 to the driver.
    EXPECT_EQ(driver.read(7), bytesOf(".UA2,3\r"));
    {
        std::ofstream writer(fifo);  // a second writer after the first closed
        writer << "dump 2\nquit\n" << std::flush;
    }
    EXPECT_EQ(sim.nextLine(), "DUMP 2 3");
    EXPECT_EQ(sim.nextLine(), "DUMP end");
    EXPECT_EQ(sim.nextLine(), "BYE");
    EXPECT_EQ(sim.waitExit(), 0);
    // quit also removes the FIFO.
    EXPECT_FALSE(fs::exists(fifo));
}

TEST_F(ControlChannel, SocketTakesControlLinesAndGetsEvents) {
    const std::string socketPath = path("control.sock");
    SimProcess sim({"--protocol", "tvhrcp", "--socket", socketPath});
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts the path to fit sun_path and always ends it with a NUL.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string lines = "set 2 4\ndump 2\n";
    ASSERT_EQ(write(client, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    EXPECT_EQ(sim.nextLine(), "SET 2 4");
    EXPECT_EQ(sim.nextLine(), "DUMP 2 4");
    EXPECT_EQ(sim.nextLine(), "DUMP end");

    // The same event lines come back over the socket as on the router's output.
    const std::string expected = "SET 2 4\nDUMP 2 4\nDUMP end\n";
    std::string received;
    char chunk[256];
    // One read may return only part; the loop stops on end of file or error, so a short reply
    // fails the check instead of hanging.
    while (received.size() < expected.size()) {
        const ssize_t got = read(client, chunk, sizeof chunk);
        if (got <= 0) break;
        received.append(chunk, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(received, expected);
    close(client);
}

TEST(Lifecycle, EofOnStdinEndsTheRouter) {
    SimProcess sim(tvhrcpArgs());
    // Without a FIFO, end of file on stdin ends the control input and the router.
    sim.closeInput();
    EXPECT_EQ(sim.nextLine(), "BYE");
    EXPECT_EQ(sim.waitExit(), 0);
}

TEST(Lifecycle, SigtermEndsTheRouterInOrder) {
    SimProcess sim(tvhrcpArgs());
    // In order means it still prints BYE and exits 0, as on quit.
    kill(sim.pid(), SIGTERM);
    EXPECT_EQ(sim.nextLine(), "BYE");
    EXPECT_EQ(sim.waitExit(), 0);
}

// The driver closing and reopening its port (a restart) finds the router
// still there.
TEST(Lifecycle, DriverCanCloseAndReopenTheLine) {
    SimProcess sim(tvhrcpArgs());
    {
        DriverEnd driver(sim.ptyPath());
        // Routes destination 3 to source 9; the answer carries the new source.
        driver.send(".SA3,9\r");
        EXPECT_EQ(driver.read(7), bytesOf(".AA3,9\r"));
    }
    // Closing the driver end is reported as the line closing.
    EXPECT_EQ(sim.waitFor("LINE"), "LINE closed");
    DriverEnd driver(sim.ptyPath());
    driver.send(".IA3,-\r");
    EXPECT_EQ(driver.read(7), bytesOf(".AA3,9\r"));
    // LINE open is reported before the poll that came in on the reopened line.
    EXPECT_EQ(sim.nextLine(), "LINE open");
    EXPECT_EQ(sim.nextLine(), "POLL 3 A");
}

struct BadArgs {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const BadArgs& param, std::ostream* out) {
    *out << param.name;
}

class BadCommandLine : public ::testing::TestWithParam<BadArgs> {};

TEST_P(BadCommandLine, EndsWithStatus2) {
    EXPECT_EQ(runToExit(GetParam().args), 2);
}

// Probel addresses at most 7 x 128 + 127 + 1 = 1024, as in the decoder above, so 1025 is refused;
// TVHRCP levels are letters, so 27 is one too many; 4090 + 16 - 1 = 4105 passes 4096.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadCommandLine,
    ::testing::Values(
        BadArgs{"NoProtocol", {"--dests", "4"}},
        BadArgs{"UnknownProtocol", {"--protocol", "nosuchrouter"}},
        BadArgs{"ProbelTooManyDests", {"--protocol", "probel", "--dests", "1025"}},
        BadArgs{"ProbelTooManySources", {"--protocol", "probel", "--sources", "1025"}},
        BadArgs{"ProbelHasNoLevels", {"--protocol", "probel", "--levels", "2"}},
        BadArgs{"BtsAsciiTooManySources", {"--protocol", "btsascii", "--sources", "1001"}},
        BadArgs{"PesaTooManyDests", {"--protocol", "pesa", "--dests", "1000"}},
        BadArgs{"LeitchTooManyLevels", {"--protocol", "leitch", "--levels", "16"}},
        BadArgs{"TvhrcpTooManyLevels", {"--protocol", "tvhrcp", "--levels", "27"}},
        BadArgs{"DestsZero", {"--protocol", "tvhrcp", "--dests", "0"}},
        BadArgs{"DestsNotANumber", {"--protocol", "tvhrcp", "--dests", "ten"}},
        BadArgs{"BeyondDest4096", {"--protocol", "tvhrcp", "--min-dest", "4090", "--dests", "16"}},
        BadArgs{"InitialSourceAboveSources",
                {"--protocol", "tvhrcp", "--sources", "8", "--initial-source", "9"}},
        BadArgs{"StrayArgument", {"--protocol", "tvhrcp", "extra"}},
        BadArgs{"UnknownOption", {"--protocol", "tvhrcp", "--baud", "9600"}}),
    CaseName());

}  // namespace
}  // namespace routersim_test::control_test
