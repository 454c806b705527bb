// What the main window keeps per driver besides the device state: the one
// WM_COPYDATA reply in flight and the hooks other parts hang on the window.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

namespace kora {

constexpr uint32_t kCopyDataTextSize = 513;  // cbData of a packed text

// The partner's answer to our last packed message, kept until our send returns.
struct ExtReply {
    uint16_t result = 0;
    std::array<char, kCopyDataTextSize> text{};
};

// Work that belongs to other parts but runs from the main window.
struct WindowHooks {
    std::function<void(int timerId)> timer;      // timers 5 and 7 (and any other)
    std::function<void(int commandId)> command;  // menu commands the core does not handle
    std::function<void()> panelStop;             // the panel's own stop at shutdown
    // Writes one panel option ("Keyboard", ...) to the profile's Dialog section.
    std::function<void(std::string_view key, bool on)> writePanelOption;
    // NEXUS took the registration: at start-up, or when found again.
    std::function<void()> registered;
};

}  // namespace kora
