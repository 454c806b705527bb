/*
 * Finds the desktop directory and keeps the small handle files in it. A handle file holds one
 * window handle as text: parseHwnd() reads it and formatHwnd() writes it. Writes go through
 * writeFileAtomically(), and writing handle 0 removes the file. Reading gives 0 for a missing,
 * oversized or unparsable file, so 0 doubles as "no window".
 */
#include "platform/bus_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace kora::bus {
namespace {

std::string handleFilePath(const std::string& desktop, std::string_view name) {
    return desktop + "/" + std::string(name);
}

std::string vxrFileName(int device) {
    char name[32];
    // Device 7 gives "vxr_007.hwnd"; a device above 999 is printed in full, e.g. "vxr_1234.hwnd".
    std::snprintf(name, sizeof name, "vxr_%03d.hwnd", device);
    return name;
}

// A handle is 8 digits; a file much longer than that is not a handle file,
// and is not read further.
constexpr std::streamsize kMaxHandleFile = 256;

Hwnd readHandleFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    char text[kMaxHandleFile + 1];
    // Asks for one byte more than the limit. A gcount of 257 proves the file is longer than 256
    // bytes, and it is rejected without being read further.
    in.read(text, sizeof text);
    const std::streamsize length = in.gcount();
    if (length > kMaxHandleFile) return 0;
    return parseHwnd(std::string_view(text, static_cast<std::size_t>(length))).value_or(0);
}

bool writeOrRemoveHandleFile(const std::string& path, Hwnd window) {
    // A file already missing counts as removed.
    if (window == 0) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    return writeFileAtomically(path, formatHwnd(window));
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes is treated as failure, so the loop cannot spin without progress.
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string defaultDesktopDir() {
    // An empty variable counts as unset.
    if (const char* dir = std::getenv("KORA_DESKTOP"); dir && *dir) return dir;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/kora";
    return "/tmp/kora-" + std::to_string(::getuid());
}

bool ensureDesktopDir(const std::string& dir, std::string* error) {
    // EEXIST is not trusted here; the lstat() checks below decide whether the existing entry is
    // usable.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // lstat() does not follow links, so a symlink to a directory fails the S_ISDIR test.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (error) *error = dir + " is not a directory";
        return false;
    }
    // /tmp/kora-<uid> is a predictable name in a shared directory: a directory
    // planted there by someone else must not receive our sockets.
    if (st.st_uid != ::geteuid()) {
        if (error) *error = dir + " belongs to another user";
        return false;
    }
    return true;
}

std::string formatHwnd(Hwnd window) {
    char text[16];
    // 0xabcd gives "0000abcd"; the 16-byte buffer fits all 8 digits of a 32-bit value and the
    // terminator.
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(window));
    return text;
}

std::optional<Hwnd> parseHwnd(std::string_view text) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    // More than 8 digits is rejected, so the value never needs more than 32 bits.
    if (text.empty() || text.size() > 8) return std::nullopt;
    Hwnd value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        // "1A" goes 0x1, then 0x1 << 4 | 0xA = 0x1a.
        value = (value << 4) | static_cast<Hwnd>(digit);
    }
    return value;
}

Hwnd nexusHwnd(const std::string& desktop) {
    return readHandleFile(handleFilePath(desktop, "nexus.hwnd"));
}

Hwnd nexusHwnd() {
    return nexusHwnd(defaultDesktopDir());
}

bool writeNexusHwnd(const std::string& desktop, Hwnd window) {
    return writeOrRemoveHandleFile(handleFilePath(desktop, "nexus.hwnd"), window);
}

bool setVxrHwnd(const std::string& desktop, int device, Hwnd window) {
    return writeOrRemoveHandleFile(handleFilePath(desktop, vxrFileName(device)), window);
}

bool setVxrHwnd(int device, Hwnd window) {
    return setVxrHwnd(defaultDesktopDir(), device, window);
}

Hwnd vxrHwnd(const std::string& desktop, int device) {
    return readHandleFile(handleFilePath(desktop, vxrFileName(device)));
}

bool writeFileAtomically(const std::string& path, std::string_view content) {
    std::string temp = path + ".XXXXXX";
    // mkstemp fills in the XXXXXX of temp in place. The file lies beside path, so the rename stays
    // on one filesystem.
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    bool written = writeAll(fd, content) && ::fsync(fd) == 0;
    // close() runs even when the write failed, and a failing close() also counts as a failed
    // write.
    written = (::close(fd) == 0) && written;
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace kora::bus
