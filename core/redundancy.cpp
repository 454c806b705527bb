#include "redundancy.h"

namespace kora {

namespace {

constexpr uint32_t kMsgGoTxRx = 2180;
constexpr uint32_t kMsgGoRxOnly = 2190;

const char* stateFieldText(int32_t mode) {
    switch (mode) {
        case kModeRxOnly:
            return "Rx Only";
        case kModeTxRx:
        case kModeTxRxForced:
            return "Tx/Rx";
        default:
            return "Error!";
    }
}

// Cuts the name so that the whole title fits; the fixed parts always show.
std::string fitTitle(const char* fmt, const DeviceState& st, std::string name) {
    std::string title = formatText(fmt, st.deviceNumber, st.versionText.c_str(), name.c_str());
    while (title.size() > kMaxTitleLength && !name.empty()) {
        name.resize(name.size() - std::min(name.size(), title.size() - kMaxTitleLength));
        title = formatText(fmt, st.deviceNumber, st.versionText.c_str(), name.c_str());
    }
    if (title.size() > kMaxTitleLength) title.resize(kMaxTitleLength);
    return title;
}

}  // namespace

std::string titleForMode(const DeviceState& st, int32_t mode) {
    const bool sim = st.settings.simulation != 0;
    const char* fmt;
    switch (mode) {
        case kModeRxOnly:
            fmt = sim ? "VXR_%03d - RxOnly - v%s - \" %s \" (SIMULATION)"
                      : "VXR_%03d - RxOnly - v%s - \" %s \"";
            break;
        case kModeTxRx:
        case kModeTxRxForced:
            fmt = sim ? "VXR_%03d - TXRX - v%s - \" %s \" (SIMULATION)"
                      : "VXR_%03d - TXRX - v%s - \" %s \"";
            break;
        default:
            fmt = "VXR_%03d - Unknown Mode! - v%s - \" %s \"";
            break;
    }
    return fitTitle(fmt, st, st.deviceName);
}

void showRedundancyMode(Driver& d, int32_t mode) {
    if (mode == kModeCommFailure) return;
    d.title = titleForMode(d.state, mode);
    d.env.panel.setText(kCtlStateField, stateFieldText(mode));
}

int32_t stateReport(Driver& d, int32_t mode) {
    DeviceState& st = d.state;
    d.env.link.sendMessage(st.nexus, kMsgStateReport, static_cast<uint64_t>(mode), st.deviceNumber);
    if (mode == kModeRxOnly) st.redundancy = kRxOnly;
    if (mode == kModeTxRx || mode == kModeTxRxForced) st.redundancy = kTxRx;
    if (st.externalClient != 0) {
        if (mode == kModeRxOnly)
            d.env.link.sendMessage(st.externalClient, kMsgGoRxOnly, 1, st.deviceNumber);
        else if (mode == kModeTxRx || mode == kModeTxRxForced)
            d.env.link.sendMessage(st.externalClient, kMsgGoTxRx, 2, st.deviceNumber);
    }
    showRedundancyMode(d, mode);
    return st.redundancy;
}

bool allPortsOk(const DeviceState& st) {
    const int32_t g = st.settings.goRxOnlyOnComFail;
    if (g == 0) {
        for (int s = 1; s <= kPortSlots; ++s)
            if (st.slots[s].inUse && st.slots[s].commFailed == 1) return false;
        return true;
    }
    if (g >= 1 && g <= kPortSlots) return !(st.slots[g].inUse && st.slots[g].commFailed == 1);
    return true;
}

}  // namespace kora
