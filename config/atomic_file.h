// Whole-file reads and crash-safe whole-file writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kora {

// One of our files as read: its bytes, or why there are none. The file is
// opened without blocking and must be a regular file, so a FIFO or a device
// at its path is reported, never waited on.
struct FileRead {
    enum class Status { kRead, kMissing, kUnreadable };
    Status status = Status::kMissing;
    std::string bytes;  // at most maxBytes of them
    std::string error;  // why an existing file could not be read
};
FileRead readRegularFile(const std::string& path, size_t maxBytes = static_cast<size_t>(-1));

// The file's bytes (at most maxBytes of them), or nothing when it is missing
// or cannot be read.
std::optional<std::string> readWholeFile(const std::string& path,
                                         size_t maxBytes = static_cast<size_t>(-1));

// Replaces path with bytes so that a crash or a full disk leaves either the old
// file or the new one, never a mix: the bytes go to a temporary file in the same
// directory, are flushed to disk and the temporary file is renamed over path.
// A path that is a symbolic link is written through it: the file it leads to
// is replaced, and the link stays. False when any step fails, with the
// system's reason in *why; the old file is then untouched.
bool writeFileAtomically(const std::string& path, std::string_view bytes,
                         std::string* why = nullptr);

// writeFileAtomically, unless path is a regular file that already holds
// exactly bytes: then nothing is written (no rename, no flush to disk).
bool writeFileIfChanged(const std::string& path, std::string_view bytes,
                        std::string* why = nullptr);

// The file a path leads to: path itself, or the end of its chain of symbolic
// links (which need not exist yet). A chain that loops or runs too long gives
// path back, and the write then fails as the system says.
std::string linkTarget(const std::string& path);

// Why no new file can be written beside path (its folder is missing, is no
// folder, or refuses a new file), as the system says; empty when one can.
// Tried by making and removing a temporary file, so it holds for root and on
// a read-only file system alike.
std::string folderProblem(const std::string& path);

// Removes what writes of path cut short left behind: the temporary files
// "." + file name + "." + six letters or digits beside it, and beside the
// file it leads to when it is a symbolic link. The number removed.
int removeStaleTemporaries(const std::string& path);

}  // namespace kora
