/*
 * Wires the web page into the driver. startWebSurface reads the [Web] profile, checks the listen
 * address, key and certificate, and builds a WebSurface, logging through view.fault and returning
 * nullptr on any failure. The door's wake callback queues keeper_.serve() onto the Qt thread that
 * owns context_, so the server's thread never calls into the keeper directly. An aboutToBlock hook
 * serves again whenever event streams are open.
 */
#include "web/web_surface.h"

#include <QAbstractEventDispatcher>
#include <QObject>

#include "common/format.h"
#include "config/device_profile.h"

namespace kora::web {

namespace {

WebAccess accessFrom(DriverView& view, const WebProfile& profile) {
    WebAccess access;
    access.openView = profile.openView;
    const KeyFileRead key = readKeyFile(profile.keyFile);
    access.key = key.key;
    if (key.key.empty())
        view.fault(LogLevel::kWarning,
                   format("Web: %s; nobody can route or lock from the page", key.problem.c_str()));
    else if (!key.problem.empty())
        view.fault(LogLevel::kWarning, "Web: " + key.problem);
    return access;
}

}  // namespace

// context_ is made on the constructing thread, so the queued lambda later runs on that thread's
// event loop, whichever thread called the door.
WebSurface::WebSurface(DriverView& view, WebAccess access, StatusContext status)
    : context_(std::make_unique<QObject>()),
      door_([this] {
          // From the web's thread: the keeper runs on the driver's loop.
          QMetaObject::invokeMethod(
              context_.get(), [this] { keeper_.serve(); }, Qt::QueuedConnection);
      }),
      keeper_(view, door_, status) {
    // aboutToBlock fires each time this thread's dispatcher is about to wait, so while streams are
    // open serve runs at every pause of the loop and not only on a wake; the connection ends with
    // context_.
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                     context_.get(), [this] {
                         if (door_.streamsOpen()) keeper_.serve();
                     });
    // The server is made last, after door_ and keeper_ are in place, and listens only when
    // startWebSurface calls listen.
    server_ = std::make_unique<WebServer>(door_, std::move(access), status.nowMs);
}

WebSurface::~WebSurface() {
    server_.reset();  // the web's thread ends first: nothing wakes the keeper after
}

std::unique_ptr<WebSurface> startWebSurface(DriverView& view, const Locations& locations,
                                            StatusContext status) {
    const int device = view.facts().device;
    const WebProfile profile = readWebProfile(device, locations);
    // A profile without a [Web] section leaves the page off without logging anything.
    if (!profile.present) return nullptr;
    const std::optional<ListenAddress> address = parseListen(profile.listen, device);
    if (!address) {
        view.fault(LogLevel::kError,
                   format("Web: Listen=%s is no PORT or HOST:PORT; the page is off",
                          profile.listen.c_str()));
        return nullptr;
    }
    // A certificate that cannot be used never falls back to clear text: the
    // key would travel in it.
    const TlsFilesRead tls = readTlsFiles(profile.certificateFile, profile.certificateKeyFile);
    if (!tls.problem.empty()) {
        view.fault(LogLevel::kError, "Web: " + tls.problem + "; the page is off");
        return nullptr;
    }
    const TlsPem pem{tls.certificate, tls.key};
    // A missing or weak key is only a warning: the surface still starts, with an empty key when
    // none could be read.
    auto surface = std::make_unique<WebSurface>(view, accessFrom(view, profile), std::move(status));
    std::string error;
    // The PEM pair is passed only when files were named, which makes the server speak HTTPS.
    if (!surface->server().listen(*address, tls.wanted ? &pem : nullptr, error)) {
        view.fault(LogLevel::kError, format("Web: cannot listen on %s: %s; the page is off",
                                            listenText(*address).c_str(), error.c_str()));
        return nullptr;
    }
    ListenAddress shown = *address;
    // The port shown is the one actually bound, so Listen with port 0 reports the system's choice.
    shown.port = surface->server().port();
    if (tls.wanted)
        view.fault(LogLevel::kInfo, "Web: the page is at https://" + listenText(shown) + "/");
    else
        view.fault(LogLevel::kInfo,
                   "Web: the page is at http://" + listenText(shown) + "/ (without TLS)");
    return surface;
}

}  // namespace kora::web
