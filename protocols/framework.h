// The port framework: the port slots as the router protocols share them.
// Opening and closing the serial ports, dispatch by protocol id, the common
// transmit step with its comm-failure accounting, the receive dispatcher, the
// tally update every parser ends in, and the timer-driven polling.
//
// Wiring: build the framework over the serial library (SerialLibraryApi),
// give it to the driver as its RouterPorts, then attach the driver:
//
//     PortFramework ports(serialApi);
//     Driver driver(DriverEnv{host, link, ports, ...});
//     ports.attach(driver);
//     ports.setIndexMap(&mapping);       // when IndexMapping is 1
//
// WM_COMMNOTIFY (wParam = port index) goes to receiveDispatch, timer 1 to pollTick.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/driver.h"
#include "core/links.h"
#include "protocols/index_map.h"
#include "protocols/protocol.h"
#include "protocols/serial_api.h"

namespace kora {

class PortFramework : public RouterPorts {
  public:
    explicit PortFramework(SerialApi& serial, const ProtocolTable& protocols = builtinProtocols());

    // The driver whose port slots and tables this framework runs; required
    // before any other call.
    void attach(Driver& driver) { driver_ = &driver; }
    // The profile's index mapping (none: numbers pass unchanged).
    void setIndexMap(const IndexMap* map) { indexMap_ = map; }

    // RouterPorts.
    void encodeRoute(uint8_t protocolId, int32_t source, int32_t dest) override;
    void openAllPorts() override;
    void closeAllPorts() override;
    void pollTick() override;
    void receiveDispatch(int32_t portIndex) override;

    // What the protocol modules use.
    Driver& driver() { return *driver_; }
    DeviceState& state() { return driver_->state; }
    PortSlot& slot(int s) { return driver_->state.slots[static_cast<size_t>(s)]; }
    // The lowest-numbered slot whose range holds d; 0 when none does.
    int slotOfDest(int32_t d) const { return driver_->state.slotOfDest(d); }
    // The mapping to use: only when IndexMapping is 1 and one was given.
    const IndexMap* activeIndexMap() const;

    // The one way an encoder writes: log line, write, unanswered count and,
    // at CommErrorLimit, comm failure.
    void portTransmit(int slot, const uint8_t* bytes, size_t count);
    // Counts a comm event and shows the slot's comm state.
    void commEvent(int slot);
    // A good reception on a failed slot: back to OK, and TxRx when all ports are.
    void commRestore(int slot);
    // Stores a received tally and reports it (or queues it for RevertiveDelay).
    void tallyUpdate(int slot, int32_t dest, int32_t source);

  private:
    const ProtocolEntry* protocolOf(uint8_t id) const;
    const ProtocolEntry* protocolOfSlot(int s) const;
    bool validSlot(int s) const { return s >= 1 && s <= kPortSlots; }
    void openSlot(int s);
    void feedBytes(int s, const uint8_t* bytes, int32_t count);
    void pollSlot(int s);
    void showPollDest(int s);
    void endFirstPollPass();
    void logTransmit(int s, const uint8_t* bytes, size_t count);
    void countUnanswered(int s);

    SerialApi& serial_;
    const ProtocolTable& protocols_;
    Driver* driver_ = nullptr;
    const IndexMap* indexMap_ = nullptr;
};

}  // namespace kora
