// The one call the program makes: when the device profile has a [Web]
// section, the web surface is started on the driver's loop.
#pragma once

#include <memory>

#include "config/locations.h"
#include "core/driver.h"
#include "status/driver_status.h"
#include "web/web_server.h"

namespace kora::web {

// Reads [Web] and the key, and listens; the status it shows is taken as the
// program's status file is (status). nullptr when there is no [Web] section,
// or when the surface cannot start (the reason is a fault line; the driver
// runs on without its page).
std::unique_ptr<WebServer> startWebSurface(Driver& d, const Locations& locations,
                                           StatusContext status);

}  // namespace kora::web
