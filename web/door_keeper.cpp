#include "web/door_keeper.h"

namespace kora::web {

DoorKeeper::DoorKeeper(DriverView& view, ViewDoor& door, StatusContext context)
    : view_(view), door_(door), publisher_(view, std::move(context)) {
    door_.publish(publisher_.current(), "");
}

// A command goes through command entry as NEXUS's would: every rule of the
// driver applies.
void DoorKeeper::serve(bool look) {
    ViewDoor::Work work = door_.takeWork();
    for (const auto& [level, line] : work.lines) view_.writeLine(level, line);
    for (const std::string& command : work.commands) {
        view_.debugLine("Web command [" + command + "]");
        view_.enterCommand(command);
    }
    if (!(look || work.lookWanted || !work.commands.empty() || door_.streamsOpen())) return;
    if (std::optional<ViewPublisher::Update> update = publisher_.update())
        door_.publish(std::move(update->snapshot), update->events);
    door_.looked();
}

}  // namespace kora::web
