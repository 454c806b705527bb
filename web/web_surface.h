// The one call the program makes: when the device profile has a [Web]
// section, the web surface is started. Its server runs on a thread of its
// own; the driver's side of its door runs on the driver's loop, woken when
// the web hands something over and, while event streams are open, after the
// loop has done its work.
#pragma once

#include <memory>

#include "config/locations.h"
#include "core/driver_view.h"
#include "status/driver_status.h"
#include "web/door_keeper.h"
#include "web/view_door.h"
#include "web/web_server.h"

class QObject;

namespace kora::web {

class WebSurface {
  public:
    WebSurface(DriverView& view, WebAccess access, StatusContext status);
    ~WebSurface();
    WebSurface(const WebSurface&) = delete;
    WebSurface& operator=(const WebSurface&) = delete;

    WebServer& server() { return *server_; }

  private:
    std::unique_ptr<QObject> context_;  // on the driver's thread
    ViewDoor door_;
    DoorKeeper keeper_;
    std::unique_ptr<WebServer> server_;
};

// Reads [Web] and the key, and listens; the status it shows is taken as the
// program's status file is (status). nullptr when there is no [Web] section,
// or when the surface cannot start (the reason is a fault line; the driver
// runs on without its page).
std::unique_ptr<WebSurface> startWebSurface(DriverView& view, const Locations& locations,
                                            StatusContext status);

}  // namespace kora::web
