// Faults from outside: a process at its descriptor limit with idle peers
// connected, and texts that would split or forge a log record.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/log_text.h"
#include "tests/platform/bus_test_support.h"

namespace kora::bus {
namespace {

using testing::TempDesktop;

// ---- descriptor exhaustion ---------------------------------------------

int openDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

// What a save does: a new file in the directory, written and renamed.
bool saveFiles(const std::string& dir, int count) {
    std::vector<int> open;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        std::string path = dir + "/save" + std::to_string(i) + ".tmp";
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        ok = fd >= 0 && ::write(fd, "tally", 5) == 5;
        if (fd >= 0) open.push_back(fd);
    }
    for (int fd : open) ::close(fd);
    for (int i = 0; i < count; ++i) ::unlink((dir + "/save" + std::to_string(i) + ".tmp").c_str());
    return ok;
}

// The child's side: a bus under a tight descriptor limit, told what to do
// over a pipe, answering over another.
class LimitedOwner {
  public:
    LimitedOwner(const std::string& desktop, int commands, int answers)
        : desktop_(desktop), commands_(commands), answers_(answers) {}

    int run() {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(openDescriptors() + 48);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
        Bus bus(desktop_, [](std::string_view) {});
        Hwnd window = bus.createWindow([](Message&) -> int64_t { return 42; });
        if (window == 0) return 11;
        answer(window);
        std::vector<int> hogs;
        for (;;) {
            char command = 0;
            int wakeUps = serve(bus, command);
            switch (command) {
                case 's':  // idle peers hold what they got: a save still works
                    answer(saveFiles(desktop_, 8) ? 1 : 0);
                    break;
                case 'h':  // something else takes every descriptor left
                    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
                        hogs.push_back(fd);
                    answer(static_cast<uint32_t>(hogs.size()));
                    break;
                case 'w':  // peers came meanwhile: how often did the loop wake for 50 rounds?
                    answer(static_cast<uint32_t>(serveRounds(bus, 50) + wakeUps));
                    break;
                case 'r':
                    for (int fd : hogs) ::close(fd);
                    hogs.clear();
                    answer(1);
                    break;
                default:
                    return 0;
            }
        }
    }

  private:
    // Dispatches until a command arrives; the number of bus wake-ups.
    int serve(Bus& bus, char& command) {
        int wakeUps = 0;
        for (;;) {
            pollfd fds[2] = {{bus.fd(), POLLIN, 0}, {commands_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[0].revents) {
                bus.dispatchReady();
                ++wakeUps;
            }
            if (fds[1].revents) {
                // The command byte only wakes the loop: what it holds does not matter.
                [[maybe_unused]] const ssize_t got = ::read(commands_, &command, 1);
                return wakeUps;
            }
        }
    }
    int serveRounds(Bus& bus, int rounds) {
        int wakeUps = 0;
        for (int i = 0; i < rounds; ++i)
            if (testing::fdReadable(bus.fd(), 10)) {
                bus.dispatchReady();
                ++wakeUps;
            }
        return wakeUps;
    }
    void answer(uint32_t value) { [[maybe_unused]] auto n = ::write(answers_, &value, 4); }

    std::string desktop_;
    int commands_, answers_;
};

class DescriptorLimitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(toChild_), 0);
        ASSERT_EQ(::pipe(toParent_), 0);
        child_ = ::fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            ::close(toChild_[1]);
            ::close(toParent_[0]);
            ::_exit(LimitedOwner(desktop_.path(), toChild_[0], toParent_[1]).run());
        }
        ::close(toChild_[0]);
        ::close(toParent_[1]);
        window_ = ask(0);
    }
    void TearDown() override {
        for (int fd : peers_) ::close(fd);
        if (child_ > 0) {
            ask('q');
            int status = 0;
            ::waitpid(child_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        ::close(toChild_[1]);
        ::close(toParent_[0]);
    }

    // Sends the command (none for 0) and reads the answer; 0xffffffff when none came.
    uint32_t ask(char command) {
        if (command && ::write(toChild_[1], &command, 1) != 1) return 0xffffffff;
        uint32_t value = 0xffffffff;
        if (command != 'q' && testing::fdReadable(toParent_[0], 20000)) [[maybe_unused]]
            auto n = ::read(toParent_[0], &value, 4);
        return value;
    }
    void connectPeers(int count) {
        for (int i = 0; i < count; ++i) {
            int fd = testing::rawConnect(desktop_.windowFile(window_));
            if (fd >= 0) peers_.push_back(fd);
        }
    }
    // Peers the child has closed (refused); they are removed from the list.
    int refusedPeers() {
        int refused = 0;
        std::erase_if(peers_, [&](int fd) {
            if (!testing::peerClosed(fd, 200)) return false;
            ::close(fd);
            ++refused;
            return true;
        });
        return refused;
    }
    int64_t sendToChild() {
        int fd = testing::rawConnect(desktop_.windowFile(window_));
        if (fd < 0) return -1;
        wire::Header h;
        h.kind = wire::Kind::kSend;
        h.to = window_;
        h.msg = 2119;
        int64_t result = -1;
        if (testing::writeAll(fd, testing::frame(h))) {
            auto reply = testing::readBytes(fd, wire::kHeaderSize);
            wire::Header r;
            if (reply.size() == wire::kHeaderSize &&
                wire::decodeHeader(reply.data(), r) == wire::HeaderError::kNone)
                result = r.lParam;
        }
        ::close(fd);
        return result;
    }

    TempDesktop desktop_;
    int toChild_[2] = {-1, -1};
    int toParent_[2] = {-1, -1};
    pid_t child_ = -1;
    Hwnd window_ = 0;
    std::vector<int> peers_;
};

TEST_F(DescriptorLimitTest, IdlePeersAtTheLimitLeaveDescriptorsForSaves) {
    ASSERT_NE(window_, 0xffffffffu);
    connectPeers(80);         // more than the child's limit
    EXPECT_EQ(ask('s'), 1u);  // eight files open at once
    const int refused = refusedPeers();
    EXPECT_GT(refused, 0);
    EXPECT_GT(static_cast<int>(peers_.size()), 0);
    // Once peers leave, new ones are taken again.
    for (int fd : peers_) ::close(fd);
    peers_.clear();
    EXPECT_EQ(sendToChild(), 42);
}

TEST_F(DescriptorLimitTest, AcceptWithoutDescriptorsDoesNotSpinTheLoop) {
    ASSERT_NE(window_, 0xffffffffu);
    EXPECT_GT(ask('h'), 0u);
    connectPeers(5);
    // A listener left readable wakes the loop in every one of the 50 rounds.
    EXPECT_LT(ask('w'), 10u);
    EXPECT_EQ(refusedPeers(), 5);
    EXPECT_EQ(ask('r'), 1u);
    EXPECT_EQ(sendToChild(), 42);
}

// ---- log records --------------------------------------------------------

TEST(LogText, ControlAndNonPrintableBytesAreEscaped) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"RC 1 2 3 ',---' 1", "RC 1 2 3 ',---' 1"},
        {"a\nbus: dropped peer x: FORGED RECORD", "a\\nbus: dropped peer x: FORGED RECORD"},
        {"bell\x07 cr\r tab\t del\x7f", "bell\\x07 cr\\r tab\\t del\\x7f"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"high \xe9\xff", "high \\xe9\\xff"},
        {"back\\slash", "back\\\\slash"},  // so that "\n" typed by a peer is not a newline
        {"record end\n\n", "record end"},
        {"\n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(escapeForLog(c.in), c.out) << c.in;
}

// Under the journal a record carries its priority, on a terminal a local time
// stamp, elsewhere nothing; the text is escaped in every style.
TEST(LogText, DressingFollowsTheStyle) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const int64_t sec = 1'797'140'400;  // 2026-12-13 05:40:00 UTC
    struct Case {
        LogStyle style;
        int priority;
        std::string in, out;
    };
    const Case cases[] = {
        {LogStyle::kJournal, 3, "port gone", "<3>port gone"},
        {LogStyle::kJournal, 7, "<VX>-Tx 01", "<7><VX>-Tx 01"},
        {LogStyle::kJournal, 4, "a\nb", "<4>a\\nb"},
        {LogStyle::kPlain, 3, "port gone", "port gone"},
        {LogStyle::kTerminal, 4, "two\nlines", "2026-12-13 05:40:00.042 two\\nlines"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dressLogLine(c.in, c.priority, c.style, sec, 42), c.out) << c.in;
}

// The real standard error: a newline inside a text forges no second record.
TEST(LogText, ForgedNewlineStaysInsideOneRecordOnStandardError) {
    int capture[2];
    ASSERT_EQ(::pipe(capture), 0);
    std::fflush(stderr);
    int saved = ::dup(2);
    ::dup2(capture[1], 2);
    writeLogLine("<VX>-RC 7 1 2\nbus: dropped peer on 00000001.win: FORGED RECORD");
    writeLogLine("second");
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(capture[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(capture[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(capture[0]);
    EXPECT_EQ(text,
              "<VX>-RC 7 1 2\\nbus: dropped peer on 00000001.win: FORGED RECORD\n"
              "second\n");
}

}  // namespace
}  // namespace kora::bus
