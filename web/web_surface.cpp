#include "web/web_surface.h"

#include "config/device_profile.h"

namespace kora::web {

namespace {

WebAccess accessFrom(Driver& d, const WebProfile& profile) {
    WebAccess access;
    access.openView = profile.openView;
    const KeyFileRead key = readKeyFile(profile.keyFile);
    access.key = key.key;
    if (key.key.empty())
        d.fault(LogLevel::kWarning, "Web: %s; nobody can route or lock from the page",
                key.problem.c_str());
    else if (!key.problem.empty())
        d.fault(LogLevel::kWarning, "Web: %s", key.problem.c_str());
    return access;
}

}  // namespace

std::unique_ptr<WebServer> startWebSurface(Driver& d, const Locations& locations,
                                           StatusContext status) {
    const WebProfile profile = readWebProfile(d.state.deviceNumber, locations);
    if (!profile.present) return nullptr;
    const std::optional<ListenAddress> address = parseListen(profile.listen, d.state.deviceNumber);
    if (!address) {
        d.fault(LogLevel::kError, "Web: Listen=%s is no PORT or HOST:PORT; the page is off",
                profile.listen.c_str());
        return nullptr;
    }
    auto server = std::make_unique<WebServer>(d, accessFrom(d, profile), std::move(status));
    std::string error;
    if (!server->listen(*address, error)) {
        d.fault(LogLevel::kError, "Web: cannot listen on %s: %s; the page is off",
                listenText(*address).c_str(), error.c_str());
        return nullptr;
    }
    ListenAddress shown = *address;
    shown.port = server->port();
    d.fault(LogLevel::kInfo, "Web: the page is at http://%s/", listenText(shown).c_str());
    return server;
}

}  // namespace kora::web
