// Port names: each transport reads its own (a device path, tcp:HOST:PORT);
// the default device of COM n.
#include "serial/port_name.h"

#include <algorithm>
#include <cstdlib>

#include "serial/link.h"

namespace kora::serial {

namespace {

// The cast makes bytes of 0x80 and above count as printable; only those below 0x20 and 0x7F are
// refused.
bool printableCharacter(char c) {
    return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The transport whose prefix starts the name, else the one without a prefix.
const Transport& transportOfName(std::string_view name) {
    // Prefixed transports are tried in array order and the first match wins; if none matches, the
    // last one with an empty prefix is used, or the first entry if there is none.
    const Transport* plain = kTransports[0];
    for (const Transport* t : kTransports) {
        if (t->prefix.empty())
            plain = t;
        else if (startsWith(name, t->prefix))
            return *t;
    }
    return *plain;
}

// "not a device path (/dev/...) or tcp:HOST:PORT"
std::string notAnyForm() {
    // With two transports, the result is "not " followed by the first form, then " or " and the
    // second.
    std::string text = "not";
    for (const Transport* t : kTransports)
        text += std::string(t == kTransports[0] ? " " : " or ") + std::string(t->form);
    return text;
}

}  // namespace

std::string_view PortTarget::kind() const {
    return transport != nullptr ? transport->kind : std::string_view{};
}

std::string PortTarget::name() const {
    return transport != nullptr ? transport->name(*this) : std::string{};
}

std::optional<PortTarget> parsePortName(std::string_view name, std::string* why) {
    std::string reason;
    // Control characters are refused before any transport sees the name.
    if (!std::all_of(name.begin(), name.end(), printableCharacter)) {
        if (why != nullptr) *why = "control characters in the name";
        return std::nullopt;
    }
    PortTarget target;
    target.transport = &transportOfName(name);
    // The transport reads the name with its prefix removed, so "tcp:h:1" reaches it as "h:1".
    if (!target.transport->read(name.substr(target.transport->prefix.size()), target, &reason)) {
        // A transport that gives no reason gets the message listing every form.
        if (why != nullptr) *why = reason.empty() ? notAnyForm() : reason;
        return std::nullopt;
    }
    return target;
}

PortTarget deviceTarget(std::string path) {
    PortTarget target;
    target.transport = &terminalTransport;
    target.path = std::move(path);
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
    // COM numbers are 1-based, so COM 3 maps to /dev/ttyS2, while a directory "/x" gives
    // "/x/com3".
    return "/dev/ttyS" + std::to_string(comNumber - 1);
}

std::string printablePortName(std::string_view name) {
    std::string shown;
    for (char c : name) shown += printableCharacter(c) ? c : '?';
    return shown;
}

}  // namespace kora::serial
