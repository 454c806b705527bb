// kora-partner as a real process; the test plays the driver with a window
// of its own bus.
#include <cstdio>
#include <cstring>
#include <functional>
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

using kora::kMsgCopyData;
using kora::kMsgCopyDataReply;

// Packs a copy-data tag with the message in the upper bits and only the low 16 bits of wParam
// below it. For example, dwData(2180, 2) is 2180 << 16 | 2 = 142868482, and a wParam of 0x10006
// keeps only 6.
uint64_t dwData(uint32_t message, uint32_t wParam) {
    return (static_cast<uint64_t>(message) << 16) | (wParam & 0xffff);
}

// Returns a zero-filled buffer of exactly size bytes with text copied into its start. A shorter
// text is therefore NUL-terminated. A text as long as size or longer is cut off with no NUL, as
// block(6, "RQ 5 1") is.
std::vector<uint8_t> block(std::size_t size, const std::string& text) {
    std::vector<uint8_t> bytes(size, 0);
    std::memcpy(bytes.data(), text.data(), std::min(text.size(), size));
    return bytes;
}

// Members are initialised in declaration order, and the fixture depends on it. The desktop exists
// before the bus is opened on its path, and received and answer exist before the driver window's
// procedure can run. Because partner is declared after bus, it is destroyed before the bus and the
// desktop.
class PartnerTest : public ::testing::Test {
  protected:
    TempDesktop desktop;
    Bus bus{desktop.path()};
    std::vector<Received> received;
    // What the driver window answers; may also act (a nested reply).
    std::function<int64_t(Message&)> answer = [](Message&) { return 0; };
    // Every message the driver window gets is recorded before answer decides the return value. A
    // test that swaps answer therefore changes replies without losing the record.
    Hwnd driver = bus.createWindow([this](Message& m) {
        received.push_back(record(m));
        return answer(m);
    });
    std::unique_ptr<ToolProcess> partner;
    Hwnd partnerWindow = 0;

    // One bus pass between reads of the child's output. Without it, a child blocked in a send to
    // the driver window would never get its answer, and the awaited line would never come.
    std::function<void()> pump() {
        return [this] { bus.runOnce(10); };
    }

    // Starts the partner for device 5 and waits until it has registered.
    void startPartner(std::vector<std::string> args, bool namingTheDriver = true) {
        // Every partner serves device 5 and gets --stay, so closing its input does not end it. The
        // driver window is named last unless a test wants the partner to find the driver some
        // other way.
        args.insert(args.begin(), {"--desktop", desktop.path(), "--device", "5", "--stay"});
        if (namingTheDriver) args.insert(args.end(), {"--driver", kora::bus::formatHwnd(driver)});
        // Assigning a new process replaces the previous partner. Tests that start several partners
        // in a loop therefore talk only to the newest one.
        partner = std::make_unique<ToolProcess>(KORA_PARTNER_PATH, args);
        std::string ready = partner->waitForLine("READY ", pump());
        ASSERT_FALSE(ready.empty()) << "kora-partner did not start";
        // The partner's window handle is read from the READY line. The test then checks sender and
        // wParam against it.
        partnerWindow = windowIn(ready);
        ASSERT_NE(partnerWindow, 0u);
    }

    std::string nextLine(std::string_view prefix) { return partner->waitForLine(prefix, pump()); }

    // Writes one command line and pumps until the partner prints its RESULT line. Any message the
    // command sends is therefore already in received when this returns.
    std::string resultOf(const std::string& line) {
        partner->writeLine(line);
        return nextLine("RESULT ");
    }

    // A nested WM_COPYDATA reply of code 2984 to the requester, as the
    // driver gives one.
    void replyWithCopyData(Message& m, uint32_t result) {
        std::vector<uint8_t> text = block(513, "reply text");
        // The requester's window is taken from the incoming message's wParam. The result goes
        // through dwData, so only its low 16 bits travel.
        bus.sendCopyData(driver, static_cast<Hwnd>(m.wParam), dwData(kMsgCopyDataReply, result),
                         text.data(), 513);
    }
};

TEST_F(PartnerTest, RegistersByRoleAndLink) {
    struct Case {
        std::vector<std::string> args;
        uint32_t msg;
        int64_t lParam;
    };
    std::vector<Case> cases = {
        {{"--role", "driver"}, 2734, 5},
        {{"--role", "driver", "--register-msg", "49155"}, 49155, 5},
        {{"--role", "client", "--link", "plain"}, 2774, 5},
        {{"--role", "client", "--link", "wm"}, 49164, 5},
        {{"--role", "client", "--link", "dll"}, 49264, 5},
        {{"--link", "dll", "--register-lparam", "0x4005"}, 49264, 0x4005},
    };
    // With every answer set to 77, result=77 in the REGISTER line shows the partner reports the
    // driver's own return value.
    answer = [](Message&) { return 77; };
    for (Case& c : cases) {
        SCOPED_TRACE(c.msg);
        received.clear();
        startPartner(c.args);
        // REGISTER is expected as the first line, before READY, so registration finishes during
        // start-up.
        std::vector<std::string> lines = partner->outputLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "REGISTER msg=" + std::to_string(c.msg) + " result=77");
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].msg, c.msg);
        EXPECT_EQ(received[0].from, partnerWindow);
        EXPECT_EQ(received[0].wParam, partnerWindow);
        EXPECT_EQ(received[0].lParam, c.lParam);
    }
}

// No --driver here: the partner must read the driver's handle from the per-device file that
// setVxrHwnd writes under the desktop.
TEST_F(PartnerTest, FindsTheDriverThroughItsHandleFile) {
    ASSERT_TRUE(kora::bus::setVxrHwnd(desktop.path(), 5, driver));
    startPartner({"--role", "driver"}, false);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].msg, 2734u);
}

TEST_F(PartnerTest, WithoutADriverWindowItFails) {
    // With a desktop but no driver window for device 5, the partner exits with 1.
    EXPECT_EQ(runToExit(KORA_PARTNER_PATH, {"--desktop", desktop.path(), "--device", "5"}), 1);
    // Bad arguments exit with 2 even though none of these runs names a desktop. These are device
    // 0, an unknown role, an unknown link, no --device at all, and an unknown option.
    for (std::vector<std::string> args : {std::vector<std::string>{"--device", "0"},
                                          {"--device", "5", "--role", "boss"},
                                          {"--device", "5", "--link", "tcp"},
                                          {"--role", "client"},
                                          {"--device", "5", "--x"}}) {
        SCOPED_TRACE(args.back());
        EXPECT_EQ(runToExit(KORA_PARTNER_PATH, args), 2);
    }
}

TEST_F(PartnerTest, EndOfInputEndsItUnlessToldToStay) {
    std::vector<std::string> args = {"--desktop", desktop.path(), "--device",
                                     "5",         "--driver",     kora::bus::formatHwnd(driver)};
    // Started by hand rather than through startPartner, so it has no --stay and ending its input
    // must end it with status 0.
    ToolProcess leaving(KORA_PARTNER_PATH, args);
    ASSERT_FALSE(leaving.waitForLine("READY ", pump()).empty());
    leaving.closeInput();
    EXPECT_EQ(leaving.waitExit(), 0);

    startPartner({"--role", "driver"});
    partner->closeInput();
    ASSERT_TRUE(partner->waitForError("standard input ended, still running", pump()));
    // After its input is closed, a partner started with --stay still answers, here returning 1 for
    // message 2181.
    EXPECT_EQ(bus.send(driver, partnerWindow, 2181, 0, 5), 1) << "still answering";
}

TEST_F(PartnerTest, PrintsWhatItGetsAndAnswersAsConfigured) {
    // With these options, messages 2179, 2180 and 2181 get 5 and the buffer message gets 9, while
    // the rest get 0. The cases below check each of these return values.
    startPartner({"--role", "driver", "--answer", "5", "--text-answer", "9"});
    struct Case {
        uint32_t msg;
        uint64_t wParam;
        int64_t lParam;
        std::string text;
        int64_t result;
        std::string line;
    };
    std::vector<Case> cases = {
        {2742, 5, (3 << 16) | 2, "", 0, "MSG 2742 w=5 l=196610"},
        {2739, driver, 5, "", 0, "MSG 2739 w=" + std::to_string(driver) + " l=5"},
        {2179, 0, 5, "", 5, "MSG 2179 w=0 l=5"},
        {2180, 2, 5, "", 5, "MSG 2180 w=2 l=5"},
        {2181, 0, 5, "", 5, "MSG 2181 w=0 l=5"},
        {2738, 4, -1, "", 0, "MSG 2738 w=4 l=-1"},
        {2740, 0, 0, "RC 5 1 2 ',---' 1", 9, "MSG 2740 w=0 l=text RC 5 1 2 ',---' 1"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.line);
        int64_t result;
        if (c.text.empty()) {
            result = bus.send(driver, partnerWindow, c.msg, c.wParam, c.lParam);
        } else {
            std::string text = c.text;
            // The length includes the terminating NUL, so the partner receives a C string. Its
            // line shows it after "l=text ".
            result = bus.sendBuffer(driver, partnerWindow, c.msg, c.wParam, text.data(),
                                    text.size() + 1);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(nextLine("MSG "), c.line);
    }
}

TEST_F(PartnerTest, CopyDataRequestsGetANestedReply) {
    startPartner({"--role", "client", "--link", "wm", "--answer", "9", "--text-answer", "3"});
    struct Case {
        uint32_t msg;
        std::vector<uint8_t> data;
        uint32_t replyResult;
        uint32_t replyCb;
        std::string replyText;
        std::string line;
    };
    // The same command text serves as the request and as the expected reply text, so the partner
    // echoes a text request's data back in its reply.
    std::string command = "RC 5 1 2 ',---' 1";
    // Reply codes come from the options: 3 (--text-answer) for message 2776 and 9 (--answer) for
    // 2180, while 2190 gets 0.
    std::vector<Case> cases = {
        {2776, block(513, command), 3, 513, command, "msg=2776 wparam=0 cb=513 RC 5 1 2 ',---' 1"},
        {2180, block(16, "00000005"), 9, 16, "00000005", "msg=2180 wparam=0 cb=16 00000005"},
        {2190, block(16, "fffffffe"), 0, 16, "fffffffe", "msg=2190 wparam=0 cb=16 fffffffe"},
        // A request shorter than the text block still gets a whole one back.
        {2776, block(6, "RQ 5 1"), 3, 513, "RQ 5 1", "msg=2776 wparam=0 cb=6 RQ 5 1"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.line);
        received.clear();
        EXPECT_EQ(bus.sendCopyData(driver, partnerWindow, dwData(c.msg, 0), c.data.data(),
                                   static_cast<uint32_t>(c.data.size())),
                  1);
        // No pumping here: the reply must have come during the send.
        ASSERT_EQ(received.size(), 1u);
        const Received& reply = received[0];
        // The reply is a copy-data message whose wParam is the partner's window. Its dwData
        // carries the reply message and the result code.
        EXPECT_EQ(reply.msg, kMsgCopyData);
        EXPECT_EQ(reply.from, partnerWindow);
        EXPECT_EQ(reply.wParam, partnerWindow);
        EXPECT_EQ(reply.dwData, dwData(kMsgCopyDataReply, c.replyResult));
        EXPECT_EQ(reply.cbData, c.replyCb);
        EXPECT_EQ(reply.text, c.replyText);
        // The partner's copy-data log line names the sender in w= and then the inner message,
        // wParam, byte count and text.
        EXPECT_EQ(nextLine("MSG 74 "), "MSG 74 w=" + std::to_string(driver) + " " + c.line);
    }
    // A reply code arriving on its own is only kept: nothing goes back.
    received.clear();
    std::vector<uint8_t> lone = block(16, "00000001");
    // The lone reply is sent with no pumping afterwards. If the partner answered it, the answer
    // would be in received before nextLine pumps.
    bus.sendCopyData(driver, partnerWindow, dwData(kMsgCopyDataReply, 1), lone.data(), 16);
    EXPECT_FALSE(nextLine("MSG 74 ").empty());
    EXPECT_TRUE(received.empty());
}

TEST_F(PartnerTest, DriverInputLinesSendTheirMessages) {
    startPartner({"--role", "driver"});
    // Query (2737) answers 12 and everything else answers 1, so the RESULT lines show whose return
    // value is printed.
    answer = [](Message& m) { return m.msg == 2737 ? 12 : 1; };
    struct Case {
        std::string line;
        uint32_t msg;
        uint64_t wParam;
        int64_t lParam;
        int64_t result;
    };
    std::vector<Case> cases = {
        {"tally 3 7", 2736, 3, 7, 1},     {"quiettally 4 8", 2745, 4, 8, 1},
        {"query 4", 2737, 4, 0, 12},      {"deregister", 2735, partnerWindow, 5, 1},
        {"send 2733 1 5", 2733, 1, 5, 1}, {"register", 2734, partnerWindow, 5, 1},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.line);
        received.clear();
        // A register command reports on a REGISTER line rather than a RESULT line. The comma
        // operator writes the line first and then waits for that other prefix.
        std::string result = c.line == "register"
                                 ? (partner->writeLine(c.line), nextLine("REGISTER "))
                                 : resultOf(c.line);
        std::string word = c.line == "register" ? "REGISTER" : "RESULT";
        EXPECT_EQ(result,
                  word + " msg=" + std::to_string(c.msg) + " result=" + std::to_string(c.result));
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].msg, c.msg);
        EXPECT_EQ(received[0].wParam, c.wParam);
        EXPECT_EQ(received[0].lParam, c.lParam);
    }
}

TEST_F(PartnerTest, ClientDeregistersByItsLink) {
    // Plain and DLL links deregister with 2775 and the WM link with 49165. The result is 0 because
    // the fixture's default answer returns 0.
    for (auto [link, msg] : {std::pair{"plain", 2775u}, {"dll", 2775u}, {"wm", 49165u}}) {
        SCOPED_TRACE(link);
        startPartner({"--role", "client", "--link", link});
        received.clear();
        EXPECT_EQ(resultOf("deregister"), "RESULT msg=" + std::to_string(msg) + " result=0");
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].msg, msg);
        EXPECT_EQ(received[0].lParam, 5);
    }
}

TEST_F(PartnerTest, TextCommandsArePackedByTheLink) {
    std::string command = "RC 5 1 2 ',---' 1";
    // The DLL link: a send with the text and its NUL as payload.
    startPartner({"--role", "client", "--link", "dll"});
    answer = [](Message&) { return 1; };
    received.clear();
    // Over the DLL link the result is the driver's own return value of 1.
    EXPECT_EQ(resultOf("text 2777 " + command), "RESULT msg=2777 result=1");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].msg, 2777u);
    EXPECT_TRUE(received[0].payload);
    EXPECT_EQ(received[0].text, command);

    // The WM link: WM_COPYDATA, and the result is the low word of the reply.
    startPartner({"--role", "client", "--link", "wm"});
    answer = [this](Message& m) {
        // The driver window answers a copy-data request by sending its reply straight back while
        // still inside the partner's send. That makes the reply nested.
        if (m.msg == kMsgCopyData) replyWithCopyData(m, 0x10006);
        return 1;
    };
    received.clear();
    partner->writeLine("text 2777 " + command);
    // The reply came during the send, so its line comes before the result.
    EXPECT_EQ(nextLine("MSG 74 "),
              "MSG 74 w=" + std::to_string(driver) + " msg=2984 wparam=6 cb=513 reply text");
    // The result is 6, which is 0x10006 cut to its low 16 bits by dwData, not the send's return
    // value of 1.
    EXPECT_EQ(nextLine("RESULT "), "RESULT msg=2777 result=6");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].msg, kMsgCopyData);
    EXPECT_EQ(received[0].dwData, dwData(2777, 0));
    EXPECT_EQ(received[0].cbData, 513u);
    EXPECT_EQ(received[0].text, command);

    // A value: "%08lx" in 16 bytes.
    received.clear();
    // A value of -2 goes out as the 8-hex-digit text "fffffffe" in a 16-byte block, with wParam 2
    // in the tag. The result is still 6 because the answer from above still replies with 0x10006.
    EXPECT_EQ(resultOf("copyvalue 2180 2 -2"), "RESULT msg=2180 result=6");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].dwData, dwData(2180, 2));
    EXPECT_EQ(received[0].cbData, 16u);
    EXPECT_EQ(received[0].text, "fffffffe");

    // No reply at all: 0.
    answer = [](Message&) { return 1; };
    // The driver now returns 1 without replying, and the result is 0. Without a reply, a WM-link
    // result is 0 whatever the send returned.
    EXPECT_EQ(resultOf("text 2777 " + command), "RESULT msg=2777 result=0");
}

TEST_F(PartnerTest, BadInputLinesAreReportedAndSkipped) {
    startPartner({"--role", "driver"});
    received.clear();
    // Each bad line produces its own error line prefixed with the program name. Every one is read
    // before the next is written, so the errors cannot be confused.
    for (std::string line :
         {"nonsense", "tally 3", "tally x 7", "query", "query -1", "text", "text 2777",
          "text x hello", "copyvalue 2180 1", "send 1 2", "deregister now", "register again"}) {
        SCOPED_TRACE(line);
        partner->writeLine(line);
        EXPECT_TRUE(partner->waitForError("kora-partner: ", pump()));
    }
    // A line of 70000 characters gets the "longer than" error and not a parse error.
    partner->writeLine(std::string(70000, 't'));
    EXPECT_TRUE(partner->waitForError("longer than", pump()));
    EXPECT_TRUE(received.empty());
    answer = [](Message&) { return 1; };
    // After all the rejected lines the partner still parses and sends a good one. Bad input is
    // skipped, not fatal.
    EXPECT_EQ(resultOf("tally 3 7"), "RESULT msg=2736 result=1");
}

}  // namespace
}  // namespace nexus_test
