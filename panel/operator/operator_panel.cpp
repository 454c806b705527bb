#include "panel/operator/operator_panel.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/message_numbers.h"
#include "core/commands.h"
#include "core/main_window.h"
#include "core/name_query.h"
#include "core/nexus_link.h"

namespace kora {

namespace {

constexpr const char* kNoValue = "- - -";
constexpr const char* kParkLine = "0000: PARK";

}  // namespace

OperatorPanel::OperatorPanel(Driver& d, PanelWindow& window, std::string placementFile)
    : d_(d), window_(window), placementFile_(std::move(placementFile)) {}

void OperatorPanel::writeOption(const char* key, bool on) {
    if (d_.hooks.writePanelOption) d_.hooks.writePanelOption(key, on);
}

void OperatorPanel::hookIntoDriver() {
    auto previousTimer = d_.hooks.timer;
    d_.hooks.timer = [this, previousTimer](int id) {
        if (id == kTimerEnable)
            timerTick(id);
        else if (previousTimer)
            previousTimer(id);
    };
    auto previousCommand = d_.hooks.command;
    d_.hooks.command = [this, previousCommand](int id) {
        if (!menuCommand(id) && previousCommand) previousCommand(id);
    };
    d_.hooks.panelStop = [this] { stop(); };
    model().refreshDestination = [this](int dest) { destinationChanged(dest); };
    model().addListener([this](int id) {
        if (id == kCtlDriverField || id == kCtlClientField || id == kCtlKeyboardField ||
            id == kCtlStateField)
            statusColours();
    });
}

void OperatorPanel::initialTexts() {
    PanelModel& m = model();
    m.setText(kCtlRevertiveCount, "00000000");
    m.setText(kCtlCommandCount, "00000000");
    m.setText(kCtlMoreButton, "MORE >>");
    for (int s = 1; s <= kPortSlots; ++s) m.setText(kCtlPortCom + s, "--");
    m.setText(kCtlSourceLabel, "    Source");
    m.setText(kCtlDestLabel, "Destination");
    m.setText(kCtlCurrentTally, kNoValue);
    m.setText(kCtlVirtualTableButton, "VIRTUAL TABLE");
    m.setText(kCtlSourceHoldButton, "SOURCE HOLD");
    m.setText(kCtlParkButton, "PARK");
    m.setText(kCtlTakeButton, "TAKE");
    m.setText(kCtlEnableButton, "ENABLE");
    m.setText(kCtlUndoButton, "UNDO");
    m.setText(kCtlUndoField, kNoValue);
    m.setText(kCtlStatusButton, "<< STATUS");
    for (int id : {kCtlTakeButton, kCtlParkButton, kCtlUndoButton, kCtlLockButton})
        m.setEnabled(id, false);
}

void OperatorPanel::create() {
    d_.debugLog("%s", "Creating Dialog");
    hookIntoDriver();
    initialTexts();
    layout_.statusPanel = window_.statusPanelSize();
    PanelOptions& options = st().panelOptions;
    // Park, EnableBtn and Virtuals are stored inverted: toggling once applies them.
    toggleParkOption();
    layout_.smallScreen = options.smallScreen != 0;
    layout_.routingShown = options.extend != 0;
    model().setVisible(kCtlStatusButton, layout_.smallScreen);
    model().checkMenu(kCmdSmallScreen, layout_.smallScreen);
    // The keyboard option is applied by its own menu toggle, once the window runs.
    d_.env.host.postMessage(kWmCommand, kCmdKeyboard, 0);
    model().setEnabled(kCtlSourceHoldButton, false);
    model().checkMenu(kCmdSourceHoldOption, false);
    routing_.sourceHoldOption = false;
    fillLists();
    routing_.selectedDest = 1;
    model().selectedDestination = 1;
    routing_.sourceHold = false;
    toggleEnableOption();
    applyVirtualOption();
    statusColours();
    arrange(false);
    layout_.creationWidth = window_.windowRect().w;
    displayRefresh();
    // Minimised once placed, so that restoring it shows the placed window.
    window_.showMinimised();
}

void OperatorPanel::stop() {
    savePlacement();
}

// ---- lists -----------------------------------------------------------------

std::string OperatorPanel::lineText(int number, const std::string& name) const {
    const int32_t fv = d_.state.settings.firstVirtual;
    const char* fmt = (fv != 0 && number >= fv) ? "%04dv: %s" : "%04d: %s";
    return format(fmt, number, name.c_str());
}

std::string OperatorPanel::queryName(int kind, int number) {
    // Each query is bounded on its own: a slow answer costs its own time only.
    // NEXUS that does not answer at all costs one send time-out; the link
    // then skips it, and the remaining lines go without names.
    return queryNexusName(d_, static_cast<NameKind>(kind), number);
}

void OperatorPanel::fillList(int listId, int kind, int count) {
    std::vector<std::string> lines;
    if (listId == kCtlSourceList && parkOn()) lines.emplace_back(kParkLine);
    size_t longest = kListMinLineLength;
    for (int i = 1; i <= count; ++i) {
        lines.push_back(lineText(i, queryName(kind, i)));
        longest = std::max(longest, lines.back().size());
    }
    model().setLines(listId, std::move(lines));
    model().setHorizontalExtent(listId, kListPixelsPerChar * static_cast<int>(longest));
}

void OperatorPanel::fillLists() {
    fillList(kCtlSourceList, 0, std::min(st().sourceCount, kMaxDest));
    fillList(kCtlDestList, 1, std::min(st().destCount, kMaxDest));
    model().listsCreated = true;
}

int OperatorPanel::sourcePosition(int source) const {
    return parkOn() ? source : source - 1;
}

// ---- display ---------------------------------------------------------------

void OperatorPanel::displayRefresh() {
    const int sel = routing_.selectedDest;
    if (sel < 1 || sel > kMaxDest) return;
    const DeviceState& s = st();
    const bool virtualShown =
        s.settings.firstVirtual != 0 && (s.panelOptions.virtuals != 0 || routing_.virtualDest);
    routing_.displayedTally = virtualShown ? s.virtualRoute[sel] : s.tally[sel];
    model().setText(kCtlSourceLabel, virtualShown ? "Source ( Virtual Tallies )" : "Source");
    model().setText(kCtlCurrentTally, format("s%04d", routing_.displayedTally));
    if (routing_.displayedTally == -1)
        model().select(kCtlSourceList, -1);
    else if (routing_.sourceHold)
        model().setText(kCtlSourceLabel, "Route Selected Source ( No Tally )");
    else
        model().select(kCtlSourceList, sourcePosition(routing_.displayedTally));
    model().select(kCtlDestList, sel - 1);
    routingColours();
}

void OperatorPanel::routingColours() {
    using namespace colours;
    const DeviceState& s = st();
    const int sel = routing_.selectedDest;
    const int32_t fv = s.settings.firstVirtual;
    PanelModel& m = model();
    if (routing_.destLocked)
        m.setColours(kCtlLockBar, kDarkRed, kDarkRed);
    else
        m.clearColours(kCtlLockBar);
    const bool plainDest = fv == 0 || (sel < fv && s.virtualRoute[sel] < fv);
    if (plainDest)
        m.clearColours(kCtlVirtualBar);
    else
        m.setColours(kCtlVirtualBar, kYellow, kYellow);
    const bool virtualLook = s.panelOptions.virtuals != 0 || routing_.virtualDest;
    if (virtualLook)
        m.setColours(kCtlDestLabel, kYellow, kDarkRed);
    else
        m.clearColours(kCtlDestLabel);
    if (routing_.sourceHold)
        m.setColours(kCtlSourceLabel, kDarkRed, kYellow);
    else if (virtualLook)
        m.setColours(kCtlSourceLabel, kYellow, kDarkRed);
    else
        m.clearColours(kCtlSourceLabel);
}

void OperatorPanel::statusColours() {
    using namespace colours;
    const DeviceState& s = st();
    PanelModel& m = model();
    Rgb driver = s.settings.configuredDriverMode == kExternal ? kRed : kGreen;
    if (s.externalDriver != 0) driver = kDarkRed;
    m.setColours(kCtlDriverField, driver, kYellow);
    m.setColours(kCtlClientField, s.externalClient != 0 ? kDarkRed : kGreen, kYellow);
    m.setColours(kCtlKeyboardField, keyboardOn() ? kDarkRed : kGreen, kYellow);
    m.setColours(kCtlStateField, s.redundancy == kTxRx ? kGreen : kDarkRed, kYellow);
}

void OperatorPanel::destinationChanged(int dest) {
    if (dest != routing_.selectedDest) return;
    // A lock or unlock of the selected destination refreshes as a selection does.
    if (st().locked(dest) != routing_.destLocked)
        refreshAfterSelection();
    else
        displayRefresh();
}

// ---- buttons ---------------------------------------------------------------

void OperatorPanel::buttonRefresh(bool armed) {
    d_.env.host.stopTimer(kTimerEnable);
    PanelModel& m = model();
    m.setText(kCtlEnableButton, enableOptionOn() ? "ENABLE" : "ENABLED");
    m.setEnabled(kCtlEnableButton, enableOptionOn());
    const int sel = routing_.selectedDest;
    if (!st().destValid(sel)) return;
    m.setEnabled(kCtlLockButton, armed);
    routing_.destLocked = st().lock[sel] != 0;
    m.setText(kCtlLockButton, routing_.destLocked ? "UNLOCK" : "LOCK");
    routing_.armed = armed && !routing_.destLocked;
    m.setEnabled(kCtlParkButton, parkOn() && routing_.armed);
    m.setEnabled(kCtlTakeButton, st().sourceValid(routing_.selectedSource) && routing_.armed);
    m.setEnabled(kCtlUndoButton, routing_.undoAvailable && routing_.armed);
    routingColours();
}

void OperatorPanel::refreshAfterSelection() {
    d_.env.host.stopTimer(kTimerEnable);
    routing_.selectedSource = routing_.sourceHold ? routing_.heldSource : -1;
    buttonRefreshByOption();
    displayRefresh();
}

void OperatorPanel::enable() {
    buttonRefresh(true);
    d_.env.host.startTimer(kTimerEnable, kEnablePeriodMs);
}

void OperatorPanel::timerTick(int timerId) {
    if (timerId == kTimerEnable) buttonRefreshByOption();
}

void OperatorPanel::take() {
    DeviceState& s = st();
    const int src = routing_.selectedSource;
    const int dest = routing_.selectedDest;
    if (s.sourceValid(src) && s.destValid(dest)) {
        const int32_t before = s.virtualRouting() ? s.virtualRoute[dest] : s.tally[dest];
        if (before != 0) {
            routing_.undoSource = before;
            routing_.undoAvailable = true;
            model().setText(kCtlUndoField, format("s%04d", before));
            if (keyboardOn()) model().grayMenu(kCmdUndo, false);
        }
        runTake();
    }
    buttonRefreshByOption();
}

void OperatorPanel::runTake() {
    const DeviceState& s = st();
    std::string text = format("RC %d %d %d ',---' 0", s.deviceNumber, routing_.selectedSource,
                              routing_.selectedDest);
    d_.debugLog("%s", text.c_str());
    if (s.externalClient != 0)
        sendTextToClient(d_, kMsgClientRoute, text.c_str());
    else
        commandEntry(d_, text.c_str());
}

void OperatorPanel::park() {
    routing_.selectedSource = st().settings.parkSource;
    take();
}

void OperatorPanel::undo() {
    routing_.selectedSource = routing_.undoSource;
    take();
}

void OperatorPanel::lockOrUnlock() {
    window_.beep();
    const DeviceState& s = st();
    const int dest = routing_.selectedDest;
    if (s.destValid(dest)) {
        const char* fmt = s.lock[dest] != 0 ? "RL %d %d %d 0 0" : "RL %d %d %d 1 0";
        std::string text = format(fmt, s.deviceNumber, dest, dest);
        // Locks bypass the commands-enabled gate and are not counted.
        dispatchCommand(d_, text.c_str());
    }
    refreshAfterSelection();
}

void OperatorPanel::toggleSourceHold() {
    RoutingState& r = routing_;
    r.sourceHold = !r.sourceHold;
    if (r.sourceHold) {
        const int position = model().control(kCtlSourceList).selection;
        r.heldSource = position == -1 ? -1 : position + (parkOn() ? 0 : 1);
        model().setText(kCtlSourceHoldButton, "SHOW TALLIES");
    } else {
        r.heldSource = 0;
        model().setText(kCtlSourceHoldButton, "SOURCE HOLD");
    }
    displayRefresh();
}

void OperatorPanel::toggleSourceHoldOption() {
    routing_.sourceHoldOption = !routing_.sourceHoldOption;
    const bool on = routing_.sourceHoldOption;
    model().setEnabled(kCtlSourceHoldButton, on);
    model().checkMenu(kCmdSourceHoldOption, on);
    if (!on && routing_.sourceHold) toggleSourceHold();
}

void OperatorPanel::toggleEnableOption() {
    PanelOptions& options = st().panelOptions;
    options.enableBtn = options.enableBtn ? 0 : 1;
    model().checkMenu(kCmdEnableOption, enableOptionOn());
    writeOption("EnableBtn", enableOptionOn());
    buttonRefreshByOption();
}

void OperatorPanel::toggleParkOption() {
    PanelOptions& options = st().panelOptions;
    options.park = options.park ? 0 : 1;
    const bool on = parkOn();
    PanelModel& m = model();
    m.setEnabled(kCtlParkButton, on);
    m.checkMenu(kCmdParkOption, on);
    m.grayMenu(kCmdPark, !(on && keyboardOn()));
    if (on)
        m.insertLine(kCtlSourceList, 0, kParkLine);
    else
        m.deleteLine(kCtlSourceList, 0);
    writeOption("Park", on);
    buttonRefreshByOption();
}

void OperatorPanel::toggleVirtualView() {
    PanelOptions& options = st().panelOptions;
    options.virtuals = options.virtuals ? 0 : 1;
    const bool on = options.virtuals != 0;
    model().checkMenu(kCmdVirtualRoutes, on);
    model().setText(kCtlVirtualTableButton, on ? "ROUTER TABLE" : "VIRTUAL TABLE");
    writeOption("Virtuals", on);
    displayRefresh();
}

void OperatorPanel::applyVirtualOption() {
    if (st().settings.firstVirtual != 0) {
        toggleVirtualView();
        return;
    }
    model().grayMenu(kCmdVirtualRoutes, true);
    model().setEnabled(kCtlVirtualTableButton, false);
    st().panelOptions.virtuals = 0;
}

// ---- input -----------------------------------------------------------------

void OperatorPanel::sourceSelected(int position) {
    if (position == -1)
        routing_.selectedSource = -1;
    else
        routing_.selectedSource = parkOn() ? position : position + 1;
    if (routing_.sourceHold) routing_.heldSource = routing_.selectedSource;
    buttonRefreshByOption();
}

void OperatorPanel::destSelected(int position) {
    if (position == -1) return;
    routing_.selectedDest = position + 1;
    model().selectedDestination = routing_.selectedDest;
    const int32_t fv = st().settings.firstVirtual;
    routing_.virtualDest = fv != 0 && routing_.selectedDest >= fv;
    routing_.undoSource = 0;
    routing_.undoAvailable = false;
    model().setText(kCtlUndoField, kNoValue);
    model().grayMenu(kCmdUndo, true);
    refreshAfterSelection();
}

void OperatorPanel::listSelected(int listId, int position) {
    model().select(listId, position);
    const int selection = model().control(listId).selection;
    if (listId == kCtlSourceList)
        sourceSelected(selection);
    else if (listId == kCtlDestList)
        destSelected(selection);
}

void OperatorPanel::buttonClicked(int controlId) {
    const Control* c = model().find(controlId);
    if (c == nullptr || !c->enabled || !c->visible) return;
    switch (controlId) {
        case kCtlMoreButton:
        case kCtlStatusButton:
            toggleRoutingPanel();
            break;
        case kCtlTakeButton:
            take();
            break;
        case kCtlParkButton:
            park();
            break;
        case kCtlUndoButton:
            undo();
            break;
        case kCtlLockButton:
            lockOrUnlock();
            break;
        case kCtlEnableButton:
            enable();
            break;
        case kCtlSourceHoldButton:
            toggleSourceHold();
            break;
        case kCtlVirtualTableButton:
            toggleVirtualView();
            break;
        default:
            break;
    }
}

void OperatorPanel::focusListBox(int listId) {
    window_.focusList(listId);
    if (model().control(listId).selection == -1) model().select(listId, 0);
}

bool OperatorPanel::routingCommand(int commandId) {
    switch (commandId) {
        case kCmdSourceBox:
            focusListBox(kCtlSourceList);
            return true;
        case kCmdDestBox:
            focusListBox(kCtlDestList);
            return true;
        case kCmdTake:
            if (!st().locked(routing_.selectedDest)) take();
            return true;
        case kCmdUndo:
            if (routing_.undoAvailable) undo();
            return true;
        case kCmdPark:
            park();
            return true;
        case kCmdLock:
            lockOrUnlock();
            return true;
        default:
            return false;
    }
}

bool OperatorPanel::menuCommand(int commandId) {
    if (routingCommand(commandId)) return true;
    switch (commandId) {
        case kCmdRoutingPanel:
            toggleRoutingPanel();
            return true;
        case kCmdVirtualRoutes:
            if (st().settings.firstVirtual != 0) toggleVirtualView();
            return true;
        case kCmdEnableOption:
        case kCmdEnableOptionAlt:
            toggleEnableOption();
            return true;
        case kCmdParkOption:
            toggleParkOption();
            return true;
        case kCmdSourceHoldOption:
            toggleSourceHoldOption();
            return true;
        case kCmdSmallScreen:
            toggleSmallScreen();
            return true;
        case kCmdViewConfig:
            window_.openConfigViewer();
            return true;
        case kCmdHelp:
            window_.openHelp();
            return true;
        case kCmdAbout:
            window_.openAbout();
            return true;
        default:
            return false;
    }
}

}  // namespace kora
