// What the web page and its API show of the driver, taken from its view on
// the driver's thread: the names of its sources and destinations, a snapshot
// of the destinations and the status that never changes once taken, and the
// events of what changed from one snapshot to the next. The web's own thread
// reads only snapshots.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/driver_view.h"
#include "status/driver_status.h"

namespace kora::web {

// The driver at one moment, as the views show it. Immutable once published;
// the JSON of the tables is made once, when first asked for.
class ViewSnapshot {
  public:
    uint64_t version = 0;
    DriverStatus status;
    bool virtualRouting = false;
    std::shared_ptr<const NameLists> names;
    std::vector<DestinationView> rows;  // destinations 1..n

    bool sourceValid(int32_t n) const { return n >= 0 && n <= status.sources; }
    bool destValid(int32_t n) const { return n >= 1 && n <= status.destinations; }
    // GET /api/tallies and /api/sources.
    const std::string& talliesJson() const;
    const std::string& sourcesJson() const;

  private:
    mutable std::once_flag talliesOnce_, sourcesOnce_;
    mutable std::string tallies_, sources_;
};

// One destination's JSON object, as the tallies list and its events show it.
std::string destinationJson(const DestinationView& row, const NameLists& names,
                            bool virtualRouting);
// One server-sent event.
std::string sseEvent(std::string_view name, std::string_view data);
// The status as an event, with its ages as of `now` (seconds since the epoch).
std::string statusEvent(const DriverStatus& status, int64_t now);
// A new stream's first events: status, sources and every destination.
std::string streamOpening(const ViewSnapshot& s, int64_t now);

// Takes snapshots on the driver's thread and tells what changed between them.
class ViewPublisher {
  public:
    ViewPublisher(DriverView& view, StatusContext context);
    ~ViewPublisher();
    ViewPublisher(const ViewPublisher&) = delete;
    ViewPublisher& operator=(const ViewPublisher&) = delete;

    // A snapshot of now with the events since the last one (one per
    // destination whose tally, lock, virtual entry or name changed, the status
    // when a fact in it changed, the clock alone being no change, the sources
    // when a name changed); nothing when nothing changed.
    struct Update {
        std::shared_ptr<const ViewSnapshot> snapshot;
        std::string events;
    };
    std::optional<Update> update();
    std::shared_ptr<const ViewSnapshot> current() const { return current_; }

  private:
    void heard(const ViewEvent& event);
    bool rowsDiffer(int32_t destinations) const;
    std::shared_ptr<ViewSnapshot> take(const DriverStatus& status) const;

    DriverView& view_;
    StatusContext context_;
    int subscription_ = 0;
    // What the view told of since the last snapshot.
    bool rowsTold_ = false;
    bool namesTold_ = false;
    std::shared_ptr<const ViewSnapshot> current_;
};

}  // namespace kora::web
