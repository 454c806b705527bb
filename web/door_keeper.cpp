#include "web/door_keeper.h"

#include "core/commands.h"

namespace kora::web {

DoorKeeper::DoorKeeper(Driver& d, ViewDoor& door, StatusContext context)
    : d_(d), door_(door), publisher_(d, std::move(context)) {
    door_.publish(publisher_.current(), "");
}

// A command goes through command entry as NEXUS's would: every rule of the
// driver applies.
void DoorKeeper::serve(bool look) {
    ViewDoor::Work work = door_.takeWork();
    for (const auto& [level, line] : work.lines) d_.env.debug.fault(level, line);
    for (const std::string& command : work.commands) {
        d_.debugLog("Web command [%s]", command.c_str());
        commandEntry(d_, command.c_str());
    }
    if (!(look || work.lookWanted || !work.commands.empty() || door_.streamsOpen())) return;
    if (std::optional<ViewPublisher::Update> update = publisher_.update())
        door_.publish(std::move(update->snapshot), update->events);
    door_.looked();
}

}  // namespace kora::web
