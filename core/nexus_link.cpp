// The link to NEXUS itself: finding it (the depot, then the broadcasts) and
// registering the device, at start-up and again when NEXUS is back.
#include "core/nexus_link.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "core/main_window.h"
#include "core/redundancy.h"
#include "core/startup.h"

namespace kora {

namespace {

constexpr int32_t kMaxDeviceNumber = 999;

void refusal(Driver& d, const char* text) {
    d.env.boxes.show(kErrorCaption, text, BoxIcon::kError);
}

// The message box text for a refused registration; nullptr for none.
const char* refusalText(int64_t answer) {
    switch (answer) {
        case 1:
            return "Request refused - ID supplied is invalid";
        case 2:
            return "Request refused - A driver has already registered this Id";
        case 3:
            return "Request refused - NEXUS has not been enabled in Driver Mode";
        default:
            return nullptr;
    }
}

// Sends 2193; false when NEXUS gave no answer at all.
bool sendRegistration(Driver& d, int64_t& answer) {
    DeviceState& st = d.state;
    d.debugLog("Attempting to register device %d", st.deviceNumber);
    answer = d.env.link.sendMessage(st.nexus, kMsgRegister, st.mainWindow, st.deviceNumber);
    return d.env.link.lastSendOutcome() == SendOutcome::kAnswered;
}

// The first registration makes the driver TxRx; a later one keeps the state
// and tells it to NEXUS, which knows only what the registration said.
void registrationAccepted(Driver& d) {
    DeviceState& st = d.state;
    if (st.redundancy == kNotRegistered) {
        st.redundancy = kTxRx;
        showRedundancyMode(d, kModeTxRx);
    } else {
        stateReport(d, st.redundancy == kRxOnly ? kModeRxOnly : kModeTxRx);
    }
    d.env.link.setVxrHwnd(st.deviceNumber, st.mainWindow);
    if (d.hooks.registered) d.hooks.registered();
}

}  // namespace

int32_t peerInt(int64_t v) {
    return (v < INT32_MIN || v > INT32_MAX) ? INT32_MIN : static_cast<int32_t>(v);
}

int32_t peerInt(uint64_t v) {
    return v > static_cast<uint64_t>(INT32_MAX) ? INT32_MIN : static_cast<int32_t>(v);
}

namespace {

bool isAmong(const std::vector<Hwnd>& windows, Hwnd window) {
    return std::find(windows.begin(), windows.end(), window) != windows.end();
}

// The windows a quick search leaves out from the start: the silent peers.
std::vector<Hwnd> silentWindows(const DeviceState& st) {
    std::vector<Hwnd> windows;
    for (const SilentPeer& p : st.linkHealth.silent) windows.push_back(p.window);
    return windows;
}

// The depot's window, checked; a quick check that gets no reply adds it to `silent`.
bool depotWindowAnswers(Driver& d, Hwnd depot, NexusSearch search, std::vector<Hwnd>& silent) {
    NexusLink& link = d.env.link;
    if (search == NexusSearch::kAtStart) {
        const int64_t answer = link.sendMessage(depot, kMsgDepotCheck, kDepotCheckWParam, 0);
        return (static_cast<uint64_t>(answer) & 0xFFFFu) == kDepotCheckAnswer;
    }
    if (isAmong(silent, depot)) return false;
    const int64_t answer =
        link.sendMessageWithin(kSearchReplyMs, depot, kMsgDepotCheck, kDepotCheckWParam, 0);
    if (link.lastSendOutcome() == SendOutcome::kTimedOut) silent.push_back(depot);
    return (static_cast<uint64_t>(answer) & 0xFFFFu) == kDepotCheckAnswer;
}

void broadcastForNexus(Driver& d, uint32_t msg, int64_t lParam, NexusSearch search,
                       std::vector<Hwnd>& silent) {
    const Hwnd main = d.state.mainWindow;
    if (search == NexusSearch::kAtStart) {
        d.env.link.broadcast(main, msg, main, lParam);
        return;
    }
    const std::vector<Hwnd> late =
        d.env.link.broadcastWithin(kSearchReplyMs, silent, main, msg, main, lParam);
    silent.insert(silent.end(), late.begin(), late.end());
}

}  // namespace

bool lookForNexus(Driver& d, NexusSearch search) {
    DeviceState& st = d.state;
    d.debugLog("Requesting handle for NEXUS");
    st.nexus = 0;
    std::vector<Hwnd> silent =
        search == NexusSearch::kQuick ? silentWindows(st) : std::vector<Hwnd>{};
    const Hwnd depot = d.env.link.depotNexusHwnd();
    if (depot != 0 && depotWindowAnswers(d, depot, search, silent)) {
        d.systemDebug("kcClient: NEXUS handle from hwndDepot.dll");
        st.nexus = depot;
    }
    // NEXUS answers a broadcast by sending 2032 to us while the broadcast runs.
    if (st.nexus == 0) broadcastForNexus(d, kMsgFindNexus, 4, search, silent);
    if (st.nexus == 0) broadcastForNexus(d, kMsgFindNexusFallback, 0, search, silent);
    return st.nexus != 0;
}

bool findNexus(Driver& d) {
    DeviceState& st = d.state;
    if (!lookForNexus(d)) {
        refusal(d, "Cannot find KORA Interface NEXUS.EXE");
        shutdown(d, kExitFailedStart);
        return false;
    }
    st.localWorkstation = peerInt(d.env.link.sendMessage(st.nexus, kMsgWorkstation, 0, 0));
    return true;
}

bool registerWithNexus(Driver& d) {
    DeviceState& st = d.state;
    d.debugLog("NEXUS handle 0x%04x", st.nexus);
    if (st.deviceNumber < 1 || st.deviceNumber > kMaxDeviceNumber) {
        refusal(d, "The supplied driver Id is invalid");
        shutdown(d, kExitFailedStart);
        return false;
    }
    st.redundancy = kNotRegistered;
    int64_t answer = 0;
    if (!sendRegistration(d, answer)) {
        d.fault(LogLevel::kWarning,
                "NEXUS window %08x did not answer the registration of device %d: it is "
                "registered when NEXUS answers",
                st.nexus, st.deviceNumber);
        // A send the watch did not take for a silence: look for NEXUS anew.
        if (st.linkHealth.nexus == NexusLinkState::kAnswering) nexusLost(d);
        showLinkState(d);
        return true;
    }
    if (answer == 0) {
        registrationAccepted(d);
        return true;
    }
    if (const char* text = refusalText(answer)) refusal(d, text);
    shutdown(d, kExitFailedStart);
    return false;
}

bool registerAgain(Driver& d) {
    DeviceState& st = d.state;
    NexusLink& link = d.env.link;
    const int64_t workstation = link.sendMessage(st.nexus, kMsgWorkstation, 0, 0);
    if (link.lastSendOutcome() != SendOutcome::kAnswered) return false;
    st.localWorkstation = peerInt(workstation);
    int64_t answer = 0;
    if (!sendRegistration(d, answer)) return false;
    if (answer != 0) {
        const char* text = refusalText(answer);
        d.fault(
            LogLevel::kError, "NEXUS window %08x refused to register device %d: %s", st.nexus,
            st.deviceNumber,
            text != nullptr ? text : format("answer %lld", static_cast<long long>(answer)).c_str());
        return false;
    }
    registrationAccepted(d);
    return true;
}

}  // namespace kora
