// The link to the partner programs (external driver, external client): their
// registration, their messages, and the ext messages sent the way each
// partner's link kind says, WM_COPYDATA packing included.
#include "core/nexus_link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/commands.h"
#include "core/main_window.h"
#include "core/peer_watch.h"
#include "core/redundancy.h"
#include "core/revertives.h"

namespace kora {

namespace {

// Only an exact match to this driver's device number is accepted.
bool deviceMatches(const Driver& d, int64_t lParam) {
    return lParam == d.state.deviceNumber;
}

// The peer's window handle travels in the low 32 bits of wParam.
Hwnd peerWindow(uint64_t wParam) {
    return static_cast<Hwnd>(wParam & 0xFFFFFFFFu);
}

// Puts the low 16 bits of msg above the low 16 bits of wParam, which copyDataReceive splits again:
// msg 0x0401 and wParam 0x12345 give 0x04012345.
uint64_t packedCode(uint32_t msg, uint64_t wParam) {
    return (static_cast<uint64_t>(msg & 0xFFFFu) << 16) | (wParam & 0xFFFFu);
}

// Writes the value as zero-padded lowercase hex, truncated to kCopyDataValueSize characters plus
// the terminator.
void formatValue(std::array<char, kCopyDataTextSize>& block, int64_t value) {
    std::snprintf(block.data(), kCopyDataValueSize + 1, "%08lx",
                  static_cast<unsigned long>(static_cast<uint64_t>(value)));
}

// Copies exactly kCopyDataValueSize bytes into a terminated buffer and reads up to eight hex
// digits. A null pointer or text that does not parse gives 0.
int64_t readValue(const void* lpData) {
    if (lpData == nullptr) return 0;
    char text[kCopyDataValueSize + 1] = {};
    std::memcpy(text, lpData, kCopyDataValueSize);
    unsigned long value = 0;
    if (std::sscanf(text, "%8lx", &value) != 1) return 0;
    return static_cast<int64_t>(value);
}

// A text (marker 1) goes out as the whole kCopyDataTextSize block, and the last byte always stays
// zero. A value goes out as hex in kCopyDataValueSize bytes. The answer is taken from d.extReply,
// which keepReply fills from the partner's kMsgCopyDataReply.
int64_t sendPackedCopyData(Driver& d, const ExtMessage& m) {
    // A fixed zero-filled block: the bus sends all cbData bytes, and the
    // caller's text may be shorter than that.
    std::array<char, kCopyDataTextSize> block{};
    uint32_t cbData = kCopyDataValueSize;
    if (m.marker == 1) {
        if (m.text != nullptr)
            std::memcpy(block.data(), m.text,
                        strnlen(m.text, std::min<uint32_t>(m.textLength, kCopyDataTextSize - 1)));
        cbData = kCopyDataTextSize;
    } else {
        formatValue(block, m.value);
    }
    // A partner that never replies must not be credited with an earlier reply.
    d.extReply = ExtReply{};
    int64_t result =
        d.env.link.sendCopyData(m.to, m.from, packedCode(m.msg, m.wParam), block.data(), cbData);
    // A reply is not answered in turn, so the send's own result is returned.
    if (m.msg == kMsgCopyDataReply) return result;
    // Hands the reply text back in the caller's buffer, capped at replySize and at the block size.
    if (m.marker == 1 && m.text != nullptr && m.replySize > 0)
        std::memcpy(m.text, d.extReply.text.data(),
                    std::min<uint32_t>(m.replySize, kCopyDataTextSize));
    return d.extReply.result;
}

void keepReply(Driver& d, uint64_t wParam, const CopyData& cd) {
    d.extReply = ExtReply{};
    // Only the low 16 bits of the handler's result survive, because packedCode carries it in
    // dwData.
    d.extReply.result = static_cast<uint16_t>(wParam);
    // A reply whose size equals the value size carries no text.
    if (cd.cbData != kCopyDataValueSize && cd.lpData != nullptr)
        std::memcpy(d.extReply.text.data(), cd.lpData,
                    std::min<uint32_t>(cd.cbData, kCopyDataTextSize));
}

}  // namespace

int64_t extMessageSend(Driver& d, const ExtMessage& m) {
    NexusLink& link = d.env.link;
    const bool isText = m.marker == 1 && m.text != nullptr;
    // The DLL bit is tested first, so a kind with both bits set is sent as DLL.
    if (m.linkKind & kLinkDll) {
        if (isText) return link.sendText(m.to, m.msg, m.wParam, m.text, m.marker, m.textLength);
        return link.sendMessage(m.to, m.msg, m.wParam, m.value);
    }
    if (m.linkKind & kLinkCopyData) return sendPackedCopyData(d, m);
    // A plain message: on the desktop bus a text can only travel as a payload.
    if (isText) return link.sendText(m.to, m.msg, m.wParam, m.text, m.marker, m.textLength);
    return link.sendMessage(m.to, m.msg, m.wParam, m.value);
}

int64_t sendTextToClient(Driver& d, uint32_t msg, const char* text) {
    const DeviceState& st = d.state;
    // With no client registered or no text, nothing is sent and 0 is returned.
    if (st.externalClient == 0 || text == nullptr) return 0;
    // The copy gives sendText the writable buffer it needs. The length counts the terminator, so
    // "abc" is sent as 4.
    std::string copy(text);
    ExtMessage m;
    m.from = st.mainWindow;
    m.to = st.externalClient;
    m.msg = msg;
    m.text = copy.data();
    m.textLength = static_cast<uint32_t>(copy.size() + 1);
    m.linkKind = st.clientLinkKind;
    return extMessageSend(d, m);
}

int64_t copyDataReceive(Driver& d, uint64_t senderWindow, const CopyData* cd) {
    if (cd == nullptr) return 0;
    const uint32_t msg = static_cast<uint32_t>((cd->dwData >> 16) & 0xFFFFu);
    const uint64_t wParam = cd->dwData & 0xFFFFu;
    if (msg == kMsgCopyDataReply) {
        keepReply(d, wParam, *cd);
        return 1;
    }
    // The request runs on a zero-filled copy so that no handler, and not the
    // reply either, reads past what the sender gave.
    std::array<char, kCopyDataTextSize> block{};
    uint32_t cbData = kCopyDataTextSize;
    int64_t result = 0;
    // Any size other than the value size is treated as text.
    const bool isValue = cd->cbData == kCopyDataValueSize;
    // A packed WM_COPYDATA inside a WM_COPYDATA would make a number a pointer.
    if (msg != kMsgCopyData) {
        if (isValue) {
            result = windowProc(d, msg, wParam, readValue(cd->lpData));
        } else {
            if (cd->lpData != nullptr)
                std::memcpy(block.data(), cd->lpData,
                            std::min<uint32_t>(cd->cbData, kCopyDataTextSize));
            // The handler gets the whole zero-filled block, and whatever it writes there goes back
            // as the reply text.
            result = windowProc(d, msg, wParam, 0, MessageData{block.data(), kCopyDataTextSize});
        }
    }
    // A value request is answered with its result as hex text. A text request is answered with the
    // full block, and its result sits in dwData.
    if (isValue) {
        block.fill('\0');
        formatValue(block, result);
        cbData = kCopyDataValueSize;
    }
    Hwnd sender = peerWindow(senderWindow);
    // Without a sender window no reply is sent, but the message still counts as handled.
    if (sender != 0)
        d.env.link.sendCopyData(sender, d.state.mainWindow,
                                packedCode(kMsgCopyDataReply, static_cast<uint64_t>(result)),
                                block.data(), cbData);
    return 1;
}

void registerExternalDriver(Driver& d, uint64_t window, int64_t lParam) {
    if (!deviceMatches(d, lParam)) return;
    DeviceState& st = d.state;
    st.externalDriver = peerWindow(window);
    // The acceptance carries this driver's main window and device number back to the partner.
    d.env.link.sendMessage(st.externalDriver, kMsgDriverAccepted, st.mainWindow, st.deviceNumber);
    d.env.panel.setText(kCtlDriverField, "Ext (DLL)");
}

void deregisterExternalDriver(Driver& d, int64_t lParam) {
    DeviceState& st = d.state;
    if (!deviceMatches(d, lParam) || st.externalDriver == 0) return;
    st.externalDriver = 0;
    // When the configured mode is internal, the driver falls back to it. Otherwise it reports a
    // communication failure and keeps the external mode.
    if (st.settings.configuredDriverMode == kInternal) {
        st.settings.driverMode = kInternal;
        d.env.panel.setText(kCtlDriverField, "Internal");
    } else {
        stateReport(d, kModeCommFailure);
        d.env.panel.setText(kCtlDriverField, "External");
    }
}

void registerExternalClient(Driver& d, uint32_t msg, uint64_t window, int64_t lParam) {
    DeviceState& st = d.state;
    const bool flagged = msg == kMsgClientRegisterWm || msg == kMsgClientRegisterDll;
    // The two register messages that carry kClientRegisterFlag in lParam have that bit stripped
    // before the device check.
    if (!deviceMatches(d, flagged ? (lParam & ~kClientRegisterFlag) : lParam)) return;
    st.externalClient = peerWindow(window);
    const char* field = "External";
    // Every accepted registration uses the DLL link kind, except kMsgClientRegisterWm, which uses
    // WM_COPYDATA.
    st.clientLinkKind = kLinkDll;
    if (msg == kMsgClientRegisterDll) field = "Ext (DLL)";
    if (msg == kMsgClientRegisterWm) {
        st.clientLinkKind = kLinkCopyData;
        field = "Ext (WM)";
    }
    d.env.link.sendMessage(st.externalClient, kMsgClientAccepted, st.mainWindow, st.deviceNumber);
    d.env.panel.setText(kCtlClientField, field);
}

void forgetExternalClient(Driver& d) {
    // Runs before the window is cleared, so the outage log can still name the client's window.
    clientOutageOver(d, "is forgotten");
    d.state.externalClient = 0;
    d.state.clientLinkKind = kLinkPlain;
    d.env.panel.setText(kCtlClientField, "Internal");
}

void deregisterExternalClient(Driver& d, int64_t lParam) {
    if (!deviceMatches(d, lParam) || d.state.externalClient == 0) return;
    forgetExternalClient(d);
}

void externalDriverTally(Driver& d, uint64_t dest, int64_t source, bool report) {
    DeviceState& st = d.state;
    const int32_t n = peerInt(dest), s = peerInt(source);
    // Out-of-range source or destination values are dropped without logging.
    if (!st.sourceValid(s) || !st.destValid(n) || n > kMaxDest) return;
    d.debugLog("wParam = %d, lParam = %d", n, s);
    st.tally[n] = s;
    // The delay timer copies delayed tallies over the table; keep it in step.
    if (st.settings.revertiveDelay != 0) st.delayedTally[n] = s;
    // A reported tally goes out for the single destination n. An unreported one only refreshes the
    // panel, and only when n is the selected destination.
    if (report) {
        revertiveReport(d, n, n, kPollReply, 0);
    } else if (n == d.env.panel.selectedDestination && d.env.panel.refreshDestination) {
        d.env.panel.refreshDestination(n);
    }
}

void driverTallyMessage(Driver& d, uint64_t dest, int64_t source) {
    DeviceState& st = d.state;
    if (st.settings.driverMode == kExternal) {
        externalDriverTally(d, dest, source, true);
        return;
    }
    // The source comes before the destination: device 3, source 5, dest 12 and workstation 1 give
    // "RC 3 5 12 ',---' 1".
    std::string command = format("RC %d %d %d ',---' %d", st.deviceNumber, peerInt(source),
                                 peerInt(dest), st.localWorkstation);
    routeRequest(d, command.c_str());
}

int64_t tallyQuery(Driver& d, uint64_t dest) {
    DeviceState& st = d.state;
    const int32_t n = peerInt(dest);
    // -1 can never be a table entry, so it signals that no entry was read.
    if (n < 1 || n > kMaxDest) return -1;  // no table entry to read
    // A registered external driver is told the answer as well as the caller.
    if (st.externalDriver != 0)
        d.env.link.sendMessage(st.externalDriver, kMsgTallyAnswer, dest, st.tally[n]);
    return st.tally[n];
}

void writeTallyText(Driver& d, uint64_t dest, const MessageData& data) {
    tallyText(d, peerInt(dest), data.payload, data.size);
}

int64_t passToNexus(Driver& d, uint64_t wParam, int64_t lParam, const MessageData& data) {
    // A non-empty payload is sent as text with marker 1. Otherwise lParam is sent as a plain
    // value.
    if (data.payload != nullptr && data.size != 0)
        return d.env.link.sendText(d.state.nexus, kMsgNexusPassThrough, wParam, data.payload, 1,
                                   data.size);
    return d.env.link.sendMessage(d.state.nexus, kMsgNexusPassThrough, wParam, lParam);
}

}  // namespace kora
