// Whole-file reads and crash-safe whole-file writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kora {

// The file's bytes (at most maxBytes of them), or nothing when it cannot be
// opened or read.
std::optional<std::string> readWholeFile(const std::string& path,
                                         size_t maxBytes = static_cast<size_t>(-1));

// Replaces path with bytes so that a crash or a full disk leaves either the old
// file or the new one, never a mix: the bytes go to a temporary file in the same
// directory, are flushed to disk and the temporary file is renamed over path.
// False when any step fails; the old file is then untouched.
bool writeFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace kora
