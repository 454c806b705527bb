// The driver's side of the web's door, on the driver's thread: runs the
// commands the web queued through command entry, writes its lines, and
// publishes a snapshot when something changed and somebody looks.
#pragma once

#include "core/driver_view.h"
#include "web/view_door.h"
#include "web/view_snapshot.h"

namespace kora::web {

class DoorKeeper {
  public:
    DoorKeeper(DriverView& view, ViewDoor& door, StatusContext context);

    // Takes the web's work; looks for changes when a reader waits, a command
    // ran, event streams are open, or `look`.
    void serve(bool look = false);

  private:
    DriverView& view_;
    ViewDoor& door_;
    ViewPublisher publisher_;
};

}  // namespace kora::web
