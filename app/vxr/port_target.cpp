/*
 * Works out where a COM port number leads and what chose it. A non-empty $KC_COMDIR comes first
 * and gives the library's device path. Otherwise a [Ports] entry from the Locations is parsed, and
 * with no entry the default device path is used. portTargetsOnce wraps describePortTarget so that
 * each port number is worked out once and then answered from a shared cache.
 */
#include "app/vxr/port_target.h"

#include <cstdlib>
#include <map>
#include <memory>

#include "serial/serial_port.h"

namespace kora {

namespace {

bool comDirectorySet() {
    const char* dir = std::getenv("KC_COMDIR");
    // A set but empty $KC_COMDIR counts as unset, so [Ports] and the default still apply.
    return dir != nullptr && *dir != '\0';
}

void describe(PortTargetText& result, const serial::PortTarget& target) {
    result.text = target.name();
    result.kind = std::string(target.kind());
}

}  // namespace

PortTargetText describePortTarget(int comNumber, const Locations& locations) {
    PortTargetText result;
    // $KC_COMDIR outranks any [Ports] entry, so such an entry is not even looked at.
    if (comDirectorySet()) {
        describe(result, serial::deviceTarget(serial::comDevicePath(comNumber)));
        result.source = "KC_COMDIR";
        return result;
    }
    const std::optional<std::string> name = locations.portName(comNumber);
    if (!name) {
        describe(result, serial::deviceTarget(serial::comDevicePath(comNumber)));
        result.source = "default";
        return result;
    }
    result.source = "[Ports] COM" + std::to_string(comNumber);
    // When the value does not parse, kind stays empty, the raw [Ports] value is shown as text and
    // the parser's reason is left in error.
    const std::optional<serial::PortTarget> target = serial::parsePortName(*name, &result.error);
    if (!target) {
        result.text = *name;
        return result;
    }
    describe(result, *target);
    return result;
}

std::function<std::string(int comNumber)> portTargetsOnce(const Locations& locations) {
    auto known = std::make_shared<std::map<int, std::string>>();
    // Locations is captured by reference and must outlive the returned function. The map sits
    // behind a shared_ptr, so copies of the function share one cache and give the same first
    // answer for a port.
    return [&locations, known](int comNumber) {
        auto it = known->find(comNumber);
        if (it == known->end())
            it = known->emplace(comNumber, describePortTarget(comNumber, locations).text).first;
        return it->second;
    };
}

}  // namespace kora
