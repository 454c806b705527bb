/*
 * Keeps the device's redundancy state (RxOnly or TxRx) and shows it in the window title and the
 * state field. stateReport is the one path that sends a mode to NEXUS, sets the state for modes 1,
 * 2 and 3, tells the external client and redraws; the menu, network-status requests and the port
 * failure and restore hooks all go through it. The window-message handlers ask the external
 * driver, or fall back on port health, and change the state without reporting to NEXUS.
 * allPortsOk, steered by GoRxOnlyOnComFail, decides whether the ports are fit for TxRx.
 */
#include "core/redundancy.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/decimal.h"
#include "core/commands.h"
#include "core/nexus_link.h"
#include "core/peer_watch.h"

namespace kora {

namespace {

// Forced TxRx (3) shows the same as TxRx; showRedundancyMode never passes mode 5, so "Error!"
// appears only for other numbers.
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
// While NEXUS does not answer, the title says so at its end.
std::string fitTitle(const char* base, const DeviceState& st, std::string name) {
    // The NEXUS note joins the format itself, so it counts toward the length and is never cut
    // before the name is.
    const std::string withNote = std::string(base) + nexusLinkNote(st.linkHealth.nexus);
    const char* fmt = withNote.c_str();
    std::string title = format(fmt, st.deviceNumber, st.versionText.c_str(), name.c_str());
    // Each pass shortens the name by the overflow, e.g. a 140-character title with a 20-character
    // name loses 13 characters and comes to 127; a name shorter than the overflow is emptied and
    // the loop ends.
    while (title.size() > kMaxTitleLength && !name.empty()) {
        name.resize(name.size() - std::min(name.size(), title.size() - kMaxTitleLength));
        title = format(fmt, st.deviceNumber, st.versionText.c_str(), name.c_str());
    }
    // Only when the title is still too long with an empty name is it cut hard.
    if (title.size() > kMaxTitleLength) title.resize(kMaxTitleLength);
    return title;
}

}  // namespace

// Modes 2 and 3 share a title; an unknown mode gets no simulation suffix.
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

void showLinkState(Driver& d) {
    const DeviceState& st = d.state;
    // Once registered, any state other than RxOnly is shown as TxRx.
    if (st.redundancy != kNotRegistered) {
        showRedundancyMode(d, st.redundancy == kRxOnly ? kModeRxOnly : kModeTxRx);
        return;
    }
    d.title = fitTitle("VXR_%03d - NOT REGISTERED - v%s - \" %s \"", st, st.deviceName);
    // The window takes the title up when the state field is set.
    d.env.panel.setText(kCtlStateField, d.env.panel.text(kCtlStateField));
}

void showRedundancyMode(Driver& d, int32_t mode) {
    // A comm failure is reported to NEXUS but leaves the title and state field as they were.
    if (mode == kModeCommFailure) return;
    d.title = titleForMode(d.state, mode);
    d.env.panel.setText(kCtlStateField, stateFieldText(mode));
}

int32_t stateReport(Driver& d, int32_t mode) {
    DeviceState& st = d.state;
    // NEXUS hears every mode, 5 included, before the state changes; mode 5 leaves the state alone,
    // so the old state is returned.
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
    // For 0, any slot in use and failed fails the check; a number from 1 to kPortSlots watches
    // that slot only (with 3, a failed slot 1 passes); any other number always passes.
    if (g == 0) {
        for (int s = 1; s <= kPortSlots; ++s)
            if (st.slots[s].inUse && st.slots[s].commFailed == 1) return false;
        return true;
    }
    if (g >= 1 && g <= kPortSlots) return !(st.slots[g].inUse && st.slots[g].commFailed == 1);
    return true;
}

}  // namespace kora

namespace kora {

namespace {

bool deviceMatches(const Driver& d, int64_t lParam) {
    return lParam == d.state.deviceNumber;
}

// In EXTERNAL mode the external driver decides; without a live one nothing may change.
bool externalModeWithoutDriver(Driver& d) {
    const DeviceState& st = d.state;
    // A driver handle that is no longer a window counts as no driver.
    return st.settings.driverMode == kExternal &&
           (st.externalDriver == 0 || !d.env.link.isWindow(st.externalDriver));
}

int64_t askExternalDriver(Driver& d, uint32_t msg, uint64_t wParam) {
    return d.env.link.sendMessage(d.state.externalDriver, msg, wParam, d.state.deviceNumber);
}

// The external driver, when there is one, must agree to the change.
bool externalDriverAgrees(Driver& d, uint32_t msg) {
    // With no external driver the change goes ahead; otherwise any non-zero answer is consent.
    return d.state.externalDriver == 0 || askExternalDriver(d, msg, 0) != 0;
}

// Used when a partner asks for TxRx: NEXUS is not told, only the title, the field and the external
// client.
void becomeTxRxQuietly(Driver& d) {
    DeviceState& st = d.state;
    st.redundancy = kTxRx;
    showRedundancyMode(d, kModeTxRx);
    if (st.externalClient != 0)
        d.env.link.sendMessage(st.externalClient, kMsgGoTxRx, 2, st.deviceNumber);
}

// Field 2 of a request reads "name=value"; false when there is no name.
bool readNameAndValue(const std::string& field, std::string& name, int32_t& value) {
    std::string text = field;
    // "TXRX=2" becomes "TXRX 2": the name is "TXRX" and the value is read from " 2"; with no value
    // part the value is 0, which applyRequestedState ignores.
    std::replace(text.begin(), text.end(), '=', ' ');
    size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos) return false;
    size_t end = text.find(' ', start);
    name = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    value = end == std::string::npos ? 0 : leadingDecimal(std::string_view(text).substr(end));
    return true;
}

bool isTxRxName(std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name == "txrx";
}

void applyRequestedState(Driver& d, int32_t n) {
    const int32_t state = d.state.redundancy;
    // A request for the state already held does nothing; values other than 1, 2 and 3 are ignored,
    // and 3 is reported as forced TxRx.
    if (n == 1 && state != kRxOnly) {
        if (externalDriverAgrees(d, kMsgMayGoRxOnly)) stateReport(d, kModeRxOnly);
    } else if ((n == 2 || n == 3) && state != kTxRx) {
        if (externalDriverAgrees(d, kMsgGoTxRx)) stateReport(d, n);
    }
}

// The reply echoes fields 3..5; cut so the whole text stays within 127 characters.
void sendNetworkStatusReply(Driver& d) {
    const DeviceState& st = d.state;
    std::string reply = format("NS %03d %03d 'TXRX=%d' %s %s %s", st.deviceNumber,
                               st.localWorkstation, st.redundancy, d.commandFields[3].text.c_str(),
                               d.commandFields[4].text.c_str(), d.commandFields[5].text.c_str());
    // The text is cut to 127 characters and sent with its terminating zero, hence the +1.
    if (reply.size() > kMaxNsReplyLength) reply.resize(kMaxNsReplyLength);
    d.env.link.sendText(st.nexus, kMsgNexusText, 0, reply.data(), 1,
                        static_cast<uint32_t>(reply.size() + 1));
}

}  // namespace

int64_t readStateMessage(Driver& d) {
    return d.state.redundancy;
}

int64_t setStateMessage(Driver& d, uint64_t wParam) {
    // A mode is a 32-bit number; anything wider is no state to pass to NEXUS.
    if (wParam > 0xFFFFFFFFu) {
        d.systemDebug("Set state refused: mode %llu is not a 32-bit number",
                      static_cast<unsigned long long>(wParam));
        return d.state.redundancy;
    }
    return stateReport(d, peerInt(wParam));
}

int64_t mayGoRxOnlyMessage(Driver& d, int64_t lParam) {
    // A message for another device number is answered with 0.
    if (!deviceMatches(d, lParam)) return 0;
    // In EXTERNAL mode with no live driver, RxOnly is granted while TxRx and the health query are
    // refused.
    if (externalModeWithoutDriver(d)) return 1;
    if (d.state.externalDriver != 0)
        return d.env.link.sendMessage(d.state.externalDriver, kMsgMayGoRxOnly, 0, lParam);
    return 0;
}

int64_t goTxRxMessage(Driver& d, uint64_t wParam, int64_t lParam) {
    if (!deviceMatches(d, lParam)) return 0;
    if (externalModeWithoutDriver(d)) return 0;
    // Without an external driver, port health answers; any non-zero answer switches to TxRx
    // quietly.
    int64_t r = d.state.externalDriver != 0
                    ? d.env.link.sendMessage(d.state.externalDriver, kMsgGoTxRx, wParam, lParam)
                    : (allPortsOk(d.state) ? 1 : 0);
    if (r != 0) becomeTxRxQuietly(d);
    return r;
}

int64_t healthyMessage(Driver& d, int64_t lParam) {
    if (!deviceMatches(d, lParam)) return 0;
    if (externalModeWithoutDriver(d)) return 0;
    if (d.state.externalDriver != 0)
        return d.env.link.sendMessage(d.state.externalDriver, kMsgHealthy, 0, lParam);
    return allPortsOk(d.state) ? 1 : 0;
}

// Goes RxOnly unconditionally, without telling NEXUS; the driver gets the main window handle as
// wParam.
int64_t goRxOnlyMessage(Driver& d) {
    DeviceState& st = d.state;
    st.redundancy = kRxOnly;
    showRedundancyMode(d, kModeRxOnly);
    if (st.externalDriver != 0)
        d.env.link.sendMessage(st.externalDriver, kMsgGoRxOnly, st.mainWindow, st.deviceNumber);
    if (st.externalClient != 0)
        d.env.link.sendMessage(st.externalClient, kMsgGoRxOnly, 1, st.deviceNumber);
    return 0;
}

void menuSetTxRx(Driver& d) {
    if (externalDriverAgrees(d, kMsgGoTxRx)) stateReport(d, kModeTxRx);
}

void menuForceTxRx(Driver& d) {
    if (externalDriverAgrees(d, kMsgGoTxRx)) {
        stateReport(d, kModeTxRxForced);
        return;
    }
    d.env.boxes.show(format("Device %03d: Force TxRx mode error", d.state.deviceNumber),
                     "Can't force VXR32 TxRx state - external won't let me", BoxIcon::kInformation);
}

void menuSetRxOnly(Driver& d) {
    // The driver is told but not asked: its answer is ignored and RxOnly is reported regardless.
    if (d.state.externalDriver != 0) askExternalDriver(d, kMsgGoRxOnly, 0);
    stateReport(d, kModeRxOnly);
}

void networkStatusRequest(Driver& d, const char* text) {
    const CommandFields& f = readCommandFields(d, text, 6);
    const DeviceState& st = d.state;
    // Only requests for this workstation count; the name must be "txrx" in any case, and the reply
    // goes out even when the state did not change.
    if (f[1].value != st.localWorkstation) return;
    std::string name;
    int32_t value = 0;
    if (!readNameAndValue(f[2].text, name, value) || !isTxRxName(name)) return;
    applyRequestedState(d, value);
    sendNetworkStatusReply(d);
}

void reportCommFailure(Driver& d, int slot) {
    // Mode 5 tells NEXUS of the failure first; RxOnly follows only when GoRxOnlyOnComFail is 0 or
    // names this slot, so with 2, a failure on slot 1 reports mode 5 alone.
    stateReport(d, kModeCommFailure);
    const int32_t g = d.state.settings.goRxOnlyOnComFail;
    if (g == 0 || g == slot) stateReport(d, kModeRxOnly);
}

void reportCommRestored(Driver& d) {
    // Reports TxRx whatever the current state, as soon as every watched port answers.
    if (allPortsOk(d.state)) stateReport(d, kModeTxRx);
}

}  // namespace kora
