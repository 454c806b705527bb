// What the views of the driver (the operator panel, the web page, the status
// file) see of it and how they act on it: a snapshot of what they show, the
// events of what changed, delivered to subscribers on the driver's thread,
// and the entries for commands. A view holds a DriverView, never the driver.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device.h"
#include "core/log_level.h"
#include "core/message_boxes.h"
#include "core/panel_model.h"
#include "core/window_state.h"

namespace kora {

class Driver;

enum class NameKind : int { kSource = 0, kDestination = 1 };

// One port slot in use, as the views show it.
struct SlotView {
    int slot = 0;
    uint8_t protocolId = 0;
    int32_t comNumber = 0;
    bool open = false;  // the serial library has the port
    bool failed = false;
    uint32_t commEvents = 0;
    int32_t pollDest = 0;
    int32_t minDest = 0;
    int32_t maxDest = 0;
    // How long ago the last good reception was (ms); none while none came.
    std::optional<int64_t> receptionAgeMs;

    bool ok() const { return open && !failed; }
    // The same state, the age of the last reception left aside.
    bool sameState(const SlotView& o) const;
};

// The driver's device, modes, NEXUS, counters and port slots.
struct DriverFacts {
    int32_t device = 0;
    std::string name;
    std::string version;
    std::string title;  // of the main window
    int32_t redundancy = kNotRegistered;
    bool registered = false;  // redundancy known and NEXUS found
    bool simulation = false;
    int32_t driverMode = kInternal;
    int32_t configuredDriverMode = kInternal;
    bool externalDriver = false;
    bool externalClient = false;
    bool commandsEnabled = false;
    int32_t commands = 0;
    uint32_t revertives = 0;
    int32_t sources = 0;
    int32_t destinations = 0;
    int32_t firstVirtual = 0;  // 0: no virtual routing
    int32_t parkSource = 0;
    std::vector<SlotView> slots;  // the slots in use, by number

    bool sourceValid(int32_t n) const { return n >= 0 && n <= sources; }
    bool destValid(int32_t n) const { return n >= 1 && n <= destinations; }
    bool virtualRouting() const { return firstVirtual != 0; }
};

// One destination: its tally, lock and virtual route.
struct DestinationView {
    int number = 0;
    int32_t tally = -1;  // the router's tally; -1 unknown
    bool locked = false;
    bool isVirtual = false;    // at or above FirstVirtual
    int32_t virtualTally = 0;  // the virtual route table's entry
    bool operator==(const DestinationView&) const = default;
};

// Names by number (index 0 unused), shared until one changes.
struct NameLists {
    std::vector<std::string> sources;
    std::vector<std::string> destinations;
};

// What changed. A destination's event comes also when its tally was
// reported again unchanged to the panel.
enum class ViewChange {
    kTally,     // number: the destination (tally or virtual route)
    kLock,      // number: the destination
    kSlot,      // number: the port slot
    kMode,      // redundancy, NEXUS, driver mode, partners, command gate
    kCounters,  // commands or revertives
    kNames,     // the source and destination names
};

struct ViewEvent {
    ViewChange change = ViewChange::kMode;
    int number = 0;
    bool operator==(const ViewEvent&) const = default;
};

class DriverView {
  public:
    using Listener = std::function<void(const ViewEvent&)>;

    virtual ~DriverView() = default;

    // ---- what a view shows -------------------------------------------------------
    virtual DriverFacts facts() const = 0;
    // Destination n (1..destinations); an unknown, unlocked one beyond.
    virtual DestinationView destination(int n) const = 0;
    virtual std::vector<DestinationView> destinations() const = 0;
    // The names the panel lists, or NEXUS gives when there is no panel.
    virtual std::shared_ptr<const NameLists> names() = 0;
    // One name query to NEXUS; "" when it does not answer.
    virtual std::string nexusName(NameKind kind, int number) = 0;

    // ---- what changed -------------------------------------------------------------
    // The listener is called on the driver's thread for each change, until the
    // returned id is unsubscribed. The destination the panel has selected is
    // told as soon as the core reports it; every other change at the next
    // look.
    virtual int subscribe(Listener listener) = 0;
    virtual void unsubscribe(int id) = 0;
    // Compares the driver with what was last seen and tells the subscribers
    // what changed. A view looks before it reads (the page at each
    // publication): the driver's loop does not pay for it on every turn.
    virtual void look() = 0;

    // ---- commands -------------------------------------------------------------------
    // Through command entry, as NEXUS's commands go: every rule applies.
    virtual void enterCommand(std::string_view text) = 0;
    // Run at once, past the command gate and uncounted (the operator's locks).
    virtual void runCommandNow(std::string_view text) = 0;
    // An operator's route handed to the registered external client.
    virtual void routeThroughClient(std::string_view text) = 0;
    // A menu command of the main window; postMenuCommand runs it once the
    // current handler has returned.
    virtual void menuCommand(int commandId) = 0;
    virtual void postMenuCommand(int commandId) = 0;
    // Asks the main window to close.
    virtual void close() = 0;

    // ---- what the panel works with ----------------------------------------------
    virtual PanelModel& panel() = 0;
    // The operator's panel options (stored in the device's profile).
    virtual PanelOptions& panelOptions() = 0;
    virtual WindowHooks& hooks() = 0;
    virtual MessageBoxes& boxes() = 0;
    virtual void startTimer(int timerId, uint32_t periodMs) = 0;
    virtual void stopTimer(int timerId) = 0;
    // The driver's host clock, milliseconds.
    virtual uint64_t nowMs() const = 0;

    // ---- lines -------------------------------------------------------------------------
    // The debug trace (written only when DebugMode is on).
    virtual void debugLine(std::string_view line) = 0;
    // A line an operator must act on, held back when repeated within a minute.
    virtual void fault(LogLevel level, std::string_view line) = 0;
    // A line written as it is, whatever DebugMode says.
    virtual void writeLine(LogLevel level, std::string_view line) = 0;
};

// The view of a running driver; it lives no longer than the driver.
std::unique_ptr<DriverView> makeDriverView(Driver& d);

}  // namespace kora
