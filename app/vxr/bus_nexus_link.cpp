/*
 * Puts the driver's NEXUS messaging over the desktop bus. Each send checks the target handle and
 * passes the call to bus_. Plain and timed sends use main_ as the sender; copy-data and broadcasts
 * take theirs from the caller. A send that reaches the bus records the bus's own outcome in
 * outcome_ through settled(), so lastSendOutcome() describes the latest send. setMainWindow must
 * run before the first send, or main_ stays 0. Probes and the two handle-file calls pass straight
 * through, with probe outcomes translated by fromBus.
 */
#include "app/vxr/bus_nexus_link.h"

#include "platform/bus_files.h"

namespace kora {

namespace {

// Maps each bus outcome to the driver's own; kNotSent, and any value outside the listed cases,
// comes back as kNotSent.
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

// Reads the bus's outcome right after the wrapped call, so it must run before any other bus send
// replaces that outcome.
int64_t BusNexusLink::settled(int64_t result) {
    outcome_ = fromBus(bus_.lastSendOutcome());
    return result;
}

int64_t BusNexusLink::sendText(Hwnd to, uint32_t msg, uint64_t wParam, char* buf, int32_t,
                               uint32_t len) {
    // A zero handle gives kNoWindow and a null buffer gives kNotSent, both without touching the
    // bus; settled() replaces either once the bus is used.
    outcome_ = to == 0 ? SendOutcome::kNoWindow : SendOutcome::kNotSent;
    if (to == 0 || buf == nullptr) return 0;
    return settled(bus_.sendBuffer(main_, to, msg, wParam, buf, len));
}

// What the interface DLL did with message 2074 is its own business; nothing here needs it.
int64_t BusNexusLink::ordinal1(Hwnd, uint64_t, int64_t) {
    return 0;
}

int64_t BusNexusLink::sendMessage(Hwnd to, uint32_t msg, uint64_t wParam, int64_t lParam) {
    // Set before the check so that a zero handle leaves kNoWindow behind; a real send has it
    // replaced by settled().
    outcome_ = SendOutcome::kNoWindow;
    if (to == 0) return 0;
    return settled(bus_.send(main_, to, msg, wParam, lParam));
}

int64_t BusNexusLink::sendCopyData(Hwnd to, Hwnd from, uint64_t dwData, const void* data,
                                   uint32_t size) {
    outcome_ = SendOutcome::kNoWindow;
    if (to == 0) return 0;
    // Unlike sendMessage, the sender is the caller's `from`, not main_.
    return settled(bus_.sendCopyData(from, to, dwData, data, size));
}

uint64_t BusNexusLink::startProbe(Hwnd to) {
    return bus_.startProbe(main_, to);
}

std::optional<SendOutcome> BusNexusLink::probeOutcome(uint64_t probe) {
    std::optional<bus::SendOutcome> outcome = bus_.probeOutcome(probe);
    if (!outcome) return std::nullopt;
    return fromBus(*outcome);
}

void BusNexusLink::endProbe(uint64_t probe) {
    bus_.endProbe(probe);
}

void BusNexusLink::broadcast(Hwnd from, uint32_t msg, uint64_t wParam, int64_t lParam) {
    bus_.broadcast(from, msg, wParam, lParam);
}

int64_t BusNexusLink::sendMessageWithin(uint32_t timeoutMs, Hwnd to, uint32_t msg, uint64_t wParam,
                                        int64_t lParam) {
    outcome_ = SendOutcome::kNoWindow;
    if (to == 0) return 0;
    // The timeout is narrowed to int for the bus; broadcasts, unlike this, leave outcome_
    // untouched.
    return settled(bus_.sendWithin(static_cast<int>(timeoutMs), main_, to, msg, wParam, lParam));
}

std::vector<Hwnd> BusNexusLink::broadcastWithin(uint32_t timeoutMs, const std::vector<Hwnd>& skip,
                                                Hwnd from, uint32_t msg, uint64_t wParam,
                                                int64_t lParam) {
    return bus_.broadcastWithin(static_cast<int>(timeoutMs), skip, from, msg, wParam, lParam);
}

bool BusNexusLink::isWindow(Hwnd h) {
    // A zero handle is answered false without asking the bus.
    return h != 0 && bus_.isWindow(h);
}

Hwnd BusNexusLink::depotNexusHwnd() {
    return bus::nexusHwnd(bus_.desktop());
}

void BusNexusLink::setVxrHwnd(int32_t device, Hwnd h) {
    bus::setVxrHwnd(bus_.desktop(), device, h);
}

}  // namespace kora
