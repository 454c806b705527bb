// A router protocol is a module: an object made once per port framework, so
// that whatever state it keeps (a frame being gathered, a link being
// initialised) belongs to that framework alone. It sees the device only
// through a ProtocolContext. Every operation does nothing unless the module
// overrides it; what the framework must know about a protocol is said by its
// traits, data in its line of protocol_list.h, never by a missing operation.
//
// The modules built into the driver are listed once, in protocol_list.h: a
// new protocol is one file with its module and one line in that list.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.h"
#include "common/timer_ids.h"
#include "core/device.h"
#include "core/port_events.h"
#include "core/protocol_options.h"
#include "protocols/protocol_ids.h"

namespace kora {

class ProtocolContext;

// How far a protocol's wire reaches into a slot's destinations. A poll never
// names one beyond it, or no answer can: its tally stays unknown.
struct WireReach {
    // How many destinations, counted from the slot's MinDest, the wire names
    // (0: any number).
    int32_t span = 0;
    // The highest destination the wire names, whatever the slot (0: any).
    int32_t highest = 0;
    // A number option every poll carries, with the values the wire has room
    // for (none: null); outside them no destination of the slot is polled.
    const char* optionKey = nullptr;
    int32_t optionLow = 0, optionHigh = 0;
    // A text option every poll needs: empty, no destination is polled.
    const char* neededText = nullptr;
};

// What the framework does for a protocol's port slots.
struct ProtocolTraits {
    // The poll tick moves the slot's poll destination on after each poll. A
    // protocol whose router pushes its changes keeps it where it is.
    bool advancesPollDest = true;
    // The timers the module runs (0: none); their ticks go to timer().
    std::array<int, 2> ownTimers{};
    // The least poll period this protocol's router tolerates (0: no floor);
    // the profile raises InitTallyDelay and TallyDelay to it.
    int32_t minPollPeriod = 0;
    // Which of a slot's destinations the wire can poll.
    WireReach reach{};
};

class ProtocolModule {
  public:
    virtual ~ProtocolModule() = default;

    // (source, destination), both 1-based control-system numbers; transmits on
    // the port slot of the destination. Numbers the wire cannot carry are
    // refused before anything is written: they would name another crosspoint.
    virtual EncodeOutcome route(ProtocolContext&, int32_t /*source*/, int32_t /*dest*/) {
        return EncodeOutcome::refused("no route command");
    }
    // One received byte of a port slot.
    virtual void receive(ProtocolContext&, int /*slot*/, uint8_t /*byte*/) {}
    // The bytes of one read of a port slot, in order: to receive() one by one,
    // unless the module takes a read whole with the same results.
    virtual void receiveBytes(ProtocolContext& ctx, int slot, std::span<const uint8_t> bytes) {
        for (const uint8_t byte : bytes) receive(ctx, slot, byte);
    }
    // Every byte waiting on the slot's line has been handed to receive(): a
    // module may answer what came in one write, or note when it came.
    virtual void endOfInput(ProtocolContext&, int /*slot*/) {}
    // Queries one destination.
    virtual EncodeOutcome poll(ProtocolContext&, int32_t /*dest*/) {
        return EncodeOutcome::refused("no poll command");
    }
    // Once, when the panel is created (the poll and tally timers start then).
    virtual void start(ProtocolContext&) {}
    // A tick of the module's own timer.
    virtual void timer(ProtocolContext&, int /*timerId*/) {}
    // The slot's line still waits for the router to answer an earlier
    // command: the poll tick passes it by and its poll destination stays.
    virtual bool lineBusy(int /*slot*/) const { return false; }
};

// How a received tally is stored.
struct TallyRule {
    // With RevertiveDelay set, the value waits in the delayed tally table for
    // the delay timer; off: the tally table is written at once.
    bool delayed = true;
    // Report the destination even when its tally did not change.
    bool reportUnchanged = false;
    // Report at all (off: store silently, a later bulk report tells NEXUS).
    bool report = true;
    // Copy the new tally to a registered external driver (message 2741).
    bool tellExternalDriver = false;
};

// The bytes of a frame being gathered on one port slot, and how many are
// held. A module keeps one per slot.
struct ReceiveBuffer {
    std::array<uint8_t, 258> bytes{};
    int32_t pos = 0;
};
using SlotBuffers = std::array<ReceiveBuffer, kPortSlots + 1>;

// The device as a protocol module sees it: its port slots (read only), the
// line under them, what the router's answers mean for a slot, the tallies
// and the log. A module changes the device only through these verbs.
// Implemented by the port framework.
class ProtocolContext {
  public:
    virtual ~ProtocolContext() = default;

    // --- The device ---------------------------------------------------------
    virtual const DeviceState& device() const = 0;
    const Settings& settings() const { return device().settings; }
    // The lowest-numbered slot whose range holds d; 0 when none does.
    int slotOfDest(int32_t d) const { return device().slotOfDest(d); }
    // The slot record: range, line settings, comm state.
    const PortSlot& slot(int s) const { return device().slots[static_cast<size_t>(s)]; }
    // The in-use slots speaking protocol `id`, lowest first.
    std::vector<int> slotsUsing(uint8_t id) const;

    // --- The line -----------------------------------------------------------
    // The one way a module writes: log line, write, unanswered count and, at
    // CommErrorLimit, comm failure. Says whether the bytes were written.
    virtual EncodeOutcome transmit(int s, const uint8_t* bytes, size_t count) = 0;
    EncodeOutcome transmitText(int s, std::string_view text) {
        return transmit(s, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    // Hands what has reached the slot's line so far to receive() (and then
    // endOfInput()) now, for a timer that must not act before those bytes.
    virtual void receiveWaiting(int s) = 0;
    // Reads and clears the device's error flags.
    virtual void clearLineErrors(int s) = 0;

    // --- What the router said -----------------------------------------------
    // A good reception: its time is noted, and a failed slot is back to OK
    // (TxRx when all ports are).
    virtual void heard(int s) = 0;
    // The router answered: the transmissions so far no longer count toward
    // CommErrorLimit.
    virtual void answered(int s) = 0;
    // A frame that makes no sense: a comm event, shown with the slot's comm
    // state.
    virtual void badFrame(int s) = 0;
    // The router did not take a command: a comm event, counted only.
    virtual void refused(int s) = 0;

    // --- Tallies ----------------------------------------------------------------
    // The common ending of a parser: a destination outside the device changes
    // nothing, an unknown source becomes -1, an unchanged tally is not
    // reported, RevertiveDelay decides between now and later.
    void tallyUpdate(int32_t dest, int32_t source) { storeTally(dest, source, TallyRule{}); }
    // The same with the protocol's own rule. False when the destination is not
    // one of the device's.
    virtual bool storeTally(int32_t dest, int32_t source, const TallyRule& rule) = 0;
    // The tally held for a destination of the device.
    virtual int32_t tally(int32_t dest) const = 0;
    // The router took a route that changes nothing and says nothing of it:
    // the held tally is reported again, by the delay timer when RevertiveDelay
    // is set (the tally table then holds 0 until it fires).
    virtual void reportUnchangedTally(int32_t dest) = 0;
    // Reports destinations first..last to NEXUS (kind 1, flags 0).
    virtual void reportTallies(int32_t first, int32_t last) = 0;
    // Copies a tally to the external driver, when one is registered and the
    // driver mode is INTERNAL.
    virtual void tellExternalDriver(int32_t dest, int32_t tally) = 0;
    // Set once the first full set of tallies has been reported.
    virtual bool initialTalliesComplete() const = 0;
    virtual void setInitialTalliesComplete() = 0;
    // Commands are accepted from now on.
    virtual void enableCommands() = 0;

    // --- Numbers -------------------------------------------------------------
    // Control-system numbers to the router's and back, when IndexMapping is 1;
    // numbers pass unchanged otherwise.
    virtual bool mapsNumbers() const = 0;
    virtual int32_t realSource(int32_t source) const = 0;
    virtual int32_t realDest(int32_t dest) const = 0;
    virtual int32_t koraSource(int32_t real) const = 0;
    virtual int32_t koraDest(int32_t real) const = 0;
    // The trace of a mapped route, beside the route command being run.
    virtual void mappedRouteTrace(int32_t realSource, int32_t realDest) = 0;

    // --- Timers and log -------------------------------------------------------
    virtual void startTimer(int timerId, uint32_t periodMs) = 0;
    virtual void stopTimer(int timerId) = 0;
    // Milliseconds since some fixed moment; only differences count.
    virtual uint64_t nowMs() const = 0;
    // "<VX>-%s" lines, written only when DebugMode is non-zero.
    virtual void debugLog(const char* fmt, ...) __attribute__((format(printf, 2, 3))) = 0;
    bool debugging() const { return settings().debugMode != 0; }
};

// The refusal of a number that the wire cannot carry, told in the control
// system's numbers ("source 130 is outside 0..127 on the wire"); nothing
// when low <= n <= high. A high of INT32_MAX is no upper bound.
inline std::optional<EncodeOutcome> outsideWire(const char* what, int32_t n, int64_t low,
                                                int64_t high) {
    if (n >= low && n <= high) return std::nullopt;
    const std::string upper = high >= INT32_MAX ? "" : std::to_string(high);
    return EncodeOutcome::refused(format("%s %d is outside %lld..%s on the wire", what, n,
                                         static_cast<long long>(low), upper.c_str()));
}

inline EncodeOutcome noPortSlot() {
    return EncodeOutcome::refused("no port slot serves the destination");
}

// One protocol the driver speaks: its id, the profile words that select it,
// what the framework does for its slots, how to make its module, and what
// reads its own profile keys (none: it has no keys).
struct ProtocolInfo {
    uint8_t id = 0;
    std::vector<std::string> words;
    ProtocolTraits traits;
    std::function<std::unique_ptr<ProtocolModule>()> make;
    ProtocolOptionsReader readOptions = nullptr;
};

using ProtocolList = std::vector<ProtocolInfo>;

// The protocols built into the driver, by id.
const ProtocolList& builtinProtocols();

// The protocol id a profile's Protocol text selects: every listed word that
// the text contains sets the id, in list order, so a later word overrides an
// earlier one ("NTPEQ" matches "NTP", then "NTPEQ"). 0 when none matches.
uint8_t protocolIdOfText(std::string_view text, const ProtocolList& list = builtinProtocols());

// The traits of protocol `id` in a list; the defaults when it has none.
ProtocolTraits protocolTraits(uint8_t id, const ProtocolList& list = builtinProtocols());

// The destinations first..last of a slot that a wire of this reach cannot
// poll, and why; none when it reaches the slot's whole range.
struct BeyondWire {
    int32_t first = 0, last = -1;
    std::string why;
    bool none() const { return first > last; }
};
BeyondWire destinationsBeyondWire(const PortSlot& slot, const WireReach& reach,
                                  const ProtocolOptions& options);

// The operator's line for the destinations of slot n beyond the wire of its
// protocol (named by word); "" when there are none.
std::string beyondWireText(int n, std::string_view word, const PortSlot& slot,
                           const WireReach& reach, const ProtocolOptions& options);

}  // namespace kora
