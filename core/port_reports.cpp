#include "core/port_reports.h"

#include <string>

#include "core/commands.h"
#include "core/driver.h"
#include "core/redundancy.h"
#include "core/revertives.h"

namespace kora {

namespace {

int textLength(std::string_view text) {
    return static_cast<int>(text.size());
}

}  // namespace

const PortSlot& PortReports::slot(int s) const {
    return d_.state.slots[static_cast<size_t>(s)];
}

DeviceState& PortReports::device() {
    return d_.state;
}

uint64_t PortReports::nowMs() const {
    return d_.env.host.nowMs();
}

void PortReports::startTimer(int timerId, uint32_t periodMs) {
    d_.env.host.startTimer(timerId, periodMs);
}

void PortReports::stopTimer(int timerId) {
    d_.env.host.stopTimer(timerId);
}

void PortReports::debugLine(std::string_view text) {
    d_.debugLog("%.*s", textLength(text), text.data());
}

void PortReports::statusLine(int level, std::string_view text) {
    d_.statusLog(level, std::string(text).c_str());
}

// --- Opening -------------------------------------------------------------------

void PortReports::portNotOpened(int s, std::string_view problem) {
    const std::string why = problem.empty() ? "" : " (" + std::string(problem) + ")";
    d_.fault(LogLevel::kError, "Can't open serial port %d%s", slot(s).comNumber, why.c_str());
}

void PortReports::portAwaitingDevice(int s, std::string_view problem) {
    d_.fault(LogLevel::kError, "Can't open serial port %d (%.*s); trying again until it opens",
             slot(s).comNumber, textLength(problem), problem.data());
}

// A slot that polls only part of its range shows OK all the same: the
// operator hears of the rest here.
void PortReports::destinationsBeyondWire(int, std::string_view text) {
    d_.fault(LogLevel::kWarning, "%.*s", textLength(text), text.data());
}

// --- Comm state --------------------------------------------------------------------

// The operator's line names the port and why its link is down; the
// redundancy state follows the ports.
void PortReports::slotFailed(int s, std::string_view why) {
    d_.fault(LogLevel::kWarning, "Comms fail on port %d (COM%d: %.*s)", s, slot(s).comNumber,
             textLength(why), why.data());
    d_.statusLog(1, format("Comms fail on port %d", s).c_str());
    reportCommFailure(d_, s);
}

void PortReports::slotRestored(int s) {
    d_.fault(LogLevel::kInfo, "Comms ok on port %d (COM%d answers again)", s, slot(s).comNumber);
    reportCommRestored(d_);
}

void PortReports::commStateChanged(int s) {
    const PortSlot& ps = slot(s);
    PanelModel& panel = d_.env.panel;
    panel.setText(kCtlPortErrors + s, format("%u", ps.commEventCount));
    if (ps.commFailed == 0)
        panel.setText(kCtlPortStatus + s, "OK");
    else if (ps.commFailed == 1)
        panel.setText(kCtlPortStatus + s, "Fail");
}

void PortReports::pollDestChanged(int s) {
    PanelModel& panel = d_.env.panel;
    if (!panel.minimised) panel.setText(kCtlPortPollDest + s, format("%04d", slot(s).pollDest));
}

// --- Tallies and commands ------------------------------------------------------------

void PortReports::reportDestinations(int32_t first, int32_t last) {
    revertiveReport(d_, first, last, kPollReply, 0);
}

void PortReports::tallyForExternalDriver(int32_t dest, int32_t tally) {
    const DeviceState& st = d_.state;
    if (st.externalDriver != 0 && st.settings.driverMode == kInternal)
        d_.env.link.sendMessage(st.externalDriver, kMsgTallyAnswer, static_cast<uint64_t>(dest),
                                tally);
}

void PortReports::mappedRoute(int32_t realSource, int32_t realDest) {
    mappedRouteTrace(d_, realSource, realDest);
}

// The poll goes on at the running pace; NetUpdateOnStart reports every
// destination once; commands are taken from now on.
void PortReports::firstPassDone() {
    DeviceState& st = d_.state;
    d_.env.host.stopTimer(kTimerPoll);
    d_.env.host.startTimer(kTimerPoll, runnablePeriodMs(st.settings.tallyDelay));
    if (st.settings.netUpdateOnStart != 0) revertiveReport(d_, 1, st.destCount, kPollReply, 0);
    st.commandsEnabled = 1;
    showCommandCount(d_);
}

// The command field stops saying "Inhibit" as soon as commands are taken.
void PortReports::commandsMayStart() {
    DeviceState& st = d_.state;
    if (st.commandsEnabled == 1) return;
    st.commandsEnabled = 1;
    showCommandCount(d_);
}

}  // namespace kora
