#include "app/vxr/port_target.h"

#include <cstdlib>
#include <map>
#include <memory>

#include "serial/serial_port.h"

namespace kora {

namespace {

bool comDirectorySet() {
    const char* dir = std::getenv("KC_COMDIR");
    return dir != nullptr && *dir != '\0';
}

std::string endpointText(const serial::PortTarget& target) {
    const bool ipv6 = target.host.find(':') != std::string::npos;
    const std::string host = ipv6 ? "[" + target.host + "]" : target.host;
    return "tcp:" + host + ":" + std::to_string(target.port);
}

}  // namespace

PortTargetText describePortTarget(int comNumber, const Locations& locations) {
    PortTargetText result;
    if (comDirectorySet()) {
        result.text = serial::comDevicePath(comNumber);
        result.source = "KC_COMDIR";
        return result;
    }
    const std::optional<std::string> name = locations.portName(comNumber);
    if (!name) {
        result.text = serial::comDevicePath(comNumber);
        result.source = "default";
        return result;
    }
    result.source = "[Ports] COM" + std::to_string(comNumber);
    const std::optional<serial::PortTarget> target = serial::parsePortName(*name, &result.error);
    if (!target) {
        result.text = *name;
        return result;
    }
    result.tcp = target->tcp;
    result.text = target->tcp ? endpointText(*target) : target->path;
    return result;
}

std::function<std::string(int comNumber)> portTargetsOnce(const Locations& locations) {
    auto known = std::make_shared<std::map<int, std::string>>();
    return [&locations, known](int comNumber) {
        auto it = known->find(comNumber);
        if (it == known->end())
            it = known->emplace(comNumber, describePortTarget(comNumber, locations).text).first;
        return it->second;
    };
}

}  // namespace kora
