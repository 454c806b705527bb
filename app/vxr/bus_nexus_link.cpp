#include "app/vxr/bus_nexus_link.h"

#include "platform/bus_files.h"

namespace kora {

namespace {

SendOutcome fromBus(bus::SendOutcome outcome) {
    switch (outcome) {
        case bus::SendOutcome::kAnswered:
            return SendOutcome::kAnswered;
        case bus::SendOutcome::kTimedOut:
            return SendOutcome::kTimedOut;
        case bus::SendOutcome::kNoWindow:
            return SendOutcome::kNoWindow;
        case bus::SendOutcome::kNotSent:
            break;
    }
    return SendOutcome::kNotSent;
}

}  // namespace

int64_t BusNexusLink::settled(int64_t result) {
    outcome_ = fromBus(bus_.lastSendOutcome());
    return result;
}

int64_t BusNexusLink::sendText(Hwnd to, uint32_t msg, uint64_t wParam, char* buf, int32_t,
                               uint32_t len) {
    outcome_ = to == 0 ? SendOutcome::kNoWindow : SendOutcome::kNotSent;
    if (to == 0 || buf == nullptr) return 0;
    return settled(bus_.sendBuffer(main_, to, msg, wParam, buf, len));
}

// What the interface DLL did with message 2074 is its own business; nothing here needs it.
int64_t BusNexusLink::ordinal1(Hwnd, uint64_t, int64_t) {
    return 0;
}

int64_t BusNexusLink::sendMessage(Hwnd to, uint32_t msg, uint64_t wParam, int64_t lParam) {
    outcome_ = SendOutcome::kNoWindow;
    if (to == 0) return 0;
    return settled(bus_.send(main_, to, msg, wParam, lParam));
}

int64_t BusNexusLink::sendCopyData(Hwnd to, Hwnd from, uint64_t dwData, const void* data,
                                   uint32_t size) {
    outcome_ = SendOutcome::kNoWindow;
    if (to == 0) return 0;
    return settled(bus_.sendCopyData(from, to, dwData, data, size));
}

SendOutcome BusNexusLink::probe(Hwnd to, uint32_t timeoutMs) {
    if (to == 0) return SendOutcome::kNoWindow;
    return fromBus(bus_.probe(main_, to, static_cast<int>(timeoutMs)));
}

void BusNexusLink::broadcast(Hwnd from, uint32_t msg, uint64_t wParam, int64_t lParam) {
    bus_.broadcast(from, msg, wParam, lParam);
}

bool BusNexusLink::isWindow(Hwnd h) {
    return h != 0 && bus_.isWindow(h);
}

Hwnd BusNexusLink::depotNexusHwnd() {
    return bus::nexusHwnd(bus_.desktop());
}

void BusNexusLink::setVxrHwnd(int32_t device, Hwnd h) {
    bus::setVxrHwnd(bus_.desktop(), device, h);
}

}  // namespace kora
