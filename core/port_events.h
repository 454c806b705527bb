// Where the core and the port framework meet. The core drives the router
// ports through RouterPorts; the framework tells the core what happened on
// its lines through PortEvents, which the core implements. Besides this
// header and the device state, the framework sees nothing of the core.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/device.h"
#include "core/encode_outcome.h"

namespace kora {

// The serial side: the port slots' protocols, as the protocol framework runs them.
class RouterPorts {
  public:
    virtual ~RouterPorts() = default;
    // Whether a listed protocol has id `id`: the core passes routes of no other.
    virtual bool speaks(uint8_t id) const = 0;
    // The route encoder of a spoken protocol id; transmits on the destination's
    // slot and says whether the route went out.
    virtual EncodeOutcome encodeRoute(uint8_t protocolId, int32_t source, int32_t dest) = 0;
    virtual void openAllPorts() = 0;
    virtual void closeAllPorts() = 0;
    // Timer 1: one poll per slot in use.
    virtual void pollTick() = 0;
    // WM_COMMNOTIFY: bytes are waiting on the serial library's port index.
    virtual void receiveDispatch(int32_t portIndex) = 0;
    // The protocols' start-up work, once, when the panel is created.
    virtual void startProtocols() {}
    // A tick of a timer that a protocol runs; false when none runs timerId.
    virtual bool protocolTimer(int /*timerId*/) { return false; }
};

// What the port framework reports to the core, and the little it asks of it:
// the device state, the clock, timers and the debug log.
class PortEvents {
  public:
    virtual ~PortEvents() = default;

    // --- What the ports run on ------------------------------------------------
    // The device whose port slots and tables the framework runs.
    virtual DeviceState& device() = 0;
    // Milliseconds since some fixed moment; only differences count.
    virtual uint64_t nowMs() const = 0;
    virtual void startTimer(int timerId, uint32_t periodMs) = 0;
    virtual void stopTimer(int timerId) = 0;
    // One "<VX>-" line of the wire trace; the framework sends them only while
    // DebugMode is non-zero.
    virtual void debugLine(std::string_view text) = 0;
    // A status line of the given level, written as debug chatter.
    virtual void statusLine(int level, std::string_view text) = 0;

    // --- Opening --------------------------------------------------------------
    // Slot s's port did not open; problem says why when the library knows.
    virtual void portNotOpened(int s, std::string_view problem) = 0;
    // Slot s's port is taken but its device is not there yet (problem says
    // why): the slot fails as on a silent line until the device opens.
    virtual void portAwaitingDevice(int s, std::string_view problem) = 0;
    // Some destinations of slot s are beyond its protocol's wire: the text
    // names them and why. Told once, when the port is opened.
    virtual void destinationsBeyondWire(int s, std::string_view text) = 0;

    // --- Comm state -------------------------------------------------------------
    // Slot s reached CommErrorLimit and is failed now; why names the cause.
    virtual void slotFailed(int s, std::string_view why) = 0;
    // Failed slot s answers again and is OK now.
    virtual void slotRestored(int s) = 0;
    // Slot s counted a comm event: its count and comm state are to be shown.
    virtual void commStateChanged(int s) = 0;
    // Slot s's poll destination moved on.
    virtual void pollDestChanged(int s) = 0;

    // --- Tallies and commands -----------------------------------------------------
    // Destinations first..last hold tallies to report to NEXUS and the partners.
    virtual void reportDestinations(int32_t first, int32_t last) = 0;
    // A tally for the external driver, told only while one is registered and
    // the driver mode is INTERNAL.
    virtual void tallyForExternalDriver(int32_t dest, int32_t tally) = 0;
    // A route whose numbers index mapping translated is on its way.
    virtual void mappedRoute(int32_t realSource, int32_t realDest) = 0;
    // The first poll pass over every served destination is over.
    virtual void firstPassDone() = 0;
    // The router has given what commands need: they may start.
    virtual void commandsMayStart() = 0;
};

}  // namespace kora
