/*
 * Brings one driver up and takes it down again. startDriver checks the device number, then runs
 * the start-up steps in a fixed order and stops at the first step that fails. Among those steps,
 * createPanelCore fills the port rows, starts the timers and decides whether commands are
 * accepted. shutdown tells NEXUS and the partners it is closing, closes the ports, stops the
 * timers, saves the tally files and quits the host. stopTimers stops the poll and delayed-tally
 * timers under the same settings tests that startTimers used to start them.
 */
#include "core/startup.h"

#include <string>

#include "common/decimal.h"
#include "core/commands.h"
#include "core/main_window.h"
#include "core/nexus_link.h"
#include "core/revertives.h"

namespace kora {

namespace {

// Device numbers 1 to 999 are accepted; a command line with no leading number gives 0, which fails
// the check.
constexpr int32_t kMaxDeviceNumber = 999;
// Menu items that stay greyed until keyboard routing is switched on.
constexpr int kKeyboardMenuItems[] = {906, 905, 907, 902};

// Clears any external driver or client link and the source filter. The keyboard routing menu items
// stay greyed until keyboard routing is switched on.
void clearPartnerLinks(Driver& d) {
    DeviceState& st = d.state;
    st.externalDriver = 0;
    st.externalClient = 0;
    st.clientLinkKind = kLinkPlain;
    st.sourceFilterType = 0;
    st.sourceFilterSource = 0;
    for (int item : kKeyboardMenuItems) d.env.panel.grayMenu(item, true);
}

// Slots run from 1 to kPortSlots. Every slot shows its COM number, but only slots in use get
// status, range and error cells; min and max are padded to three digits, so 7 shows as "007".
void fillPortRows(Driver& d) {
    const DeviceState& st = d.state;
    PanelModel& panel = d.env.panel;
    for (int s = 1; s <= kPortSlots; ++s) {
        const PortSlot& slot = st.slots[s];
        panel.setText(kCtlPortCom + s, format("%d", slot.comNumber));
        if (!slot.inUse) continue;
        panel.setText(kCtlPortStatus + s, "OK");
        panel.setText(kCtlPortMin + s, format("%03d", slot.minDest));
        panel.setText(kCtlPortMax + s, format("%03d", slot.maxDest));
        panel.setText(kCtlPortErrors + s, "0");
    }
}

// Two of the timers depend on settings: the poll timer runs only outside simulation, and the
// delayed-tally timer only when revertiveDelay is non-zero.
void startTimers(Driver& d) {
    DeviceState& st = d.state;
    const Settings& s = st.settings;
    Host& host = d.env.host;
    if (s.simulation == 0) {
        st.initialPollCounter = 1;
        host.startTimer(kTimerPoll, runnablePeriodMs(s.initTallyDelay));
    }
    st.saveTicks = 0;
    host.startTimer(kTimerSave, kSaveTimerPeriodMs);
    if (s.revertiveDelay != 0) {
        // The delay timer reports what differs from the tally table, so it must
        // start from the tallies just loaded, not from zeros.
        st.delayedTally = st.tally;
        host.startTimer(kTimerDelayedTally, runnablePeriodMs(s.revertiveDelay));
    }
}

// This only ever sets commandsEnabled. In simulation, in external mode, or when inhibit-on-start
// is off, commands are accepted; otherwise the flag keeps the value it already had.
void decideCommandsEnabled(Driver& d) {
    DeviceState& st = d.state;
    const Settings& s = st.settings;
    if (s.simulation != 0 || s.driverMode == kExternal || s.inhibitNetworkOnStart == 0)
        st.commandsEnabled = 1;
    // "Inhibit" only while commands are really dropped.
    if (st.commandsEnabled == 0) d.env.panel.setText(kCtlCommandCount, "Inhibit");
}

// The forward-buffer and enable timers are stopped here too, although other code starts them.
void stopTimers(Driver& d) {
    const Settings& s = d.state.settings;
    Host& host = d.env.host;
    if (s.simulation == 0) host.stopTimer(kTimerPoll);
    if (s.revertiveDelay != 0) host.stopTimer(kTimerDelayedTally);
    if (s.fwdBuffDelay != 0) host.stopTimer(kTimerForwardBuffer);
    host.stopTimer(kTimerSave);
    host.stopTimer(kTimerEnable);
    stopPeerWatch(d);
}

// In external mode the external driver is told to close. In internal mode the serial ports that
// startDriver opened are closed instead.
void closeDownPartnersAndPorts(Driver& d) {
    DeviceState& st = d.state;
    NexusLink& link = d.env.link;
    if (st.nexus != 0) link.sendMessage(st.nexus, kMsgClosing, st.mainWindow, 0);
    if (st.externalClient != 0) link.sendMessage(st.externalClient, kMsgClose, 0, 0);
    if (st.settings.driverMode == kExternal) {
        if (st.externalDriver != 0) link.sendMessage(st.externalDriver, kMsgClose, 0, 0);
    } else {
        d.env.ports.closeAllPorts();
    }
}

// Virtual destinations exist only in the driver, so NEXUS learns them from this poll-reply report,
// which runs from firstVirtual through destCount. A firstVirtual of 0 means virtual routing is
// off.
void reportVirtualDestinations(Driver& d) {
    const DeviceState& st = d.state;
    if (st.settings.firstVirtual != 0)
        revertiveReport(d, st.settings.firstVirtual, st.destCount, kPollReply, 0);
}

}  // namespace

int32_t deviceFromCommandLine(const char* commandLine) {
    return commandLine == nullptr ? 0 : leadingDecimal(commandLine);
}

// Joins argv[1] onwards with single spaces, so the arguments "42" and "x" give "42 x" and device
// 42. With no arguments the line is empty.
int32_t deviceFromArguments(int argc, const char* const* argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    return deviceFromCommandLine(line.c_str());
}

void createPanelCore(Driver& d) {
    DeviceState& st = d.state;
    fillPortRows(d);
    st.initialTalliesComplete = 0;
    d.env.panel.setText(kCtlDriverField,
                        st.settings.driverMode == kExternal ? "External" : "Internal");
    d.env.panel.setText(kCtlClientField, "Internal");
    startTimers(d);
    decideCommandsEnabled(d);
}

bool startDriver(Driver& d, StartupServices& services, int32_t device, Hwnd mainWindow) {
    DeviceState& st = d.state;
    st.deviceNumber = device;
    st.mainWindow = mainWindow;
    if (device < 1 || device > kMaxDeviceNumber) {
        d.env.boxes.show(
            kErrorCaption,
            "The driver Id supplied as a command line parameter is either missing or invalid!",
            BoxIcon::kError);
        d.env.host.quit(kExitFailedStart);
        return false;
    }
    // Each failed step below has already shut down; going on would register
    // with NEXUS after telling it we are closing.
    if (!services.loadDeviceProfile(d)) {
        shutdown(d, kExitFailedStart);
        return false;
    }
    clearPartnerLinks(d);
    d.statusLog(1, "VXR running...");
    // Only an internal, non-simulated driver drives the ports itself.
    if (st.settings.driverMode == kInternal && st.settings.simulation == 0)
        d.env.ports.openAllPorts();
    if (!findNexus(d)) return false;
    // The tallies must be loaded before createPanelCore, because startTimers copies them into the
    // delayed-tally table.
    services.loadTallyFiles(d);
    services.createPanel(d);
    createPanelCore(d);
    d.env.ports.startProtocols();
    if (!registerWithNexus(d)) return false;
    startPeerWatch(d);
    startForwardBuffer(d);
    reportVirtualDestinations(d);
    // A companion that fails to start is only logged, and start-up still succeeds.
    if (!services.startCompanion())
        d.systemDebug(
            "VXR32 requires ro32dud.exe in order to support the messaging that some applications "
            "require.\nSome external driver applications may not connect properly\n");
    return true;
}

void shutdown(Driver& d, int exitCode) {
    DeviceState& st = d.state;
    d.statusLog(1, "VXR closing...");
    closeDownPartnersAndPorts(d);
    if (d.hooks.panelStop) d.hooks.panelStop();
    stopTimers(d);
    // The index file is saved before the lock file, the same order in which loadTallyFiles reads
    // them.
    if (st.nexus != 0) {
        d.env.files.saveIndexFile();
        d.env.files.saveLockFile();
    }
    // The device's window handle is cleared only if the driver had registered.
    if (st.redundancy != kNotRegistered) d.env.link.setVxrHwnd(st.deviceNumber, 0);
    d.env.host.quit(exitCode);
}

}  // namespace kora
