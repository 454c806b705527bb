/*
 * Takes every message, timer tick and menu command the main window gets and hands each to its
 * handler. windowProc notes the sender, then offers the message in turn to the serial
 * notification, the NEXUS and partner messages, the redundancy messages and the plain window
 * messages. It stops at the first stage that claims the message, which a stage signals by setting
 * handled or returning true. Timer ticks go to the port poll, the index save, the delayed tallies,
 * the forward buffer or the peer watch. attachToHost routes the host's posted messages and timers
 * into these entry points.
 */
#include "core/main_window.h"

#include <algorithm>

#include "core/commands.h"
#include "core/redundancy.h"
#include "core/revertives.h"
#include "core/startup.h"

namespace kora {

namespace {

void saveTick(Driver& d) {
    DeviceState& st = d.state;
    // Minutes and SaveDelay compare as unsigned: a negative SaveDelay is
    // beyond any count of minutes, so the timer never saves (shutdown does).
    if (st.settings.saveDelay < 0) return;
    // SaveDelay 3 gives counts 1 and 2 that return, then 3, which resets the count and saves: one
    // save every third tick. SaveDelay 0 saves on every tick.
    if (++st.saveTicks < st.settings.saveDelay) return;
    st.saveTicks = 0;
    d.env.files.saveIndexFile();
}

// Destinations run from 1 to destCount, capped at kMaxDest. Only a delayed tally that differs from
// the shown one is copied and reported as a poll reply, so each change is reported once.
void delayedTallyTick(Driver& d) {
    DeviceState& st = d.state;
    const int32_t last = std::min(st.destCount, kMaxDest);
    for (int32_t n = 1; n <= last; ++n) {
        if (st.delayedTally[n] == st.tally[n]) continue;
        st.tally[n] = st.delayedTally[n];
        revertiveReport(d, n, n, kPollReply, 0);
    }
}

// The text runs later from the queue. Network status and client command texts tell the sender 1 at
// once; the other texts return 0.
int64_t textMessage(Driver& d, uint32_t msg, uint64_t wParam, const MessageData& data) {
    queueTextMessage(d, msg, wParam, data);
    return (msg == kMsgNetworkStatus || msg == kMsgClientCommand) ? 1 : 0;
}

// The messages of NEXUS and the partners; handled is false for any other.
int64_t linkMessage(Driver& d, uint32_t msg, uint64_t wParam, int64_t lParam,
                    const MessageData& data, bool& handled) {
    DeviceState& st = d.state;
    handled = true;
    switch (msg) {
        case kMsgNexusHere:
            // Only the low 32 bits of wParam are kept as the NEXUS window.
            st.nexus = static_cast<Hwnd>(wParam & 0xFFFFFFFFu);
            return 0;
        case kMsgInterfaceCall:
            return d.env.link.ordinal1(st.mainWindow, wParam, lParam);
        case kMsgWorkstation:
            return st.localWorkstation;
        case kMsgNetworkStatus:
        case kMsgDriverText:
        case kMsgNexusText:
        case kMsgClientCommand:
        case kMsgCommandText:
            return textMessage(d, msg, wParam, data);
        case kMsgQueuedText:
            runQueuedText(d, wParam, lParam);
            return 0;
        case kMsgSourceFilter:
            setSourceFilter(d, lParam);
            return 0;
        case kMsgClose:
            shutdown(d, 0);
            return 0;
        case kMsgRevertivesBySource:
            revertivesBySource(d, wParam, lParam);
            return 0;
        case kMsgDriverRegister:
        case kMsgDriverRegisterAlt:
            registerExternalDriver(d, wParam, lParam);
            return 0;
        case kMsgDriverDeregister:
            deregisterExternalDriver(d, lParam);
            return 0;
        case kMsgDriverTally:
            driverTallyMessage(d, wParam, lParam);
            return 0;
        case kMsgTallyQuery:
            return tallyQuery(d, wParam);
        case kMsgDriverTallyQuiet:
            externalDriverTally(d, wParam, lParam, false);
            return 0;
        case kMsgClientRegister:
        case kMsgClientRegisterWm:
        case kMsgClientRegisterDll:
            registerExternalClient(d, msg, wParam, lParam);
            return 0;
        case kMsgClientDeregister:
        case kMsgClientDeregisterAlt:
            deregisterExternalClient(d, lParam);
            return 0;
        case kMsgTallyText:
            writeTallyText(d, wParam, data);
            return 0;
        case kMsgNexusPassThrough:
            return passToNexus(d, wParam, lParam, data);
        case kMsgCopyData:
            return copyDataReceive(d, wParam, data.copyData);
        default:
            handled = false;
            return 0;
    }
}

// The serial library's notification: bytes wait on the port whose index
// wParam holds; false for any other message.
bool serialNotification(Driver& d, uint32_t msg, uint64_t wParam) {
    if (msg != kMsgCommNotify) return false;
    // An index out of 32-bit range reaches the ports as INT32_MIN.
    d.env.ports.receiveDispatch(peerInt(wParam));
    return true;
}

int64_t redundancyMessage(Driver& d, uint32_t msg, uint64_t wParam, int64_t lParam, bool& handled) {
    handled = true;
    switch (msg) {
        case kMsgReadState:
            return readStateMessage(d);
        case kMsgSetState:
            return setStateMessage(d, wParam);
        case kMsgMayGoRxOnly:
            return mayGoRxOnlyMessage(d, lParam);
        case kMsgGoTxRx:
            return goTxRxMessage(d, wParam, lParam);
        case kMsgHealthy:
            return healthyMessage(d, lParam);
        case kMsgGoRxOnly:
            return goRxOnlyMessage(d);
        default:
            handled = false;
            return 0;
    }
}

}  // namespace

int64_t windowProc(Driver& d, uint32_t msg, uint64_t wParam, int64_t lParam,
                   const MessageData& data) {
    // The sender is noted before any stage runs, whatever the message turns out to be.
    if (data.from != 0) noteMessageFrom(d, data.from);
    if (serialNotification(d, msg, wParam)) return 0;
    bool handled = false;
    // linkMessage comes before redundancyMessage, and both come before the window messages. The
    // first stage that sets handled decides the result.
    int64_t result = linkMessage(d, msg, wParam, lParam, data, handled);
    if (handled) return result;
    result = redundancyMessage(d, msg, wParam, lParam, handled);
    if (handled) return result;
    switch (msg) {
        case kWmClose:
        case kWmQueryEndSession:
            shutdown(d, 0);
            return 0;
        case kWmCommand:
            // The command id is the low 16 bits of wParam.
            menuCommand(d, static_cast<int>(wParam & 0xFFFFu));
            return 0;
        case kWmTimer:
            timerTick(d, peerInt(wParam));
            return 0;
        default:
            return 0;
    }
}

void timerTick(Driver& d, int timerId) {
    switch (timerId) {
        case kTimerPoll:
            d.env.ports.pollTick();
            break;
        case kTimerSave:
            saveTick(d);
            break;
        case kTimerDelayedTally:
            delayedTallyTick(d);
            break;
        case kTimerForwardBuffer:
            forwardBufferTick(d);
            break;
        case kTimerPeerWatch:
            peerWatchTick(d);
            break;
        case kTimerUnused:
            // Never started on purpose; should it fire, it stays stopped.
            d.env.host.stopTimer(kTimerUnused);
            break;
        default:
            // The ports' protocol timers get the first claim on an unknown id. Only an id they
            // refuse goes to the timer hook, and only if one is set.
            if (!d.env.ports.protocolTimer(timerId) && d.hooks.timer) d.hooks.timer(timerId);
            break;
    }
}

void clearErrors(Driver& d) {
    DeviceState& st = d.state;
    // Every slot's event count is cleared, but the panel field is reset to "0" only for slots in
    // use.
    for (int s = 1; s <= kPortSlots; ++s) {
        st.slots[s].commEventCount = 0;
        if (st.slots[s].inUse) d.env.panel.setText(kCtlPortErrors + s, "0");
    }
}

void toggleKeyboard(Driver& d) {
    PanelOptions& options = d.state.panelOptions;
    // Any non-zero value counts as on and becomes 0; 0 becomes 1.
    options.keyboard = options.keyboard ? 0 : 1;
    const bool on = options.keyboard != 0;
    PanelModel& panel = d.env.panel;
    panel.checkMenu(kCmdKeyboard, on);
    // With the keyboard off, these edit items are grayed.
    for (int item : {kCmdSourceBox, kCmdDestBox, kCmdTake, kCmdUndo, kCmdLock})
        panel.grayMenu(item, !on);
    // Park stays grayed unless the keyboard is on and the Park option is set.
    panel.grayMenu(kCmdPark, !(on && options.park != 0));
    panel.setText(kCtlKeyboardField, on ? "Enabled" : "Disabled");
    if (d.hooks.writePanelOption) d.hooks.writePanelOption("Keyboard", on);
    // Then the destination list gets the focus, as Dest Box gives it.
    if (d.hooks.command) d.hooks.command(kCmdDestBox);
}

namespace {

void toggleOption(Driver& d, int32_t& option, std::string_view key) {
    // Flips the stored 0/1 and writes the new state back under key.
    option = option ? 0 : 1;
    if (d.hooks.writePanelOption) d.hooks.writePanelOption(key, option != 0);
}

}  // namespace

void applyPanelOptionToggles(Driver& d) {
    PanelOptions& options = d.state.panelOptions;
    // The panel's own displays of these follow from the options when it draws.
    toggleOption(d, options.virtuals, "Virtuals");
    // Keyboard goes through toggleKeyboard rather than toggleOption, so its menu items and field
    // follow the new value too.
    toggleKeyboard(d);
    toggleOption(d, options.enableBtn, "EnableBtn");
    toggleOption(d, options.park, "Park");
}

void menuCommand(Driver& d, int commandId) {
    switch (commandId) {
        case kCmdExit:
            shutdown(d, 0);
            break;
        case kCmdClearErrors:
            clearErrors(d);
            break;
        case kCmdKeyboard:
            toggleKeyboard(d);
            break;
        case kCmdSetTxRx:
            menuSetTxRx(d);
            break;
        case kCmdForceTxRx:
            menuForceTxRx(d);
            break;
        case kCmdSetRxOnly:
            menuSetRxOnly(d);
            break;
        default:
            if (d.hooks.command) d.hooks.command(commandId);
            break;
    }
}

void attachToHost(Driver& d) {
    // Both handlers capture d by reference, so the driver must outlive the host's use of them.
    // Posted messages arrive with empty MessageData.
    d.env.host.setHandlers(
        [&d](uint32_t msg, uint64_t wParam, int64_t lParam) { windowProc(d, msg, wParam, lParam); },
        [&d](int timerId) { timerTick(d, timerId); });
}

}  // namespace kora
