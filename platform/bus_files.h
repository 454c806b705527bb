// The desktop directory and the small handle files kept in it: nexus.hwnd
// (written by NEXUS, read by drivers) and vxr_%03d.hwnd (a driver's window).
// Each holds one window handle as 8 lowercase hex digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/hwnd.h"

namespace kora::bus {

// $KORA_DESKTOP, else $XDG_RUNTIME_DIR/kora, else /tmp/kora-<uid>.
std::string defaultDesktopDir();

// Creates the directory with mode 0700 when missing. Fails (with a reason in
// *error) when it cannot be created or is not a directory owned by us.
bool ensureDesktopDir(const std::string& dir, std::string* error);

// "0000abcd"
std::string formatHwnd(Hwnd window);
// 1 to 8 hex digits, surrounding white space allowed; nullopt otherwise.
std::optional<Hwnd> parseHwnd(std::string_view text);

// The window in <desktop>/nexus.hwnd, or 0 when missing or unreadable.
Hwnd nexusHwnd(const std::string& desktop);
Hwnd nexusHwnd();
// Writes <desktop>/nexus.hwnd (the NEXUS side); removes it for 0.
bool writeNexusHwnd(const std::string& desktop, Hwnd window);

// Writes <desktop>/vxr_%03d.hwnd for the device, or removes it for 0.
bool setVxrHwnd(const std::string& desktop, int device, Hwnd window);
bool setVxrHwnd(int device, Hwnd window);
// The window in <desktop>/vxr_%03d.hwnd, or 0.
Hwnd vxrHwnd(const std::string& desktop, int device);

// Writes content to a temporary file beside path, flushes it and renames it
// over path, so a reader sees the old or the new file, never a part.
bool writeFileAtomically(const std::string& path, std::string_view content);

}  // namespace kora::bus
