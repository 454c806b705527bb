// Port names: a device path or tcp:HOST:PORT, and the default device of COM n.
#include "serial/port_name.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>

namespace kora::serial {

namespace {

bool fail(std::string* why, const char* text) {
    if (why != nullptr) *why = text;
    return false;
}

bool hostNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

bool parseTcpPort(std::string_view text, std::uint16_t& port, std::string* why) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || last != end || value < 1 || value > 65535)
        return fail(why, "the TCP port must be a number from 1 to 65535");
    port = static_cast<std::uint16_t>(value);
    return true;
}

// HOST:PORT after "tcp:"; an IPv6 literal comes in brackets.
bool parseTcpEndpoint(std::string_view rest, PortTarget& target, std::string* why) {
    std::string_view host;
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return fail(why, "an IPv6 address is written [ADDRESS]:PORT");
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
        in6_addr address{};
        if (::inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1)
            return fail(why, "not an IPv6 address between the brackets");
    } else {
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos)
            return fail(why, "write tcp:HOST:PORT (an IPv6 address in brackets)");
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), hostNameCharacter))
            return fail(why, "not a host name or IPv4 address");
    }
    target.tcp = true;
    target.host = std::string(host);
    return parseTcpPort(port, target.port, why);
}

bool printableCharacter(char c) {
    return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
}

}  // namespace

std::optional<PortTarget> parsePortName(std::string_view name, std::string* why) {
    PortTarget target;
    if (!std::all_of(name.begin(), name.end(), printableCharacter)) {
        fail(why, "control characters in the name");
        return std::nullopt;
    }
    constexpr std::string_view kTcp = "tcp:";
    if (name.substr(0, kTcp.size()) == kTcp) {
        if (!parseTcpEndpoint(name.substr(kTcp.size()), target, why)) return std::nullopt;
        return target;
    }
    if (name.empty() || name.front() != '/' || name.back() == '/') {
        fail(why, "not a device path (/dev/...) or tcp:HOST:PORT");
        return std::nullopt;
    }
    target.path = std::string(name);
    return target;
}

std::string comDevicePath(int comNumber, const std::optional<std::string>& comDir) {
    std::string dir;
    if (comDir) {
        dir = *comDir;
    } else if (const char* env = std::getenv("KC_COMDIR"); env != nullptr) {
        dir = env;
    }
    // An empty KC_COMDIR counts as unset.
    if (!dir.empty()) return dir + "/com" + std::to_string(comNumber);
    return "/dev/ttyS" + std::to_string(comNumber - 1);
}

std::string printablePortName(std::string_view name) {
    std::string shown;
    for (char c : name) shown += printableCharacter(c) ? c : '?';
    return shown;
}

}  // namespace kora::serial
