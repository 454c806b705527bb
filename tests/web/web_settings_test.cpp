// [Web] settings: the listen address forms and the control key's file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "web/web_settings.h"

namespace kora::web {
namespace {

// One row of the listen table: the text given, then the host and port expected; a null host means
// parseListen must refuse the text, and the port is then unused.
struct ListenCase {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
};

class Listen : public ::testing::TestWithParam<ListenCase> {};

// Every row passes 12 as the second argument, and the empty text expects port 8012, so the default
// port follows from that argument.
TEST_P(Listen, GivesHostAndPort) {
    const ListenCase& c = GetParam();
    const std::optional<ListenAddress> a = parseListen(c.text, 12);
    // Refused rows return here, so the host and port checks below never read an empty optional.
    if (c.host == nullptr) {
        EXPECT_FALSE(a) << c.text;
        return;
    }
    // ASSERT ends the test on failure, because the next lines dereference a.
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Listen,
    ::testing::Values(ListenCase{"", "127.0.0.1", 8012}, ListenCase{"8080", "127.0.0.1", 8080},
                      ListenCase{" 0.0.0.0:80 ", "0.0.0.0", 80}, ListenCase{"*:9000", "*", 9000},
                      ListenCase{"localhost:81", "127.0.0.1", 81},
                      ListenCase{"[::1]:8080", "::1", 8080}, ListenCase{"[::]:8080", "::", 8080},
                      ListenCase{"0", "127.0.0.1", 0}, ListenCase{"::1:8080", nullptr, 0},
                      ListenCase{"[127.0.0.1]:80", nullptr, 0}, ListenCase{"65536", nullptr, 0},
                      ListenCase{"host.example:80", nullptr, 0}, ListenCase{"1.2.3.4:", nullptr, 0},
                      ListenCase{":80", nullptr, 0}, ListenCase{"80a", nullptr, 0},
                      ListenCase{"1*:80", nullptr, 0}));

// An IPv6 host comes back in brackets, so its colons stay apart from the port's colon; an IPv4
// host is written bare.
TEST(ListenText, BracketsIPv6) {
    EXPECT_EQ(listenText({"::1", 8005}), "[::1]:8005");
    EXPECT_EQ(listenText({"127.0.0.1", 8005}), "127.0.0.1:8005");
}

// mkstemp replaces the XXXXXX in the buffer itself, so path_ is taken from the buffer after the
// call; each test gets its own new file, and the destructor removes it.
class KeyFile : public ::testing::Test {
  protected:
    KeyFile() {
        char pattern[] = "/tmp/kora_key_XXXXXX";
        const int fd = ::mkstemp(pattern);
        ::close(fd);
        path_ = pattern;
    }
    ~KeyFile() override { ::unlink(path_.c_str()); }
    // The ofstream temporary is closed at the end of its statement, so the text is complete before
    // chmod sets the mode.
    void write(const std::string& text, mode_t mode) {
        std::ofstream(path_, std::ios::binary) << text;
        ::chmod(path_.c_str(), mode);
    }
    std::string path_;
};

TEST_F(KeyFile, TheFirstLineWithoutBlanksIsTheKey) {
    write("  s3cret-key-0123456789 \nsecond line\n", 0600);
    const KeyFileRead k = readKeyFile(path_);
    EXPECT_EQ(k.key, "s3cret-key-0123456789");
    EXPECT_EQ(k.problem, "");
}

// With mode 0644 any user may read the file; the key is still returned, together with a problem
// that says so.
TEST_F(KeyFile, AFileEveryoneMayReadIsNamedButUsed) {
    write("s3cret-key-0123456789\n", 0644);
    const KeyFileRead k = readKeyFile(path_);
    EXPECT_EQ(k.key, "s3cret-key-0123456789");
    EXPECT_NE(k.problem.find("every user"), std::string::npos);
}

TEST_F(KeyFile, UnusableKeysGiveNoKeyAndTheReason) {
    // Each text rewrites the same file: empty, a bare newline, too short, and a key with an inner
    // blank all give an empty key and a reason.
    for (const char* text : {"", "\n", "short\n", "has a blank-0123456789\n"}) {
        write(text, 0600);
        const KeyFileRead k = readKeyFile(path_);
        EXPECT_EQ(k.key, "") << text;
        EXPECT_FALSE(k.problem.empty()) << text;
    }
    // A missing file yields no key, and an empty path has its own fixed problem text.
    EXPECT_EQ(readKeyFile("/nonexistent/kora/key").key, "");
    EXPECT_EQ(readKeyFile("").problem, "no KeyFile is set");
}

}  // namespace
}  // namespace kora::web
