// kora-nexus as a real process on a private desktop; the test plays the
// drivers with windows of its own bus.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bus.h"
#include "platform/bus_files.h"
#include "tests/tools/nexus_harness.h"

namespace nexus_test {
namespace {

using kora::bus::Bus;
using kora::bus::Message;

// Gives a handle in the same text form the nexus prints after window=, so expected lines can be
// built from it.
std::string hex8(Hwnd window) {
    return kora::bus::formatHwnd(window);
}

// Existence only: any successful stat counts, whatever kind of file it is.
bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

class NexusTest : public ::testing::Test {
  protected:
    TempDesktop desktop;
    Bus bus{desktop.path()};
    std::vector<Received> received;
    // What the test's driver windows answer to every message.
    int64_t answer = 1;
    std::unique_ptr<ToolProcess> nexus;
    Hwnd nexusWindow = 0;

    Hwnd newDriverWindow() {
        return bus.createWindow([this](Message& m) {
            received.push_back(record(m));
            return answer;
        });
    }

    // Unlike the partner fixture, it waits for READY without pumping. Starting the nexus needs no
    // answer from the test's bus.
    void startNexus(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--desktop", desktop.path()});
        nexus = std::make_unique<ToolProcess>(KORA_NEXUS_PATH, args);
        std::string ready = nexus->waitForLine("READY ");
        ASSERT_FALSE(ready.empty()) << "kora-nexus did not start";
        nexusWindow = windowIn(ready);
        ASSERT_NE(nexusWindow, 0u) << ready;
    }

    std::function<void()> pump() {
        return [this] { bus.runOnce(10); };
    }

    std::string nextLine(std::string_view prefix) { return nexus->waitForLine(prefix, pump()); }

    // Registration sends 2193 with the driver's own handle as wParam and the device number as
    // lParam. The return code is the nexus's verdict.
    int64_t registerDriver(Hwnd driver, int64_t device) {
        return bus.send(driver, nexusWindow, 2193, driver, device);
    }

    // Registers and waits for the line that says so, so that a following
    // standard input line finds the driver.
    void registerAndConfirm(Hwnd driver, int device) {
        ASSERT_EQ(registerDriver(driver, device), 0);
        ASSERT_EQ(nextLine("REGISTERED "),
                  "REGISTERED device=" + std::to_string(device) + " window=" + hex8(driver));
    }

    // Pumps the bus until a message arrives or the child gives its RESULT line.
    std::string resultOf(const std::string& line) {
        nexus->writeLine(line);
        return nextLine("RESULT ");
    }
};

TEST_F(NexusTest, DepotFileNamesItsWindowWhichPassesTheDepotCheck) {
    startNexus();
    Hwnd driver = newDriverWindow();
    // The handle file the nexus writes on the desktop must name the same window its READY line
    // printed.
    EXPECT_EQ(kora::bus::nexusHwnd(desktop.path()), nexusWindow);
    // Only the low 16 bits of the answer are checked. 21845 gets 43690 back, while any other
    // value, such as 1234, gets 0.
    EXPECT_EQ(bus.send(driver, nexusWindow, 49552, 21845, 0) & 0xffff, 43690);
    EXPECT_EQ(bus.send(driver, nexusWindow, 49552, 1234, 0) & 0xffff, 0);
    // Without --workstation, message 2119 answers 1.
    EXPECT_EQ(bus.send(driver, nexusWindow, 2119, 0, 0), 1) << "default workstation";
}

TEST_F(NexusTest, WorkstationNumberComesFromTheOption) {
    startNexus({"--workstation", "17"});
    Hwnd driver = newDriverWindow();
    EXPECT_EQ(bus.send(driver, nexusWindow, 2119, 0, 0), 17);
}

TEST_F(NexusTest, SearchBroadcastsAreAnsweredBeforeTheyReturn) {
    startNexus();
    Hwnd driver = newDriverWindow();
    struct Case {
        uint32_t msg;
        int64_t lParam;
        bool answered;
    };
    // Message 49153 is answered only when its lParam is 4, while message 2031 is answered with an
    // lParam of 0.
    for (Case c : {Case{49153, 4, true}, Case{2031, 0, true}, Case{49153, 0, false}}) {
        SCOPED_TRACE(c.msg);
        received.clear();
        bus.broadcast(driver, c.msg, driver, c.lParam);
        // No pumping here: only a send made inside the handler is in already.
        if (!c.answered) {
            EXPECT_TRUE(received.empty());
            continue;
        }
        ASSERT_EQ(received.size(), 1u);
        // The answer reaches only the broadcasting driver, as message 2032, with the nexus window
        // in wParam.
        EXPECT_EQ(received[0].msg, 2032u);
        EXPECT_EQ(received[0].to, driver);
        EXPECT_EQ(received[0].wParam, nexusWindow);
    }
}

TEST_F(NexusTest, RegistrationAnswersByDefault) {
    startNexus();
    Hwnd first = newDriverWindow();
    Hwnd second = newDriverWindow();
    registerAndConfirm(first, 5);

    // A second window asking for a device held by a live window gets 2 and a REFUSED line, while
    // the holder registering again gets 0.
    EXPECT_EQ(registerDriver(second, 5), 2) << "device held by a live window";
    EXPECT_EQ(nextLine("REFUSED "), "REFUSED device=5 window=" + hex8(second) + " answer=2");
    EXPECT_EQ(registerDriver(first, 5), 0) << "the holder registering again";
    // Device numbers 0 and 1000 both get 1, while a free device such as 6 gets 0.
    EXPECT_EQ(registerDriver(second, 0), 1);
    EXPECT_EQ(registerDriver(second, 1000), 1);
    EXPECT_EQ(registerDriver(second, 6), 0);

    // Once the holder's window is destroyed, its claim no longer blocks the device.
    bus.destroyWindow(first);
    EXPECT_EQ(registerDriver(second, 5), 0) << "the holder's window is gone";
}

TEST_F(NexusTest, ForcedRegistrationAnswer) {
    for (int forced : {0, 3, 7}) {
        SCOPED_TRACE(forced);
        // Each pass starts a fresh nexus and ends by destroying both windows, so no registration
        // carries over between passes.
        startNexus({"--register-answer", std::to_string(forced)});
        Hwnd first = newDriverWindow();
        Hwnd second = newDriverWindow();
        EXPECT_EQ(registerDriver(first, 5), forced);
        EXPECT_EQ(registerDriver(second, 5), forced);
        received.clear();
        nexus->writeLine("RC 5 1 2 ',---' 1");
        // A forced 0 still records registrations, and the later one replaces the first. Any other
        // forced answer records none, so a command finds no driver.
        if (forced == 0) {
            EXPECT_EQ(nextLine("RESULT "), "RESULT msg=2189 result=1");
            ASSERT_EQ(received.size(), 1u);
            EXPECT_EQ(received[0].to, second) << "the last accepted registration holds";
        } else {
            EXPECT_TRUE(nexus->waitForError("no driver registered for device 5", pump()));
            EXPECT_TRUE(received.empty());
        }
        bus.destroyWindow(first);
        bus.destroyWindow(second);
    }
}

TEST_F(NexusTest, ReportsBecomeOneStdoutLineEach) {
    startNexus();
    Hwnd driver = newDriverWindow();
    struct Case {
        uint32_t msg;
        uint64_t wParam;
        std::string text;  // sent as payload when not empty
        int64_t lParam;
        std::string line;
    };
    std::vector<Case> cases = {
        {2188, 0x8005, "RR 005 002 001", 0, "REVERTIVE 2188 flags=0x8005 RR 005 002 001"},
        {2187, 0x10007, "RR 005 003 -01", 0, "REVERTIVE 2187 flags=0x0007 RR 005 003 -01"},
        {2187, 0, "RR\n005\\", 0, "REVERTIVE 2187 flags=0x0000 RR\\x0a005\\x5c"},
        {2123, 0, "NS 005 001 'TXRX=2' a b c", 0, "NSREPLY NS 005 001 'TXRX=2' a b c"},
        {2215, 1, "", 5, "STATE device=5 mode=1"},
        {2186, driver, "", 0, "CLOSING window=" + hex8(driver)},
        {2074, 3, "", 4, "OTHER 2074 w=3 l=4"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.line);
        if (c.text.empty()) {
            bus.send(driver, nexusWindow, c.msg, c.wParam, c.lParam);
        } else {
            std::string text = c.text;
            EXPECT_EQ(
                bus.sendBuffer(driver, nexusWindow, c.msg, c.wParam, text.data(), text.size() + 1),
                1);
        }
        // The expected line's first word is used as the prefix, so earlier unrelated lines are
        // skipped.
        std::string prefix = c.line.substr(0, c.line.find(' '));
        EXPECT_EQ(nextLine(prefix), c.line);
    }
}

// For a person at the prompt: a driver's start-up tallies come as one line
// and the banner after them, the driver's log lines as they are written, and
// a command to a driver that reported RxOnly after a note on what it means.
TEST_F(NexusTest, PromptViewSumsUpExplainsAndFollowsTheDriverLog) {
    const std::string log = desktop.file("vxr.log"), banner = desktop.file("banner.txt");
    // The banner file is written before the nexus starts. The test expects its first line only
    // after the tallies' summary.
    std::ofstream(banner) << "Type, for example:\n  RC 5 3 4 ',---' 1\n";
    startNexus({"--sum-up", "--explain", "--banner", banner, "--driver-log", log});
    Hwnd driver = newDriverWindow();
    registerAndConfirm(driver, 5);
    for (const char* text : {"RR 005 002 005", "RR 005 001 002", "RR 005 002 002", "RR 005 003 007",
                             "RR 005 004 002"}) {
        std::string t = text;
        ASSERT_EQ(bus.sendBuffer(driver, nexusWindow, 2187, 0, t.data(), t.size() + 1), 1);
    }
    // Five start-up tallies become one line holding the last source for each destination.
    // Destination 2 gets 5 and then 2, so its final value is 2. Destinations 1 and 2 share source
    // 2 and are joined as 1-2=2, followed by 3=7 and 4=2.
    EXPECT_EQ(nextLine("REVERTIVE"),
              "REVERTIVES device 5, 5 tallies, the last of each destination (destination=source): "
              "1-2=2 3=7 4=2");
    EXPECT_EQ(nextLine("Type"), "Type, for example:");

    // Appending to the log file after start-up must produce a DRIVER line, so the nexus follows
    // the file as it grows.
    std::ofstream(log, std::ios::app) << "Commands are dropped until the first poll pass\n";
    EXPECT_EQ(nextLine("DRIVER "), "DRIVER Commands are dropped until the first poll pass");

    std::string one = "RR 005 003 001";
    ASSERT_EQ(bus.sendBuffer(driver, nexusWindow, 2187, 0, one.data(), one.size() + 1), 1);
    // After the summary, each later tally prints as a normal REVERTIVE line.
    EXPECT_EQ(nextLine("REVERTIVE"), "REVERTIVE 2187 flags=0x0000 RR 005 003 001");

    bus.send(driver, nexusWindow, 2215, 1, 5);
    EXPECT_EQ(nextLine("STATE "), "STATE device=5 mode=1");
    nexus->writeLine("NS 5 1 'TXRX=1' a b c");  // a state request gets no note
    EXPECT_FALSE(nextLine("RESULT ").empty());
    // The driver last reported mode 1, so this RC gets a NOTE line before its result.
    nexus->writeLine("RC 5 1 2 ',---' 1");
    EXPECT_EQ(nextLine("NOTE "),
              "NOTE device 5 said it is RxOnly (STATE mode=1): it still routes, but sends NEXUS no "
              "tally; NS 5 1 'TXRX=2' a b c makes it TxRx");
    EXPECT_FALSE(nextLine("RESULT ").empty());
    bus.send(driver, nexusWindow, 2215, 2, 5);
    EXPECT_EQ(nextLine("STATE "), "STATE device=5 mode=2");
    // Mode 2 has now been reported, and the same command gets no note. The count below confirms
    // that only one NOTE appeared in the whole run.
    nexus->writeLine("RC 5 1 2 ',---' 1");
    EXPECT_FALSE(nextLine("RESULT ").empty());
    const std::vector<std::string> lines = nexus->outputLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("NOTE ", 0) == 0; }),
              1);
}

TEST_F(NexusTest, ClosingNoticeForgetsTheDriver) {
    startNexus();
    Hwnd driver = newDriverWindow();
    registerAndConfirm(driver, 5);
    // A closing notice carries the closing window in wParam, and afterwards the nexus no longer
    // routes to that device.
    bus.send(driver, nexusWindow, 2186, driver, 0);
    ASSERT_FALSE(nextLine("CLOSING ").empty());
    nexus->writeLine("RC 5 1 2 ',---' 1");
    EXPECT_TRUE(nexus->waitForError("no driver registered for device 5", pump()));
    EXPECT_TRUE(received.empty());
}

TEST_F(NexusTest, InputLinesReachTheDriverOfTheirDevice) {
    startNexus();
    Hwnd five = newDriverWindow();
    Hwnd six = newDriverWindow();
    registerAndConfirm(five, 5);
    registerAndConfirm(six, 6);
    // Every driver returns 40, and each RESULT line must show that value, which proves the nexus
    // prints the driver's return.
    answer = 40;
    struct Case {
        std::string line;
        Hwnd to;
        uint32_t msg;
        bool payload;  // the line itself is the text
        uint64_t wParam;
        int64_t lParam;
    };
    std::vector<Case> cases = {
        {"RC 5 1 2 ',---' 1", five, 2189, true, 0, 0},
        {"XP 5 1 8 0", five, 2189, true, 0, 0},
        {"RC 6 3 4 ',---' 1", six, 2189, true, 0, 0},
        {"NS 5 1 'TXRX=2' a b c", five, 2120, true, 0, 0},
        {"shutdown 6", six, 2175, false, 0, 0},
        {"filter 5 2 17", five, 2174, false, 0, (2 << 16) | 17},
        {"filter 5 0x0001 65535", five, 2174, false, 0, (1 << 16) | 65535},
        {"bysource 5 2", five, 2177, false, 5, 2},
        {"send 6 2733 1 6", six, 2733, false, 1, 6},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.line);
        received.clear();
        EXPECT_EQ(resultOf(c.line), "RESULT msg=" + std::to_string(c.msg) + " result=40");
        ASSERT_EQ(received.size(), 1u);
        const Received& got = received[0];
        EXPECT_EQ(got.from, nexusWindow);
        EXPECT_EQ(got.to, c.to);
        EXPECT_EQ(got.msg, c.msg);
        EXPECT_EQ(got.payload, c.payload);
        EXPECT_EQ(got.wParam, c.wParam);
        if (c.payload)
            EXPECT_EQ(got.text, c.line);
        else
            EXPECT_EQ(got.lParam, c.lParam);
    }
}

TEST_F(NexusTest, BadInputLinesAreReportedAndSkipped) {
    startNexus();
    Hwnd driver = newDriverWindow();
    registerAndConfirm(driver, 5);
    // Each of these is rejected. They cover missing fields, non-numbers, extra fields,
    // out-of-range numbers (70000 and -1 for filter, -3 for the message number), an unregistered
    // device 9 and control or non-ASCII bytes.
    std::vector<std::string> bad = {
        "garbage",
        "RC",
        "RC five 1 2",
        "R 5 1",
        "NS",
        "shutdown",
        "shutdown 5 6",
        "filter 5 1",
        "filter 5 70000 1",
        "filter 5 1 -1",
        "bysource 5",
        "send 5 x 1 2",
        "send 5 -3 1 2",
        "quit now",
        "RC 9 1 2 ',---' 1",
        std::string("RC 5\x01\xff", 6),
    };
    for (const std::string& line : bad) {
        SCOPED_TRACE(line);
        nexus->writeLine(line);
        EXPECT_TRUE(nexus->waitForError("kora-nexus: ", pump()));
    }
    nexus->writeLine(std::string(70000, 'R'));
    EXPECT_TRUE(nexus->waitForError("longer than", pump()));
    // None of the rejected lines reached the driver, and the next good line below still does.
    EXPECT_TRUE(received.empty());

    EXPECT_EQ(resultOf("RC 5 1 2 ',---' 1"), "RESULT msg=2189 result=1");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].text, "RC 5 1 2 ',---' 1");
}

TEST_F(NexusTest, NameQueryWritesTheNameAtTheStartOfTheBuffer) {
    std::string names = desktop.file("names.txt");
    std::ofstream(names) << "# device kind number name\n"
                         << "5 0 3 Camera 3\n"
                         << "5 1 2   Monitor Two  \n"
                         << "5 2 1 bad kind\n"
                         << "5 1 9 " << std::string(300, 'N') << "\n";
    // The names file is given here, and the bad-line error checked next is read without pumping.
    startNexus({"--names", names});
    EXPECT_TRUE(nexus->waitForError("names.txt:4:"));
    Hwnd driver = newDriverWindow();

    struct Case {
        uint16_t device, kind, number;
        std::size_t size;
        int64_t result;
        std::string name;  // empty: the buffer comes back as it went
    };
    std::vector<Case> cases = {
        {5, 0, 3, 256, 1, "Camera 3"},
        {5, 1, 2, 256, 1, "Monitor Two"},
        {5, 1, 3, 256, 0, ""},
        {6, 0, 3, 256, 0, ""},
        {5, 1, 9, 256, 1, std::string(255, 'N')},
        {5, 0, 3, 4, 0, ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.number);
        // Filling with 0xEE makes any write visible. On success, the name must start the buffer
        // and end with a NUL before the fill.
        std::vector<uint8_t> buffer(c.size, 0xEE);
        uint16_t head[3] = {c.device, c.kind, c.number};
        // The request header is device, kind and number as three 16-bit values, copied in only as
        // far as the buffer reaches.
        std::memcpy(buffer.data(), head, std::min(sizeof head, c.size));
        std::vector<uint8_t> sent = buffer;
        EXPECT_EQ(bus.sendBuffer(driver, nexusWindow, 2164, 0, buffer.data(), buffer.size()),
                  c.result);
        if (c.name.empty()) {
            EXPECT_EQ(buffer, sent);
        } else {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data())), c.name);
        }
    }
}

TEST_F(NexusTest, EndOfInputEndsItUnlessToldToStay) {
    startNexus();
    nexus->closeInput();
    EXPECT_EQ(nexus->waitExit(), 0);
    // A normal exit at end of input removes the nexus handle file from the desktop.
    EXPECT_FALSE(fileExists(desktop.file("nexus.hwnd")));

    startNexus({"--stay"});
    Hwnd driver = newDriverWindow();
    nexus->closeInput();
    ASSERT_TRUE(nexus->waitForError("standard input ended, still running"));
    EXPECT_EQ(bus.send(driver, nexusWindow, 2119, 0, 0), 1) << "still answering";
    // With --stay, a SIGTERM also ends the nexus with status 0 and removes its handle file.
    nexus->signal(SIGTERM);
    EXPECT_EQ(nexus->waitExit(), 0);
    EXPECT_FALSE(fileExists(desktop.file("nexus.hwnd")));
}

TEST_F(NexusTest, QuitLineEndsIt) {
    startNexus();
    nexus->writeLine("quit");
    EXPECT_EQ(nexus->waitExit(), 0);
}

TEST(NexusCommandLine, BadArgumentsFailAndHelpListsTheFormats) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"},
                                          {"--workstation", "x"},
                                          {"--workstation"},
                                          {"--register-answer", "7x"},
                                          {"--names", "/nonexistent/names"}}) {
        SCOPED_TRACE(args[0]);
        // Only a nonzero status is required, not a particular code. That includes a names file
        // that cannot be opened.
        EXPECT_NE(runToExit(KORA_NEXUS_PATH, args), 0);
    }
    std::string usage;
    EXPECT_EQ(runToExit(KORA_NEXUS_PATH, {"--help"}, &usage), 0);
    // The help text must contain these output formats word for word.
    for (const char* format :
         {"REVERTIVE <2187|2188> flags=0x%04x <text>", "STATE device=%d mode=%d",
          "CLOSING window=%08x", "REGISTERED device=%d window=%08x"})
        EXPECT_NE(usage.find(format), std::string::npos) << format;
}

}  // namespace
}  // namespace nexus_test
