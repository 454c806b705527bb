// Where COM n is reached: the name of its device or TCP endpoint, read from
// the machine's configuration, or the default device of the number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kora::serial {

// Where COM n is reached.
struct PortTarget {
    bool tcp = false;
    std::string path;  // device path
    std::string host;  // TCP: host name or address literal (without brackets)
    std::uint16_t port = 0;
};

// Reads a port name: an absolute device path, or tcp:HOST:PORT with a host
// name, an IPv4 literal or an [IPv6] literal in brackets, and a port from 1
// to 65535. Anything else gives nothing and a reason in *why.
std::optional<PortTarget> parsePortName(std::string_view name, std::string* why = nullptr);

// The device file of COM n (1-based): <comDir>/com<n> when a directory is
// given or $KC_COMDIR is set, else /dev/ttyS<n-1>.
std::string comDevicePath(int comNumber, const std::optional<std::string>& comDir = std::nullopt);

// The name as a debug line may show it: control characters become '?'.
std::string printablePortName(std::string_view name);

}  // namespace kora::serial
