// The port framework: the port slots as the router protocols share them.
// Opening and closing the serial ports, dispatch by protocol id to the
// protocol modules, the common transmit step with its comm-failure accounting,
// the receive dispatcher, the tally store every parser ends in, and the
// timer-driven polling. It makes its own protocol modules from a protocol list,
// so two frameworks never share protocol state.
//
// Wiring: build the framework over the serial library (SerialLibraryApi),
// give it to the driver as its RouterPorts, then attach it to the driver's
// port events, which it reports to:
//
//     PortFramework ports(serialApi);
//     Driver driver(DriverEnv{host, link, ports, ...});
//     ports.attach(driver.portEvents);
//     ports.setIndexMap(&mapping);       // when IndexMapping is 1
//
// WM_COMMNOTIFY (wParam = port index) goes to receiveDispatch, timer 1 to pollTick.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/port_events.h"
#include "protocols/index_map.h"
#include "protocols/protocol.h"
#include "protocols/serial_api.h"

namespace kora {

class PortFramework : public RouterPorts, public ProtocolContext {
  public:
    explicit PortFramework(SerialApi& serial, const ProtocolList& protocols = builtinProtocols());

    // The core whose port slots and tables this framework runs, and which
    // hears what happens on the lines; required before any other call.
    void attach(PortEvents& core) {
        events_ = &core;
        state_ = &core.device();
    }
    // The profile's index mapping (none: numbers pass unchanged).
    void setIndexMap(const IndexMap* map) { indexMap_ = map; }

    // RouterPorts.
    bool speaks(uint8_t id) const override;
    EncodeOutcome encodeRoute(uint8_t protocolId, int32_t source, int32_t dest) override;
    void openAllPorts() override;
    void closeAllPorts() override;
    void pollTick() override;
    void receiveDispatch(int32_t portIndex) override;
    void startProtocols() override;
    bool protocolTimer(int timerId) override;

    // The module of a protocol id; null when the list has none.
    ProtocolModule* module(uint8_t id) const;

    // ProtocolContext.
    const DeviceState& device() const override { return *state_; }
    EncodeOutcome transmit(int s, const uint8_t* bytes, size_t count) override;
    void receiveWaiting(int s) override;
    void clearLineErrors(int s) override;
    void heard(int s) override;
    void answered(int s) override;
    void badFrame(int s) override;
    void refused(int s) override;
    bool storeTally(int32_t dest, int32_t source, const TallyRule& rule) override;
    int32_t tally(int32_t dest) const override;
    void reportUnchangedTally(int32_t dest) override;
    void reportTallies(int32_t first, int32_t last) override;
    void tellExternalDriver(int32_t dest, int32_t tally) override;
    bool initialTalliesComplete() const override;
    void setInitialTalliesComplete() override;
    void enableCommands() override;
    bool mapsNumbers() const override { return activeIndexMap() != nullptr; }
    int32_t realSource(int32_t source) const override;
    int32_t realDest(int32_t dest) const override;
    int32_t koraSource(int32_t real) const override;
    int32_t koraDest(int32_t real) const override;
    void mappedRouteTrace(int32_t realSource, int32_t realDest) override;
    void startTimer(int timerId, uint32_t periodMs) override;
    void stopTimer(int timerId) override;
    uint64_t nowMs() const override;
    void debugLog(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));

  private:
    // The slot record the framework keeps; modules see it read only.
    PortSlot& slot(int s) { return state_->slots[static_cast<size_t>(s)]; }
    ProtocolModule* moduleOfSlot(int s) const;
    const IndexMap* activeIndexMap() const;
    bool validSlot(int s) const { return s >= 1 && s <= kPortSlots; }
    void openSlot(int s);
    void reportBeyondWire(int s);
    bool feedBytes(int s, const uint8_t* bytes, int32_t count);
    void pollSlot(int s);
    void logTransmit(int s, const uint8_t* bytes, size_t count);
    void countUnanswered(int s);
    std::string whySlotFailed(int s) const;
    void countCommEvent(int s);

    // What the framework holds of one listed protocol.
    struct Listed {
        std::unique_ptr<ProtocolModule> module;
        ProtocolTraits traits;
        // The profile word that names it, for the operator's log lines.
        std::string word;
        bool inList = false;
    };
    const Listed* listed(uint8_t id) const;

    SerialApi& serial_;
    // By protocol id, up to the largest the list holds.
    std::vector<Listed> protocols_;
    PortEvents* events_ = nullptr;
    DeviceState* state_ = nullptr;
    const IndexMap* indexMap_ = nullptr;
};

}  // namespace kora
