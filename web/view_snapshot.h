// What the web page and its API show of the driver, taken on the driver's
// thread: the names of its sources and destinations, a snapshot of the
// destinations and the status that never changes once taken, and the
// events of what changed from one snapshot to the next. The web's own thread
// reads only snapshots.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/driver.h"
#include "status/driver_status.h"

namespace kora::web {

// The names of the device's sources and destinations, as the panel lists them.
class DeviceNames {
  public:
    explicit DeviceNames(Driver& d) : d_(d) {}
    // From the panel's lists when there are any (they follow RM commands);
    // otherwise one name query to NEXUS per number, stopping after a slow one.
    void load();
    // Reads the panel's lists again; true when a name changed.
    bool reloadFromPanel();
    std::string source(int number) const;
    std::string destination(int number) const;
    const std::vector<std::string>& sources() const { return sources_; }
    const std::vector<std::string>& destinations() const { return destinations_; }

  private:
    void loadFromPanel();
    void loadFromNexus();
    Driver& d_;
    std::vector<std::string> sources_;       // index = number
    std::vector<std::string> destinations_;  // index = number
};

struct DestinationRow {
    int number = 0;
    int32_t tally = -1;  // the router's tally; -1 unknown
    bool locked = false;
    bool isVirtual = false;    // at or above FirstVirtual
    int32_t virtualTally = 0;  // the virtual route table's entry
    bool operator==(const DestinationRow&) const = default;
};

// Names by number (index 0 unused), shared by the snapshots until one changes.
struct NameLists {
    std::vector<std::string> sources;
    std::vector<std::string> destinations;
};

// The driver at one moment, as the views show it. Immutable once published;
// the JSON of the tables is made once, when first asked for.
class ViewSnapshot {
  public:
    uint64_t version = 0;
    DriverStatus status;
    bool virtualRouting = false;
    std::shared_ptr<const NameLists> names;
    std::vector<DestinationRow> rows;  // destinations 1..n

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
std::string destinationJson(const DestinationRow& row, const NameLists& names, bool virtualRouting);
// One server-sent event.
std::string sseEvent(std::string_view name, std::string_view data);
// The status as an event, with its ages as of `now` (seconds since the epoch).
std::string statusEvent(const DriverStatus& status, int64_t now);
// A new stream's first events: status, sources and every destination.
std::string streamOpening(const ViewSnapshot& s, int64_t now);

// Takes snapshots on the driver's thread and tells what changed between them.
class ViewPublisher {
  public:
    ViewPublisher(Driver& d, StatusContext context);

    // The names may have changed (the panel's lists did).
    void namesChanged() { namesDirty_ = true; }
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
    std::shared_ptr<ViewSnapshot> take(const DriverStatus& status) const;

    Driver& d_;
    StatusContext context_;
    DeviceNames names_;
    std::shared_ptr<const NameLists> nameLists_;
    bool namesDirty_ = false;
    std::shared_ptr<const ViewSnapshot> current_;
};

}  // namespace kora::web
