#include "web/web_surface.h"

#include <QAbstractEventDispatcher>
#include <QObject>

#include "config/device_profile.h"
#include "core/panel_controls.h"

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

WebSurface::WebSurface(Driver& d, WebAccess access, StatusContext status)
    : context_(std::make_unique<QObject>()),
      namesChanged_(std::make_shared<bool>(false)),
      door_([this] {
          // From the web's thread: the keeper runs on the driver's loop.
          QMetaObject::invokeMethod(
              context_.get(), [this] { keeper_.serve(); }, Qt::QueuedConnection);
      }),
      keeper_(d, door_, status) {
    // The panel's lists hold the names; the listener may outlive the surface.
    d.env.panel.addListener([flag = namesChanged_](int id) {
        if (id == kCtlSourceList || id == kCtlDestList) *flag = true;
    });
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                     context_.get(), [this] {
                         if (*namesChanged_) {
                             *namesChanged_ = false;
                             keeper_.namesChanged();
                         }
                         if (door_.streamsOpen()) keeper_.serve();
                     });
    server_ = std::make_unique<WebServer>(door_, std::move(access), status.nowMs);
}

WebSurface::~WebSurface() {
    server_.reset();  // the web's thread ends first: nothing wakes the keeper after
}

std::unique_ptr<WebSurface> startWebSurface(Driver& d, const Locations& locations,
                                            StatusContext status) {
    const WebProfile profile = readWebProfile(d.state.deviceNumber, locations);
    if (!profile.present) return nullptr;
    const std::optional<ListenAddress> address = parseListen(profile.listen, d.state.deviceNumber);
    if (!address) {
        d.fault(LogLevel::kError, "Web: Listen=%s is no PORT or HOST:PORT; the page is off",
                profile.listen.c_str());
        return nullptr;
    }
    // A certificate that cannot be used never falls back to clear text: the
    // key would travel in it.
    const TlsFilesRead tls = readTlsFiles(profile.certificateFile, profile.certificateKeyFile);
    if (!tls.problem.empty()) {
        d.fault(LogLevel::kError, "Web: %s; the page is off", tls.problem.c_str());
        return nullptr;
    }
    const TlsPem pem{tls.certificate, tls.key};
    auto surface = std::make_unique<WebSurface>(d, accessFrom(d, profile), std::move(status));
    std::string error;
    if (!surface->server().listen(*address, tls.wanted ? &pem : nullptr, error)) {
        d.fault(LogLevel::kError, "Web: cannot listen on %s: %s; the page is off",
                listenText(*address).c_str(), error.c_str());
        return nullptr;
    }
    ListenAddress shown = *address;
    shown.port = surface->server().port();
    if (tls.wanted)
        d.fault(LogLevel::kInfo, "Web: the page is at https://%s/", listenText(shown).c_str());
    else
        d.fault(LogLevel::kInfo, "Web: the page is at http://%s/ (without TLS)",
                listenText(shown).c_str());
    return surface;
}

}  // namespace kora::web
