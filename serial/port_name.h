// Where COM n is reached: the name of its device or TCP endpoint, read from
// the machine's configuration, or the default device of the number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kora::serial {

struct Transport;  // link.h: what a kind of port is made of

// Where COM n is reached.
struct PortTarget {
    const Transport* transport = nullptr;  // its kind, chosen when the name is read
    std::string path;                      // a device path
    std::string host;                      // a host name or address literal (without brackets)
    std::uint16_t port = 0;

    std::string_view kind() const;  // "terminal", "tcp"; empty for no target
    std::string name() const;       // as it is written: "/dev/ttyUSB0", "tcp:[::1]:4001"
};

// Reads a port name: an absolute device path, or tcp:HOST:PORT with a host
// name, an IPv4 literal or an [IPv6] literal in brackets, and a port from 1
// to 65535. Anything else gives nothing and a reason in *why.
std::optional<PortTarget> parsePortName(std::string_view name, std::string* why = nullptr);

// The target of a device path that is not read from a name: the default
// device of a COM number, or one in $KC_COMDIR.
PortTarget deviceTarget(std::string path);

// The device file of COM n (1-based): <comDir>/com<n> when a directory is
// given or $KC_COMDIR is set, else /dev/ttyS<n-1>.
std::string comDevicePath(int comNumber, const std::optional<std::string>& comDir = std::nullopt);

// The name as a debug line may show it: control characters become '?'.
std::string printablePortName(std::string_view name);

}  // namespace kora::serial
