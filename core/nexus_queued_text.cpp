// The queued text path: a text message that arrives on a send is copied and
// run later from the main window's queue (message 2334), so that the sender
// is answered at once.
#include "core/nexus_link.h"

#include <cstring>
#include <memory>

#include "core/commands.h"
#include "core/main_window.h"
#include "core/peer_watch.h"
#include "core/redundancy.h"

namespace kora {

namespace {

// A text in a payload: its length including the terminator, or the whole
// payload when the sender left the terminator out.
uint32_t textSizeOf(const MessageData& data) {
    size_t n = strnlen(data.payload, data.size);
    return static_cast<uint32_t>(n < data.size ? n + 1 : n);
}

void runNetworkStatusViaDriver(Driver& d, SizedBuffer& buf) {
    DeviceState& st = d.state;
    int64_t taken = 0;
    if (st.externalDriver != 0)
        // The buffer holds size bytes plus the NUL it added, so size + 1 is in bounds.
        taken = d.env.link.sendText(st.externalDriver, kMsgDriverText, 0, buf.data(), 1,
                                    buf.size() + 1);
    if (taken == 0) networkStatusRequest(d, buf.data());
}

void passClientCommand(Driver& d, SizedBuffer& buf) {
    DeviceState& st = d.state;
    if (st.externalClient == 0) {
        commandEntry(d, buf.data());
        return;
    }
    ExtMessage m;
    m.from = st.mainWindow;
    m.to = st.externalClient;
    m.msg = kMsgClientRoute;
    m.text = buf.data();
    m.textLength = buf.size();
    m.linkKind = st.clientLinkKind;
    if (extMessageSend(d, m) != 0) return;
    const SendOutcome outcome = d.env.link.lastSendOutcome();
    d.debugLog("External client is not acknowledging our messages...");
    if (!d.env.link.isWindow(st.externalClient)) {
        forgetExternalClient(d);
        stateReport(d, kModeCommFailure);
    } else if (outcome == SendOutcome::kTimedOut || outcome == SendOutcome::kSkipped) {
        clientCommandSkipped(d);
    }
}

}  // namespace

void queueTextMessage(Driver& d, uint32_t msg, uint64_t wParam, const MessageData& data) {
    if (data.payload == nullptr || data.size == 0) return;
    auto buffer = std::make_unique<SizedBuffer>(data.payload, textSizeOf(data),
                                                static_cast<uint32_t>(wParam));
    SizedBuffer* kept = d.keepPending(std::move(buffer));
    d.env.host.postMessage(kMsgQueuedText, msg,
                           static_cast<int64_t>(reinterpret_cast<intptr_t>(kept)));
}

void runQueuedText(Driver& d, uint64_t queuedMsg, int64_t bufferKey) {
    // Only buffers this driver queued are run; anything else is a stray message.
    std::unique_ptr<SizedBuffer> buf =
        d.takePending(reinterpret_cast<SizedBuffer*>(static_cast<intptr_t>(bufferKey)));
    if (!buf || buf->data() == nullptr) return;
    DeviceState& st = d.state;
    switch (queuedMsg) {
        case kMsgNetworkStatus:
            networkStatusRequest(d, buf->data());
            break;
        case kMsgDriverText:
            runNetworkStatusViaDriver(d, *buf);
            break;
        case kMsgNexusText:
            d.env.link.sendText(st.nexus, kMsgNexusText, 0, buf->data(), 1, buf->size());
            break;
        case kMsgClientCommand:
            passClientCommand(d, *buf);
            break;
        case kMsgCommandText:
            commandEntry(d, buf->data());
            break;
        default:
            break;
    }
}

}  // namespace kora
