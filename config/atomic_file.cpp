/*
 * Reads whole regular files without blocking and replaces files crash-safely by writing a
 * temporary file beside them, flushing it and renaming it over the target. Temporary names are
 * built from temporaryPrefix plus mkostemp's six characters, the same pattern isTemporaryOf
 * matches, so removeStaleTemporaries can find files left by interrupted writes. linkTarget
 * resolves symbolic links first, so writes, folder probes and cleanup act on the file a link leads
 * to.
 */
#include "config/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace kora {

static FileRead unreadable(std::string why) {
    FileRead result;
    result.status = FileRead::Status::kUnreadable;
    result.error = std::move(why);
    return result;
}

static std::string errorText(int error) {
    return std::strerror(error);
}

// Reads up to maxBytes; false when a read fails.
static bool readUpTo(int fd, size_t maxBytes, std::string& bytes) {
    char chunk[4096];
    while (bytes.size() < maxBytes) {
        // Each read asks for at most what is still allowed, so bytes never grows past maxBytes.
        const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, maxBytes - bytes.size()));
        // A read interrupted by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

FileRead readRegularFile(const std::string& path, size_t maxBytes) {
    // O_NONBLOCK keeps opening a FIFO from waiting for a writer; fstat then rejects anything that
    // is not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file or a missing folder on the path gives the default FileRead, whose status
        // is kMissing.
        if (errno == ENOENT || errno == ENOTDIR) return FileRead{};
        return unreadable(errorText(errno));
    }
    FileRead result;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        result = unreadable(errorText(errno));
    } else if (!S_ISREG(st.st_mode)) {
        result = unreadable("not a regular file");
    } else if (!readUpTo(fd, maxBytes, result.bytes)) {
        // errno is read here, before close, so it still holds the failed read's reason.
        result = unreadable(errorText(errno));
    } else {
        result.status = FileRead::Status::kRead;
    }
    ::close(fd);
    return result;
}

std::optional<std::string> readWholeFile(const std::string& path, size_t maxBytes) {
    FileRead file = readRegularFile(path, maxBytes);
    if (file.status != FileRead::Status::kRead) return std::nullopt;
    return std::move(file.bytes);
}

static std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    // E.g. "a.ini" gives ".", "/a.ini" gives "/", "cfg/a.ini" gives "cfg".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

static std::string fileNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name mkostemp gives a temporary of path, before the six letters or digits.
static std::string temporaryPrefix(const std::string& path) {
    // E.g. "cfg/a.ini" gives ".a.ini.", so its temporaries look like ".a.ini.Ab12Cd".
    return "." + fileNameOf(path) + ".";
}

static constexpr size_t kTemporarySuffix = 6;  // mkostemp's "XXXXXX"

static bool isTemporaryOf(std::string_view name, const std::string& prefix) {
    // The exact length check means a prefix of 7 characters matches only names of 13 characters.
    if (name.size() != prefix.size() + kTemporarySuffix || name.substr(0, prefix.size()) != prefix)
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

static bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may accept fewer bytes than asked; the rest is sent on the next pass.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A replaced file keeps its permissions; a new one gets the usual rw-r--r--.
static mode_t modeFor(const std::string& path) {
    struct stat st {};
    // Only permission bits are kept; a new file needs the explicit 0644 because mkostemp creates
    // it readable by its owner alone.
    if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
    return 0644;
}

// Makes the rename itself survive a crash.
static void syncDirectory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be opened is skipped; the rename has already taken place.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Symbolic links followed at most; the system's own limit (ELOOP) is 40.
static constexpr int kMaxLinks = 40;

std::string linkTarget(const std::string& path) {
    std::string at = path;
    for (int hops = 0; hops < kMaxLinks; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        // A link reporting size 0 gets a PATH_MAX buffer; the extra byte lets a result filling the
        // buffer be recognised as cut short.
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) return path;
        const std::string next(target.data(), static_cast<size_t>(n));
        if (next.empty()) return path;
        // A relative target is taken from the link's own folder, e.g. "cfg/a.ini" pointing to
        // "b.ini" continues at "cfg/b.ini".
        at = next.front() == '/' ? next : directoryOf(at) + "/" + next;
    }
    return path;
}

static bool failed(std::string* why, int error) {
    if (why != nullptr) *why = errorText(error);
    return false;
}

// A new temporary beside path, named as removeStaleTemporaries finds them.
static int createTemporary(const std::string& path, std::vector<char>& name) {
    const std::string pattern =
        directoryOf(path) + "/" + temporaryPrefix(path) + std::string(kTemporarySuffix, 'X');
    name.assign(pattern.begin(), pattern.end());
    // mkostemp replaces the X characters in place, so name holds the real temporary path
    // afterwards.
    name.push_back('\0');
    return ::mkostemp(name.data(), O_CLOEXEC);
}

bool writeFileAtomically(const std::string& path, std::string_view bytes, std::string* why) {
    // Through a link: the rename must replace the file, not the link.
    const std::string file = linkTarget(path);
    std::vector<char> name;
    const int fd = createTemporary(file, name);
    if (fd < 0) return failed(why, errno);
    const bool written =
        ::fchmod(fd, modeFor(file)) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    int error = written ? 0 : errno;
    // The first error is kept; a failing close counts because it can report a write that did not
    // reach the file.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(name.data(), file.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(name.data());
        return failed(why, error);
    }
    syncDirectory(directoryOf(file));
    return true;
}

bool writeFileIfChanged(const std::string& path, std::string_view bytes, std::string* why) {
    // One byte more than wanted tells a longer file from an equal one.
    const FileRead old = readRegularFile(path, bytes.size() + 1);
    if (old.status == FileRead::Status::kRead && old.bytes == bytes) return true;
    return writeFileAtomically(path, bytes, why);
}

std::string folderProblem(const std::string& path) {
    std::vector<char> name;
    // The temporary is made beside the link's target, the same folder writeFileAtomically writes
    // into.
    const int fd = createTemporary(linkTarget(path), name);
    if (fd < 0) return errorText(errno);
    ::close(fd);
    ::unlink(name.data());
    return {};
}

static int removeStaleTemporariesBeside(const std::string& path) {
    const std::string dir = directoryOf(path);
    const std::string prefix = temporaryPrefix(path);
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return 0;
    int removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        // Only regular files: a directory or FIFO of that name is not one of ours.
        struct stat st {};
        // Entries are examined without following links, so a link with a matching name is left
        // alone.
        if (!isTemporaryOf(entry->d_name, prefix) ||
            ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(listing);
    return removed;
}

int removeStaleTemporaries(const std::string& path) {
    const std::string file = linkTarget(path);
    // The link's own folder is searched as well as the target's folder, when they differ.
    int removed = removeStaleTemporariesBeside(path);
    if (file != path) removed += removeStaleTemporariesBeside(file);
    return removed;
}

}  // namespace kora
