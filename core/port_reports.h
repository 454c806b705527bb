// The core's side of the port framework's reports: revertives to NEXUS and
// the partners, the redundancy state as the ports stand, the panel's port
// rows and command field, the poll timer and the operator's lines.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/port_events.h"

namespace kora {

class Driver;

class PortReports final : public PortEvents {
  public:
    explicit PortReports(Driver& driver) : d_(driver) {}

    DeviceState& device() override;
    uint64_t nowMs() const override;
    void startTimer(int timerId, uint32_t periodMs) override;
    void stopTimer(int timerId) override;
    void debugLine(std::string_view text) override;
    void statusLine(int level, std::string_view text) override;

    void portNotOpened(int s, std::string_view problem) override;
    void portAwaitingDevice(int s, std::string_view problem) override;
    void destinationsBeyondWire(int s, std::string_view text) override;

    void slotFailed(int s, std::string_view why) override;
    void slotRestored(int s) override;
    void commStateChanged(int s) override;
    void pollDestChanged(int s) override;

    void reportDestinations(int32_t first, int32_t last) override;
    void tallyForExternalDriver(int32_t dest, int32_t tally) override;
    void mappedRoute(int32_t realSource, int32_t realDest) override;
    void firstPassDone() override;
    void commandsMayStart() override;

  private:
    const PortSlot& slot(int s) const;

    Driver& d_;
};

}  // namespace kora
