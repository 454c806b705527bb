/*
 * Tests the window-handle files a desktop directory holds: handles written as eight lowercase hex
 * digits and parsed leniently, nexus.hwnd written and read back, vxr_NNN.hwnd replaced or removed
 * per device, the directory chosen from environment variables, and the directory created with
 * owner-only permissions. Each test uses its own TempDesktop, and EnvironmentGuard puts back any
 * environment variable a test changes.
 */
#include "platform/bus_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/platform/bus_test_support.h"

namespace kora::bus {
namespace {

using testing::TempDesktop;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// True for any existing path, file or directory alike.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Counts entries whose names do not start with a dot, which leaves out "." and "..".
int fileCount(const std::string& dir) {
    int count = 0;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* entry = ::readdir(d))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(d);
    return count;
}

TEST(BusFiles, HandleTextIsEightLowercaseHexDigits) {
    EXPECT_EQ(formatHwnd(0xabc), "00000abc");
    EXPECT_EQ(formatHwnd(0xDEADBEEF), "deadbeef");
    struct Case {
        const char* text;
        std::optional<Hwnd> expected;
    };
    // Surrounding white space and upper case are accepted; empty text, nine digits, a non-hex
    // digit and a 0x prefix are rejected.
    const Case cases[] = {
        {"0012ab00", 0x0012ab00}, {"DEADBEEF\n", 0xdeadbeef},  {" 1f ", 0x1f},
        {"", std::nullopt},       {"123456789", std::nullopt}, {"12g4", std::nullopt},
        {"0x12", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseHwnd(c.text), c.expected) << c.text;
}

TEST(BusFiles, NexusHandleFileIsWrittenAndRead) {
    TempDesktop desktop;
    // With no file yet, the handle reads as 0.
    EXPECT_EQ(nexusHwnd(desktop.path()), 0u);
    ASSERT_TRUE(writeNexusHwnd(desktop.path(), 0x00123401));
    EXPECT_EQ(readFile(desktop.file("nexus.hwnd")), "00123401");
    EXPECT_EQ(nexusHwnd(desktop.path()), 0x00123401u);
    std::ofstream(desktop.file("nexus.hwnd")) << "not a handle";
    EXPECT_EQ(nexusHwnd(desktop.path()), 0u);
    // A handle after a long run of white space is no handle file: it is not
    // read to its end.
    std::ofstream(desktop.file("nexus.hwnd")) << std::string(300, ' ') << "00123401";
    EXPECT_EQ(nexusHwnd(desktop.path()), 0u);
    // 200 spaces before the handle are still read and 300 are not, so the read limit lies between
    // the two.
    std::ofstream(desktop.file("nexus.hwnd")) << std::string(200, ' ') << "00123401\n";
    EXPECT_EQ(nexusHwnd(desktop.path()), 0x00123401u);
}

TEST(BusFiles, VxrHandleFileIsReplacedAtomicallyAndRemovedForZero) {
    TempDesktop desktop;
    ASSERT_TRUE(setVxrHwnd(desktop.path(), 7, 0x0000ab01));
    ASSERT_TRUE(setVxrHwnd(desktop.path(), 7, 0x0000ab02));
    EXPECT_EQ(readFile(desktop.file("vxr_007.hwnd")), "0000ab02");
    EXPECT_EQ(vxrHwnd(desktop.path(), 7), 0x0000ab02u);
    // Only vxr_007.hwnd remains, so the replacing write left no temporary file.
    EXPECT_EQ(fileCount(desktop.path()), 1);  // no temporary file left behind
    // Handle 0 removes the file instead of writing zeros.
    ASSERT_TRUE(setVxrHwnd(desktop.path(), 7, 0));
    EXPECT_FALSE(exists(desktop.file("vxr_007.hwnd")));
    EXPECT_TRUE(setVxrHwnd(desktop.path(), 7, 0));  // removing a missing file is fine
}

// Records each named variable's value, or its absence, at construction; the destructor sets the
// value back or unsets the variable.
class EnvironmentGuard {
  public:
    explicit EnvironmentGuard(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
        }
    }
    ~EnvironmentGuard() {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(BusFiles, DesktopDirectoryComesFromTheEnvironment) {
    // Both variables are restored when the test ends, so later tests see the environment as it
    // was.
    EnvironmentGuard guard{"KORA_DESKTOP", "XDG_RUNTIME_DIR"};
    ::setenv("KORA_DESKTOP", "/some/desk", 1);
    ::setenv("XDG_RUNTIME_DIR", "/run/user/5", 1);
    // Precedence: KORA_DESKTOP, else XDG_RUNTIME_DIR with "/kora" appended, else /tmp/kora-
    // followed by the user id.
    EXPECT_EQ(defaultDesktopDir(), "/some/desk");
    ::unsetenv("KORA_DESKTOP");
    EXPECT_EQ(defaultDesktopDir(), "/run/user/5/kora");
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(defaultDesktopDir(), "/tmp/kora-" + std::to_string(::getuid()));
}

TEST(BusFiles, HandleFilesFollowKoraDesktop) {
    EnvironmentGuard guard{"KORA_DESKTOP"};
    TempDesktop desktop;
    ::setenv("KORA_DESKTOP", desktop.path().c_str(), 1);
    // The overloads without a directory follow KORA_DESKTOP; device 12 is written as the three
    // digits "012".
    ASSERT_TRUE(writeNexusHwnd(desktop.path(), 0x42));
    EXPECT_EQ(nexusHwnd(), 0x42u);
    ASSERT_TRUE(setVxrHwnd(12, 0x43));
    EXPECT_EQ(readFile(desktop.file("vxr_012.hwnd")), "00000043");
}

TEST(BusFiles, DesktopDirectoryIsCreatedPrivate) {
    TempDesktop parent;
    std::string dir = parent.file("desk");
    std::string error;
    ASSERT_TRUE(ensureDesktopDir(dir, &error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // Only the permission bits are compared: owner read, write and search, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(ensureDesktopDir(dir, &error));  // existing is fine
    ::rmdir(dir.c_str());
    // After rmdir, a plain file at the same path must make ensureDesktopDir fail.
    std::ofstream(dir) << "x";
    EXPECT_FALSE(ensureDesktopDir(dir, &error));  // a plain file is not a desktop
}

}  // namespace
}  // namespace kora::bus
